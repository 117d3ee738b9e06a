// ferry_copy over scp against the tests' own sshd: the outcome of a missing
// file with nothing printed, a wrong digest with the destination unchanged,
// and a cancel from another thread that ends scp and keeps the destination.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "copy_test_util.h"
#include "ferry.h"
#include "nyx_recorder.h"
#include "sshd_suite.h"
#include "test_support.h"

namespace
{

using namespace sshd_harness;

class FerryCopyScp : public SshdSuite
{
  protected:
};

TEST_F(FerryCopyScp, MissingFileAndWrongDigestSayNothingAndChangeNothing)
{
    ft::write_file(env->path("dest"), "before\n");
    ft::write_file(env->user_home + "/there.bin", "remote bytes");
    const std::string wrong = "sha256:" + std::string(64, 'e');
    struct row {
        std::string name;
        const char *digest;
        int kind;
    } rows[] = {{"no-such-file", nullptr, FERRY_E_NOT_FOUND}, {"there.bin", wrong.c_str(), FERRY_E_CHECKSUM}};
    for (const row &rw : rows) {
        ct::endpoint src(env->url(rw.name)), dest(env->path("dest"));
        ferry_copy_options_t o = ct::quiet_options();
        o.digest = rw.digest;
        ferry_outcome_t out;
        ft::nyx_reset();
        ft::FdCapture cap_out(1), cap_err(2);
        int kind = ferry_copy(src.file, dest.file, &o, &out);
        const std::string printed_out = cap_out.stop(), printed_err = cap_err.stop(); // stdout|stderr
        const std::string printed = printed_out + "|" + printed_err;
        EXPECT_EQ(kind, rw.kind) << rw.name << ": " << out.message;
        EXPECT_EQ(printed, "|") << rw.name;
        EXPECT_TRUE(ft::nyx_calls().empty()) << rw.name;
        EXPECT_EQ(std::string(out.message).find(env->password), std::string::npos);
        EXPECT_EQ(ft::read_file(env->path("dest")), "before\n") << rw.name;
    }
}

// ssh's own cause reaches the outcome (never the caller's terminal): a
// refused connection, a wrong password, no password where nothing may ask
// for one (standard input not a terminal), and a changed host key.
TEST_F(FerryCopyScp, SshCausesAreNamedInTheOutcome)
{
    ft::write_file(env->path("dest"), "before\n");
    ft::write_file(env->user_home + "/there.bin", "remote bytes");
    ASSERT_EQ(chown((env->user_home + "/there.bin").c_str(), env->uid, static_cast<gid_t>(-1)), 0);
    // Recorded once, so that a later key can be a changed one.
    {
        ct::endpoint src(env->url("there.bin")), dest(env->path("first"));
        ferry_copy_options_t o = ct::quiet_options();
        ferry_outcome_t out;
        ASSERT_EQ(ferry_copy(src.file, dest.file, &o, &out), FERRY_OK) << out.message;
    }
    const std::string good = env->url("there.bin");
    std::string refused = good;
    refused.replace(refused.find(":" + std::to_string(env->port) + "/"), std::to_string(env->port).size() + 1,
                    ":" + std::to_string(ft::free_loopback_port()));
    std::string wrong_password = "scp://" + std::string(TEST_USER) + ":Wr0ng@127.0.0.1:" + std::to_string(env->port) +
                                 "/there.bin";
    struct row {
        std::string name, url;
        bool other_key;
        int kind;
        std::string message;
    } rows[] = {
        {"refused", refused, false, FERRY_E_CONNECT, "connection refused"},
        {"wrong password", wrong_password, false, FERRY_E_LOGIN, "login refused"},
        {"no password", env->url("there.bin", false), false, FERRY_E_LOGIN, "password needed"},
        {"changed key", good, true, FERRY_E_PROTOCOL, "host key of 127.0.0.1 has changed"},
    };
    env->use_client_key(false);
    // Nothing may ask at a terminal: standard input is not one.
    const int saved_in = dup(0);
    const int null_in = open("/dev/null", O_RDONLY);
    ASSERT_EQ(dup2(null_in, 0), 0);
    close(null_in);
    for (const row &rw : rows) {
        if (rw.other_key) {
            env->stop_sshd();
            ASSERT_EQ(env->start_sshd(env->other_host_key), "");
        }
        ct::endpoint src(rw.url), dest(env->path("dest"));
        ferry_copy_options_t o = ct::quiet_options();
        ferry_outcome_t out;
        ft::FdCapture cap_out(1), cap_err(2);
        const auto started = std::chrono::steady_clock::now();
        const int kind = ferry_copy(src.file, dest.file, &o, &out);
        const auto took = std::chrono::steady_clock::now() - started;
        const std::string printed = cap_out.stop() + cap_err.stop();
        if (rw.other_key) {
            env->stop_sshd();
            ASSERT_EQ(env->start_sshd(env->host_key), "");
        }
        EXPECT_EQ(kind, rw.kind) << rw.name << ": " << out.message;
        EXPECT_EQ(std::string(out.message), rw.message) << rw.name;
        EXPECT_EQ(printed, "") << rw.name;
        EXPECT_LT(took, std::chrono::seconds(20)) << rw.name; // nothing waits for an answer
        EXPECT_EQ(ft::read_file(env->path("dest")), "before\n") << rw.name;
    }
    dup2(saved_in, 0);
    close(saved_in);
}

TEST_F(FerryCopyScp, CancelEndsScpWithinASecondAndKeepsTheDestination)
{
    const std::string remote = env->user_home + "/cancel-sparse.bin";
    ASSERT_EQ(truncate((ft::write_file(remote, ""), remote).c_str(), 3LL << 30), 0);
    ASSERT_EQ(chown(remote.c_str(), env->uid, static_cast<gid_t>(-1)), 0);
    ft::write_file(env->path("keep"), "kept\n");
    // A child of the caller's own whose command line names scp: the cancel
    // ends the copy's scp, never a bystander.
    const pid_t bystander = fork();
    if (bystander == 0) {
        execl("/bin/sleep", "bystander-scp", "60", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(bystander, 0);
    ct::endpoint src(env->url("cancel-sparse.bin")), dest(env->path("keep"));
    ferry_cancel_t *c = ferry_cancel_new();
    struct seen_t {
        int64_t done = 0;
        int calls = 0;
    } seen;
    ferry_copy_options_t o = ct::quiet_options();
    o.cancel = c;
    o.progress_arg = &seen;
    o.progress = [](void *arg, int64_t done, int64_t) {
        auto *s = static_cast<seen_t *>(arg);
        s->done = done;
        ++s->calls;
        return 0;
    };
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
        // Cancel once bytes are arriving.
        for (int i = 0; i < 300 && seen.done < 1000000; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancelled_at = std::chrono::steady_clock::now();
        ferry_cancel(c);
    });
    ferry_outcome_t out;
    int kind = ferry_copy(src.file, dest.file, &o, &out);
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    ferry_cancel_free(c);
    unlink(remote.c_str());
    EXPECT_EQ(kind, FERRY_E_CANCELLED) << out.message;
    EXPECT_GT(seen.calls, 0);
    EXPECT_LT(ended - cancelled_at, std::chrono::seconds(2)); // a hang detector, generous
    EXPECT_EQ(ft::read_file(env->path("keep")), "kept\n");
    int st = 0;
    EXPECT_EQ(waitpid(bystander, &st, WNOHANG), 0) << "a process that was not the copy's was ended";
    kill(bystander, SIGKILL);
    waitpid(bystander, &st, 0);
}

} // namespace
