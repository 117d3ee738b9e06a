// End-to-end SCP copies with `ferry` against a real sshd on loopback, started
// by the harness in sshd_env.h inside a private mount namespace; after the
// tests the machine's account, key and ssh files must be as they were.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "ferry.h"
#include "nyx_recorder.h"
#include "sshpass.h"
#include "sshd_env.h"
#include "test_support.h"

namespace
{

using namespace sshd_harness;

sshd_env *env = nullptr;

// One copy through the public interface; stdout and stderr are captured.
struct copy_result {
    int rc;
    std::string out, err;
};

copy_result ferry_copy(const std::string &src_text, const std::string &dest_text)
{
    std::string s = src_text, d = dest_text;
    ferry_file_t src, dest;
    copy_result r{};
    ft::FdCapture out(1);
    ft::FdCapture err(2);
    r.rc = ferry_file_init(&src, s.data(), nullptr, 0);
    if (r.rc == 0) {
        r.rc = ferry_file_init(&dest, d.data(), nullptr, 0);
        if (r.rc == 0) {
            r.rc = ferry(src, dest);
            ferry_file_free(&dest);
        }
        ferry_file_free(&src);
    }
    r.err = err.stop();
    r.out = out.stop();
    return r;
}

class ScpEndToEnd : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        env = new sshd_env;
        env->skip = env->prepare();
    }
    static void TearDownTestSuite()
    {
        std::string changed = env->finish();
        EXPECT_EQ(changed, "") << "the machine's account or ssh files changed";
        delete env;
        env = nullptr;
    }
    void SetUp() override
    {
        if (!env->skip.empty())
            GTEST_SKIP() << env->skip;
        ft::nyx_reset();
    }
    std::string home(const std::string &name) const { return env->user_home + "/" + name; }
    std::string known_hosts() const { return ft::read_file(env->root_home + "/.ssh/known_hosts"); }
    // Whether the known-hosts file of the user running the copy holds the
    // test server (the file may hash its host names).
    bool server_known() const
    {
        return run_program({"/usr/bin/ssh-keygen", "-F", "[127.0.0.1]:" + std::to_string(env->port), "-f",
                            env->root_home + "/.ssh/known_hosts"}) == 0;
    }
    void no_password_anywhere(const copy_result &r)
    {
        EXPECT_EQ(r.out.find(env->password), std::string::npos) << "password in the runner's output";
        EXPECT_EQ(r.err.find(env->password), std::string::npos) << "password in a report";
        for (const ft::nyx_call &c : ft::nyx_calls())
            EXPECT_EQ(c.text.find(env->password), std::string::npos) << "password in a logged report";
    }
};

TEST_F(ScpEndToEnd, PasswordLoginUploadAndDownloadRelativeToHome)
{
    const std::string data = ft::pattern_bytes(1 << 20, 7) + "tail";
    ft::write_file(env->path("local.bin"), data);
    copy_result up = ferry_copy(env->path("local.bin"), env->url("up.bin"));
    ASSERT_EQ(up.rc, 0) << up.err;
    EXPECT_EQ(ft::read_file(home("up.bin")), data);
    // The server met for the first time is recorded for the user running the copy.
    EXPECT_TRUE(server_known());

    copy_result down = ferry_copy(env->url("up.bin"), env->path("down.bin"));
    ASSERT_EQ(down.rc, 0) << down.err;
    EXPECT_EQ(ft::read_file(env->path("down.bin")), data);
    no_password_anywhere(up);
    no_password_anywhere(down);
}

// The client key in place for one test.
struct client_key_in_place {
    client_key_in_place() { env->use_client_key(true); }
    ~client_key_in_place() { env->use_client_key(false); }
};

TEST_F(ScpEndToEnd, KeyLoginToAnAbsolutePathBothWays)
{
    client_key_in_place key;
    const std::string data = ft::pattern_bytes(300000, 3);
    ft::write_file(env->path("k.bin"), data);
    std::string remote = env->url("/" + env->path("abs/k.bin").substr(1), false); // two slashes after the host
    ASSERT_NE(remote.find(":" + std::to_string(env->port) + "//"), std::string::npos);
    copy_result up = ferry_copy(env->path("k.bin"), remote);
    ASSERT_EQ(up.rc, 0) << up.err;
    EXPECT_EQ(ft::read_file(env->path("abs/k.bin")), data);
    EXPECT_FALSE(ft::file_exists(home("k.bin")));

    copy_result down = ferry_copy(remote, env->path("k_back.bin"));
    ASSERT_EQ(down.rc, 0) << down.err;
    EXPECT_EQ(ft::read_file(env->path("k_back.bin")), data);
}

TEST_F(ScpEndToEnd, RemoteToRemoteThroughTemporaryFile)
{
    const std::string data = ft::pattern_bytes(700001, 11);
    ft::write_file(home("a.bin"), data);
    int fds = ft::count_open_fds();
    copy_result r = ferry_copy(env->url("a.bin"), env->url("b.bin"));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(ft::read_file(home("b.bin")), data);
    EXPECT_EQ(ft::count_open_fds(), fds) << "the temporary file or a stream stayed open";
}

TEST_F(ScpEndToEnd, WrongPasswordFailsWithoutHanging)
{
    ft::write_file(env->path("w.bin"), "data");
    std::string url = env->url("w.bin");
    std::string wrong = url;
    wrong.replace(wrong.find(percent_encode(env->password)), percent_encode(env->password).size(), "not-it");
    auto start = std::chrono::steady_clock::now();
    copy_result r = ferry_copy(env->path("w.bin"), wrong);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.rc, SSHPASS_ERR_PASSWORD) << r.err << " (after " << seconds << " s)";
    EXPECT_NE(r.err.find(std::string("failed: ") + strerror(SSHPASS_ERR_PASSWORD)), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not-it"), std::string::npos);
    EXPECT_FALSE(ft::file_exists(home("w.bin")));
    no_password_anywhere(r);
}

TEST_F(ScpEndToEnd, ChangedHostKeyIsRefused)
{
    ft::write_file(env->path("h.bin"), "host key check");
    copy_result first = ferry_copy(env->path("h.bin"), env->url("h1.bin"));
    ASSERT_EQ(first.rc, 0) << first.err;
    std::string recorded = known_hosts();
    ASSERT_TRUE(server_known());

    env->stop_sshd();
    ASSERT_EQ(env->start_sshd(env->other_host_key), "");
    copy_result second = ferry_copy(env->path("h.bin"), env->url("h2.bin"));
    env->stop_sshd();
    ASSERT_EQ(env->start_sshd(env->host_key), "");
    EXPECT_NE(second.rc, 0);
    EXPECT_FALSE(ft::file_exists(home("h2.bin")));
    EXPECT_EQ(known_hosts(), recorded) << "a changed key must not replace the recorded one";
}

TEST_F(ScpEndToEnd, HostileNamesArriveAsLiteralArgumentsAndRunNothing)
{
    ASSERT_EQ(chdir(env->dir.c_str()), 0); // where a planted command would leave its marker
    const std::string content = "hostile names";
    ft::write_file(env->path("plain.txt"), content);
    auto marker_absent = [&] { return !ft::file_exists(env->path("marker")) && !ft::file_exists(home("marker")); };

    // Remote paths that are legal file names however hostile: they must arrive
    // as exactly that file, both ways.
    const std::string names[] = {
        "sp ace and 'single' \"double\"", "semi;colon|pipe&amp", "$(touch marker)", "`touch marker`", "new\nline",
        "-oProxyCommand=touch marker",
    };
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        copy_result up = ferry_copy(env->path("plain.txt"), env->url(percent_encode(name)));
        ASSERT_EQ(up.rc, 0) << up.err;
        EXPECT_EQ(ft::read_file(home(name)), content);
        std::string local = env->path("back " + std::to_string(&name - names));
        copy_result down = ferry_copy(env->url(percent_encode(name)), local);
        ASSERT_EQ(down.rc, 0) << down.err;
        EXPECT_EQ(ft::read_file(local), content);
        EXPECT_TRUE(marker_absent());
    }
    // A remote source is a pattern to scp (a backslash escapes), so this one
    // is checked on the way up only.
    const std::string backslash = "back\\slash '\\'' end";
    copy_result up = ferry_copy(env->path("plain.txt"), env->url(percent_encode(backslash)));
    ASSERT_EQ(up.rc, 0) << up.err;
    EXPECT_EQ(ft::read_file(home(backslash)), content);

    // User names and hosts with planted commands: the copy fails, and nothing
    // but scp ran.
    const std::string planted[] = {
        "$(touch marker)",     "`touch marker`", "x;touch marker", "x|touch marker", "-oProxyCommand=touch marker",
        "x'\n touch marker\n'"};
    for (const std::string &p : planted) {
        SCOPED_TRACE(p);
        std::string port = std::to_string(env->port);
        std::string by_user = "scp://" + percent_encode(p) + ":pw@127.0.0.1:" + port + "/f";
        std::string by_host = "scp://" + std::string(TEST_USER) + "@" + percent_encode(p) + ":" + port + "/f";
        for (const std::string &url : {by_user, by_host}) {
            copy_result r = ferry_copy(env->path("plain.txt"), url);
            EXPECT_NE(r.rc, 0) << url;
            // The parser took the URL: then either scp ran (and failed), or
            // the check of the remote record refused a host or user name
            // that is none before scp could run.
            EXPECT_TRUE(r.err.find("(ferry_remote_scp@") != std::string::npos ||
                        r.err.find("(ferry_check_remote_url@") != std::string::npos)
                << r.err;
            EXPECT_TRUE(marker_absent()) << url;
        }
    }
    EXPECT_TRUE(marker_absent());
}

// True when some process's argument list or environment holds the text.
bool any_process_holds(const std::string &text, bool *saw_copy)
{
    DIR *d = opendir("/proc");
    bool found = false;
    while (d != nullptr) {
        struct dirent *e = readdir(d);
        if (e == nullptr)
            break;
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string base = std::string("/proc/") + e->d_name;
        std::string cmdline = ft::read_file(base + "/cmdline");
        if (cmdline.find("StrictHostKeyChecking=accept-new") != std::string::npos)
            *saw_copy = true;
        if (cmdline.find(text) != std::string::npos || ft::read_file(base + "/environ").find(text) != std::string::npos)
            found = true;
    }
    if (d != nullptr)
        closedir(d);
    return found;
}

TEST_F(ScpEndToEnd, PasswordNeverOnACommandLineOrInTheEnvironment)
{
    const std::string data = ft::pattern_bytes(32 << 20, 5);
    ft::write_file(env->path("big.bin"), data);
    std::atomic<bool> done{false}, seen{false}, saw_copy{false};
    std::thread watcher([&] {
        while (!done) {
            bool copy = false;
            if (any_process_holds(env->password, &copy))
                seen = true;
            if (copy)
                saw_copy = true;
            usleep(2000);
        }
    });
    copy_result r = ferry_copy(env->path("big.bin"), env->url("big.bin"));
    done = true;
    watcher.join();
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(saw_copy) << "the watcher never saw the copy running";
    EXPECT_FALSE(seen) << "the password was visible in the process list";
    EXPECT_EQ(ft::read_file(home("big.bin")), data);
    no_password_anywhere(r);
}

} // namespace
