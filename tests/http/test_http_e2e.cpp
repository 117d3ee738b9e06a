// Copies with `ferry` to and from the tests' HTTP(S) server through the real
// HTTP client. Each test runs in a private mount namespace of its own (when
// root) with a fresh /tmp, so the fixed upload answer file and the name
// lookup are the test's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "ferry.h"
#include "http_env.h"
#include "nyx_recorder.h"
#include "test_support.h"

namespace
{

const char kUser[] = "operator";
const char kPassword[] = "p@ss w/rd:%x";
const char kPasswordEncoded[] = "p%40ss%20w%2frd%3a%25x";

struct copy_result {
    int rc;
    std::string out, err, log;
};

class HttpCopy : public ::testing::TestWithParam<bool>
{
  protected:
    void SetUp() override
    {
        isolated = ht::isolate_tmp_and_name_lookup();
        dir = std::make_unique<ft::TempDir>();
        local = std::make_unique<ft::TempDir>();
        cadir = std::make_unique<ft::TempDir>();
        ft::nyx_reset();
        ft::write_file(*dir / "small.txt", "hello, world\n");
        bool tls = GetParam();
        if (tls) {
            ASSERT_TRUE(ca.make(cadir->path()));
            setenv("HTTPC_CA_FILE", ca.ca_pem.c_str(), 1);
        }
        ASSERT_TRUE(srv.start(dir->path(), tls ? &ca : nullptr, kUser, kPassword));
    }
    void TearDown() override
    {
        srv.stop();
        unsetenv("HTTPC_CA_FILE");
        unsetenv("HTTPC_STALL_TIMEOUT_MS");
    }

    std::string scheme() const { return GetParam() ? "https" : "http"; }

    // ferry(src, dest) on two texts, with both outputs and the log captured.
    copy_result copy(const std::string &src_text, const std::string &dest_text)
    {
        ft::nyx_reset();
        std::string s = src_text, d = dest_text;
        ferry_file_t src, dest;
        copy_result r{};
        EXPECT_EQ(ferry_file_init(&src, s.data(), nullptr, 0), 0);
        EXPECT_EQ(ferry_file_init(&dest, d.data(), nullptr, 0), 0);
        {
            ft::FdCapture o(1), e(2);
            r.rc = ferry(src, dest);
            r.out = o.stop();
            r.err = e.stop();
        }
        ferry_file_free(&src);
        ferry_file_free(&dest);
        for (const auto &c : ft::nyx_calls())
            r.log += c.text + "\n";
        EXPECT_EQ(r.out.find(kPassword), std::string::npos);
        EXPECT_EQ(r.err.find(kPassword), std::string::npos);
        EXPECT_EQ(r.log.find(kPassword), std::string::npos);
        EXPECT_EQ(r.err.find(kPasswordEncoded), std::string::npos);
        EXPECT_EQ(r.log.find(kPasswordEncoded), std::string::npos);
        return r;
    }

    static bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

    bool isolated = false;
    std::unique_ptr<ft::TempDir> dir, local, cadir;
    ht::test_ca ca;
    ht::server srv;
};

TEST_P(HttpCopy, DownloadsAreByteExact)
{
    struct {
        const char *name;
        std::string data;
    } cases[] = {
        {"empty.bin", ""}, {"small.bin", "some bytes\n"}, {"big.bin", ft::pattern_bytes(6 * 1024 * 1024 + 3, 9)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ft::write_file(*dir / c.name, c.data);
        std::string dest = *local / c.name;
        auto r = copy(srv.url(std::string("files/") + c.name), dest);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(ft::read_file(dest), c.data);
        EXPECT_TRUE(has(r.out, "\nCopy is Sucessfull with HTTPC Response: 200 OK\n"));
        EXPECT_EQ(r.err, "\n\n");
    }
    // A file in a directory: the slashes of the path reach the server plain.
    mkdir((*dir / "sub").c_str(), 0755);
    ft::write_file(*dir / "sub/in dir.txt", "nested");
    auto r = copy(srv.url("files/sub/in%20dir.txt"), *local / "nested");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(ft::read_file(*local / "nested"), "nested");
}

TEST_P(HttpCopy, UploadDeliversBytesHeaderAndName)
{
    if (!isolated)
        GTEST_SKIP() << "needs root for a private /tmp (the upload answer file is shared)";
    std::string src = *local / "report.bin";
    std::string data = ft::pattern_bytes(300000, 4);
    ft::write_file(src, data);
    auto r = copy(src, srv.url("upload/report.bin"));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Copy is Sucessfull with HTTPC Response: 200 OK"));
    EXPECT_EQ(ft::read_file(*dir / "uploads/report.bin"), data);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body_len, 300000);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(reqs[0].header("Content-Disposition"), "attachment; filename=\"" + src + "\"");
    EXPECT_EQ(ft::read_file(http_post_response), "stored 300000 bytes\n");
    struct stat st;
    ASSERT_EQ(lstat(http_post_response, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_P(HttpCopy, PlantedLinkAtTheAnswerFileIsNotFollowed)
{
    if (!isolated)
        GTEST_SKIP() << "needs root for a private /tmp";
    std::string victim = *local / "victim";
    ft::write_file(victim, "must stay");
    ASSERT_EQ(symlink(victim.c_str(), http_post_response), 0);
    std::string src = *local / "p.bin";
    ft::write_file(src, "payload");
    auto r = copy(src, srv.url("upload/p.bin"));
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Copy is Sucessfull with HTTPC Response: 200 OK"));
    EXPECT_EQ(ft::read_file(victim), "must stay");
    EXPECT_EQ(ft::read_file(*dir / "uploads/p.bin"), "payload");
    struct stat st;
    ASSERT_EQ(lstat(http_post_response, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_P(HttpCopy, CredentialsFromTheUrlAuthenticate)
{
    std::string url =
        scheme() + "://" + kUser + ":" + kPasswordEncoded + "@" + srv.host_port() + "/auth/files/small.txt";
    std::string dest = *local / "auth.txt";
    auto r = copy(url, dest);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(ft::read_file(dest), "hello, world\n");

    std::string wrong = scheme() + "://" + kUser + ":guess@" + srv.host_port() + "/auth/files/small.txt";
    r = copy(wrong, dest);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(ft::read_file(dest), "hello, world\n") << "a refused download leaves the earlier copy as it was";
}

TEST_P(HttpCopy, MissingRemoteFileEndsInOneAndRemovesTheDownload)
{
    std::string dest = *local / "gone.bin";
    auto r = copy(srv.url("files/no-such-file"), dest);
    EXPECT_EQ(r.rc, 1);
    EXPECT_FALSE(ft::file_exists(dest));
    auto lines = ft::lines_of(r.err);
    ASSERT_GE(lines.size(), 3u) << r.err;
    EXPECT_TRUE(has(lines[0], "(https_response_data_cb@"));
    EXPECT_TRUE(has(lines[0], "): error occurred during copy operation: HTTP response received"));
    EXPECT_TRUE(has(r.err, "(ferry_remote_http@"));
    EXPECT_TRUE(has(r.err, "): ferry_http failed: " + std::string(strerror(1))));
    EXPECT_TRUE(has(r.err, "): failed to copy local<->remote: " + std::string(strerror(1))));
    EXPECT_TRUE(has(r.log, "error occurred during copy operation: HTTP response received"));
    EXPECT_FALSE(has(r.out, "Copy is Sucessfull"));
}

TEST_P(HttpCopy, RedirectIsFollowed)
{
    std::string dest = *local / "r.txt";
    auto r = copy(srv.url("redirect/small.txt"), dest);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(ft::read_file(dest), "hello, world\n");
}

TEST_P(HttpCopy, RemoteToRemoteGoesThroughTheTemporaryFile)
{
    if (!isolated)
        GTEST_SKIP() << "needs root for a private /tmp (the upload answer file is shared)";
    std::string data = ft::pattern_bytes(2 * 1024 * 1024 + 5, 11);
    ft::write_file(*dir / "orig.bin", data);
    int fds_before = ft::count_open_fds();
    auto r = copy(srv.url("files/orig.bin"), srv.url("upload/copy.bin"));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(ft::read_file(*dir / "uploads/copy.bin"), data);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[1].method, "POST");
    // The upload named the temporary file by its descriptor path.
    EXPECT_TRUE(has(reqs[1].header("Content-Disposition"), "filename=\"/proc/" + std::to_string(getpid()) + "/fd/"));
    EXPECT_EQ(ft::count_open_fds(), fds_before);
}

TEST_P(HttpCopy, UnreachableServersEndInOne)
{
    std::string dest = *local / "none.bin";
    std::string refused = scheme() + "://127.0.0.1:" + std::to_string(ht::unused_port()) + "/files/small.txt";
    auto r = copy(refused, dest);
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(has(r.err, "error occurred during copy operation: could not connect to server")) << r.err;
    EXPECT_TRUE(has(r.err, "HTTPC response: ")) << r.err;

    setenv("HTTPC_STALL_TIMEOUT_MS", "700", 1);
    r = copy(srv.url("stall"), dest);
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(has(r.err, "error occurred during copy operation: timed out")) << r.err;
    EXPECT_FALSE(ft::file_exists(dest));

    if (!isolated)
        GTEST_SKIP() << "an unknown host needs a private name lookup (root)";
    r = copy(scheme() + "://no-such-host.invalid/files/small.txt", dest);
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(has(r.err, "error occurred during copy operation: host name could not be resolved")) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Schemes, HttpCopy, ::testing::Values(false, true),
                         [](const auto &i) { return i.param ? "https" : "http"; });

} // namespace
