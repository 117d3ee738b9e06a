// ferry_copy with an FTP source through the real ferryfs and a real FTP
// server (private mount namespace): the total the mount's file size gives,
// the kinds of its failures with nothing printed, a wrong digest that leaves
// the destination as it was, and a cancel from another thread.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "copy_test_util.h"
#include "ferry.h"
#include "ferryfs_env.h"
#include "ferryfs_ioctl.h"
#include "test_support.h"

namespace
{

constexpr const char *PW = "Ftp5ecret";

class FerryCopyFtp : public ::testing::Test
{
  public:
    void SetUp() override
    {
        if (const std::string why = fsenv::env_t::missing(); !why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(env.enter_namespace()) << std::strerror(errno);
        root = dir / "ftp";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        // A slow data connection: a transfer lasts long enough to cancel.
        port = env.start_ftp("127.0.0.1", root, {"--user", "user", PW, "elradfmw", "--rate", "4000000"});
        ASSERT_NE(port, 0);
        ASSERT_TRUE(env.start_ferryfs("stall_timeout=10,connect_timeout=4", dir / "ferryfs.log"));
        ft::write_file(dir / "dest", "before\n");
    }
    std::string url(const std::string &path, const std::string &pw = PW) const
    {
        return "ftp://user:" + pw + "@127.0.0.1:" + std::to_string(port) + "/" + path;
    }
    ft::TempDir dir;
    fsenv::env_t env;
    std::string root;
    int port = 0;
};

struct progress_seen {
    std::atomic<int64_t> done{0}, total{0};
    std::atomic<int> calls{0};
};

int note(void *arg, int64_t done, int64_t total)
{
    auto *p = static_cast<progress_seen *>(arg);
    p->done = done;
    p->total = total;
    ++p->calls;
    return 0;
}

// A copy that another thread cancels once `ready(seen)` holds (looked at
// every 50 ms, 30 s at most) and `settle` more has passed; its kind, and in
// `late` how long it ran on after the cancel.
int copy_cancelled_when(ferry_file_t src, ferry_file_t dest, progress_seen &seen,
                        const std::function<bool(const progress_seen &)> &ready, std::chrono::milliseconds settle,
                        std::chrono::steady_clock::duration &late, ferry_outcome_t &out)
{
    ferry_cancel_t *c = ferry_cancel_new();
    ferry_copy_options_t o = ct::quiet_options();
    o.cancel = c;
    o.progress = note;
    o.progress_arg = &seen;
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
        for (int i = 0; i < 600 && !ready(seen); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(settle);
        cancelled_at = std::chrono::steady_clock::now();
        ferry_cancel(c);
    });
    const int kind = ferry_copy(src, dest, &o, &out);
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    ferry_cancel_free(c);
    late = ended - cancelled_at;
    return kind;
}

TEST_F(FerryCopyFtp, TotalDigestAndFailureKinds)
{
    const std::string data = ft::pattern_bytes(1 << 20, 3);
    ft::write_file(root + "/f.bin", data);
    progress_seen seen;
    ferry_copy_options_t o = ct::quiet_options();
    o.progress = note;
    o.progress_arg = &seen;
    o.digest = "sha256"; // computed and handed back
    ct::endpoint src(url("f.bin")), dest(dir / "got");
    ferry_outcome_t out;
    ASSERT_EQ(ferry_copy(src.file, dest.file, &o, &out), FERRY_OK) << out.message;
    EXPECT_TRUE(ft::read_file(dir / "got") == data);
    EXPECT_EQ(seen.total.load(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(out.bytes, static_cast<int64_t>(data.size()));
    const std::string right = "sha256:" + std::string(out.digest_hex);

    const std::string wrong = "sha256:" + std::string(64, '7');
    struct row {
        std::string url;
        const char *digest;
        int kind;
    } rows[] = {
        {url("f.bin"), wrong.c_str(), FERRY_E_CHECKSUM},
        {url("none.bin"), nullptr, FERRY_E_NOT_FOUND},
        {url("f.bin", "Wr0ng"), nullptr, FERRY_E_LOGIN},
    };
    for (const row &rw : rows) {
        ct::endpoint s(rw.url), d(dir / "dest");
        ferry_copy_options_t q = ct::quiet_options();
        q.digest = rw.digest;
        ft::FdCapture cap_out(1), cap_err(2);
        const int kind = ferry_copy(s.file, d.file, &q, &out);
        const std::string printed = cap_out.stop() + cap_err.stop();
        EXPECT_EQ(kind, rw.kind) << rw.url << ": " << out.message;
        if (rw.kind == FERRY_E_LOGIN) { // the server's 530, not a local permission
            EXPECT_EQ(std::string(out.message), "login refused");
        }
        EXPECT_EQ(printed, "") << rw.url;
        EXPECT_EQ(std::string(out.message).find(PW), std::string::npos) << out.message;
        EXPECT_EQ(ft::read_file(dir / "dest"), "before\n") << rw.url;
    }
    // The right digest puts the copy in place.
    ct::endpoint s(url("f.bin")), d(dir / "dest");
    ferry_copy_options_t q = ct::quiet_options();
    q.digest = right.c_str();
    EXPECT_EQ(ferry_copy(s.file, d.file, &q, &out), FERRY_OK) << out.message;
    EXPECT_TRUE(ft::read_file(dir / "dest") == data);
}

// A server that sends in bursts seconds apart: while a read from the mount
// waits for the next burst, the caller still hears once a second (with the
// bytes it had already heard of), and the copy is whole in the end.
TEST_F(FerryCopyFtp, ProgressWhileAMountReadWaits)
{
    const int slow = env.start_ftp("127.0.0.1", root, {"--user", "user", PW, "elradfmw", "--rate", "32768"});
    ASSERT_NE(slow, 0);
    const std::string data = ft::pattern_bytes(160 << 10, 4);
    ft::write_file(root + "/bursts.bin", data);
    struct seen_t {
        std::vector<int64_t> done;
        int64_t total = 0;
    } seen;
    ferry_copy_options_t o = ct::quiet_options();
    o.progress_arg = &seen;
    o.progress = [](void *arg, int64_t done, int64_t total) {
        auto *s = static_cast<seen_t *>(arg);
        s->done.push_back(done);
        s->total = total;
        return 0;
    };
    ct::endpoint src("ftp://user:" + std::string(PW) + "@127.0.0.1:" + std::to_string(slow) + "/bursts.bin"),
        dest(dir / "bursts");
    ferry_outcome_t out;
    ASSERT_EQ(ferry_copy(src.file, dest.file, &o, &out), FERRY_OK) << out.message;
    EXPECT_TRUE(ft::read_file(dir / "bursts") == data);
    EXPECT_EQ(seen.total, static_cast<int64_t>(data.size()));
    // Only a call made while the copy waited repeats the bytes of the one before.
    int repeated = 0;
    for (size_t i = 1; i < seen.done.size(); ++i)
        repeated += seen.done[i] == seen.done[i - 1] ? 1 : 0;
    EXPECT_GT(repeated, 0) << seen.done.size() << " calls";
}

TEST_F(FerryCopyFtp, CancelFromAnotherThreadKeepsTheDestination)
{
    ft::write_file(root + "/big.bin", ft::pattern_bytes(48 << 20, 5));
    progress_seen seen;
    ct::endpoint src(url("big.bin")), dest(dir / "dest");
    ferry_outcome_t out;
    std::chrono::steady_clock::duration late{};
    const int kind = copy_cancelled_when(
        src.file, dest.file, seen, [](const progress_seen &p) { return p.calls.load() > 0; },
        std::chrono::milliseconds(0), late, out);
    EXPECT_EQ(kind, FERRY_E_CANCELLED) << out.message;
    EXPECT_LT(late, std::chrono::seconds(2)); // a hang detector, generous
    EXPECT_EQ(ft::read_file(dir / "dest"), "before\n");
}

// A copy onto the mount cancelled midway tells ferryfs to abandon the bytes
// written (a ferryfs that does not know the request answers ENOTTY, and the
// copy is still reported cancelled); a ferryfs that knows it keeps the
// server's file as it was.
TEST_F(FerryCopyFtp, CancelledUploadIsAbandoned)
{
    ft::write_file(root + "/cfg.txt", "old config\n");
    ft::write_file(dir / "new.bin", ft::pattern_bytes(8 << 20, 9));
    ferry_copy_options_t o = ct::quiet_options();
    o.progress = [](void *, int64_t, int64_t) { return 1; }; // cancel at the first step
    ct::endpoint src(dir / "new.bin"), dest(url("cfg.txt"));
    ferry_outcome_t out;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ferry_copy(src.file, dest.file, &o, &out), FERRY_E_CANCELLED) << out.message;
    const auto ended = std::chrono::steady_clock::now();

    // Does this ferryfs know the request? Asked on a file of its own.
    const std::string probe =
        "/mnt/fuse/ftp/user:" + std::string(PW) + "@127.0.0.1:" + std::to_string(port) + "/probe.txt";
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const bool knows = ioctl(fd, FERRYFS_IOC_ABANDON) == 0;
    close(fd);
    if (!knows)
        GTEST_SKIP() << "this ferryfs does not know FERRYFS_IOC_ABANDON";
    EXPECT_EQ(ft::read_file(root + "/cfg.txt"), "old config\n");
    EXPECT_LT(ended - started, std::chrono::seconds(2)); // nothing was uploaded at close
}

// A cancel that comes once every byte is written into the mount, while the
// daemon still sends them to the server, ends the upload there too: the copy
// does not wait for the server in the close, and the server keeps its file.
TEST_F(FerryCopyFtp, CancelWhileTheServerReceivesKeepsItsFile)
{
    ft::write_file(root + "/cfg.txt", "old config\n");
    constexpr size_t size = 32u << 20; // 8 s at the server's rate
    ft::write_file(dir / "new.bin", ft::pattern_bytes(size, 10));
    progress_seen seen;
    ct::endpoint src(dir / "new.bin"), dest(url("cfg.txt"));
    ferry_outcome_t out;
    std::chrono::steady_clock::duration late{};
    // Once every byte is in the mount, and the server has a part of them.
    const int kind = copy_cancelled_when(
        src.file, dest.file, seen, [](const progress_seen &p) { return p.done.load() == int64_t(size); },
        std::chrono::milliseconds(500), late, out);
    EXPECT_EQ(seen.done.load(), int64_t(size)) << "the cancel came before the last byte was written";
    EXPECT_EQ(kind, FERRY_E_CANCELLED) << out.message;
    EXPECT_LT(late, std::chrono::seconds(2)); // a hang detector, generous
    const std::string now = ft::read_file(root + "/cfg.txt");
    EXPECT_TRUE(now == "old config\n") << "the server holds " << now.size() << " bytes";
    // The daemon removes its temporary name once the server has let the
    // transfer go.
    bool left = true;
    for (int i = 0; i < 100 && left; ++i) {
        left = ft::run_shell("ls -a '" + root + "' | grep -q '^\\.ferryfs\\.'") == 0;
        if (left)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(left) << "a temporary was left";
}


// A mounted download that cannot go on (the server's file changed where its
// data connection dropped) fails inside ferryfs with EIO: without retries the
// copy fails with the destination as it was; with them it starts over and
// gets the new file whole, never a stitched one.
TEST_F(FerryCopyFtp, ADownloadThatCannotGoOnStartsOver)
{
    const size_t size = (3u << 20) / 2 + 7;
    const std::string data = ft::pattern_bytes(size, 5);
    std::string changed(size, '\0'); // what the server writes at the cut
    for (size_t i = 0; i < size; ++i)
        changed[i] = static_cast<char>((i * 7 + 3) % 251);
    for (int retries : {0, 2}) {
        ft::write_file(root + "/changing", data);
        ft::write_file(dir / "dest", "before\n");
        const int cutting = env.start_ftp(
            "127.0.0.1", root,
            {"--user", "user", PW, "elradfmw", "--cut-every", std::to_string(1 << 20), "--change-at-cut"});
        ASSERT_NE(cutting, 0);
        ct::endpoint src("ftp://user:" + std::string(PW) + "@127.0.0.1:" + std::to_string(cutting) + "/changing"),
            dest(dir / "dest");
        ferry_copy_options_t o = ct::quiet_options();
        o.retries = retries;
        ferry_outcome_t out;
        const int kind = ferry_copy(src.file, dest.file, &o, &out);
        if (retries == 0) {
            EXPECT_NE(kind, FERRY_OK) << out.message;
            EXPECT_EQ(ft::read_file(dir / "dest"), "before\n");
        } else {
            EXPECT_EQ(kind, FERRY_OK) << out.message;
            EXPECT_EQ(out.attempts, 2);
            EXPECT_TRUE(ft::read_file(dir / "dest") == changed) << "not the server's new file whole";
        }
    }
}

} // namespace
