// The installed ferrycp copying both ways over scp, against the tests' own
// sshd on loopback in a private mount namespace; the password given in the
// URL never shows in what ferrycp prints nor in its command line, and a
// signal in the middle of a copy leaves neither a file nor a process behind.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "held_files.h"
#include "pty_child.h"
#include "sshd_suite.h"
#include "test_support.h"

namespace
{

using namespace sshd_harness;

struct result {
    int status = -1;
    std::string out, err;
};

result run_ferrycp(const std::string &src, const std::string &dest, const std::string &env = "")
{
    ft::TempDir io;
    std::string cmd = env + " '" FERRYCP_PATH "' '" + src + "' '" + dest + "' </dev/null >'" + io / "out" + "' 2>'" +
                      io / "err" + "'";
    result r;
    r.status = ft::run_shell(cmd);
    r.out = ft::read_file(io / "out");
    r.err = ft::read_file(io / "err");
    return r;
}

class FerrycpScp : public SshdSuite
{
};

TEST_F(FerrycpScp, BothWaysWithThePasswordInTheUrl)
{
    const std::string data = ft::pattern_bytes(400000, 21);
    ft::write_file(env->path("send.bin"), data);
    result up = run_ferrycp(env->path("send.bin"), env->url("sent.bin"));
    EXPECT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(ft::read_file(env->user_home + "/sent.bin"), data);

    result down = run_ferrycp(env->url("sent.bin"), env->path("back.bin"));
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(ft::read_file(env->path("back.bin")), data);

    for (const result *r : {&up, &down}) {
        EXPECT_EQ((r->out + r->err).find(env->password), std::string::npos) << "password shown";
        EXPECT_EQ((r->out + r->err).find(percent_encode(env->password)), std::string::npos) << "password shown";
    }
    EXPECT_EQ(down.out, "") << "standard output carries data only";
    EXPECT_NE(down.err.find(std::string(TEST_USER) + ":*@127.0.0.1"), std::string::npos) << down.err;
}

TEST_F(FerrycpScp, AMissingRemoteFileIsAFailure)
{
    result r = run_ferrycp(env->url("no-such-file"), env->path("never.bin"));
    EXPECT_EQ(r.status, 4);
    auto lines = ft::lines_of(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("ferrycp: scp://" + std::string(TEST_USER) + ":*@127.0.0.1:", 0), 0u) << r.err;
    EXPECT_NE(lines.back().find(" -> " + env->path("never.bin") + ": scp exited with status 1"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(env->password), std::string::npos);
}

// ssh's own cause, as the last line and the exit status: nothing listens.
// A refused connection is worth trying again: the default two retries each
// say so in one line first.
TEST_F(FerrycpScp, RefusedConnectionIsNamed)
{
    std::string url = env->url("x.bin");
    const std::string port = ":" + std::to_string(env->port) + "/";
    url.replace(url.find(port), port.size(), ":" + std::to_string(ft::free_loopback_port()) + "/");
    result r = run_ferrycp(url, env->path("refused.bin"));
    EXPECT_EQ(r.status, 7) << r.err;
    auto lines = ft::lines_of(r.err);
    ASSERT_EQ(lines.size(), 3u) << r.err;
    for (size_t i = 0; i < 2; i++)
        EXPECT_EQ(lines[i].rfind("ferrycp: attempt " + std::to_string(i + 1) + " failed: connection refused;", 0), 0u)
            << r.err;
    EXPECT_EQ(lines.back().substr(lines.back().rfind(": ") + 2), "connection refused") << r.err;
}

TEST_F(FerrycpScp, PasswordFromTheEnvironmentAndALoginRefused)
{
    ft::write_file(env->user_home + "/env.bin", "through the environment");
    result r =
        run_ferrycp(env->url("env.bin", false), env->path("env.bin"), "FERRYCP_PASSWORD='" + env->password + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ft::read_file(env->path("env.bin")), "through the environment");

    r = run_ferrycp(env->url("env.bin", false), env->path("refused.bin"), "FERRYCP_PASSWORD=not-it");
    EXPECT_EQ(r.status, 5);
    auto lines = ft::lines_of(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().substr(lines.back().rfind(": ") + 2), "login refused") << r.err;
    EXPECT_EQ(r.err.find("not-it"), std::string::npos);
    EXPECT_FALSE(ft::file_exists(env->path("refused.bin")));
}

// At a terminal, ssh's own password question is shown (no progress line
// drawn over it) and answered there; "*" asks ferrycp's question instead.
TEST_F(FerrycpScp, PasswordQuestionsAtATerminal)
{
    ft::write_file(env->user_home + "/asked.bin", "asked for");
    ASSERT_EQ(chown((env->user_home + "/asked.bin").c_str(), env->uid, static_cast<gid_t>(-1)), 0);
    env->use_client_key(false);
    std::string star = env->url("asked.bin", false);
    star.replace(star.find("@"), 1, ":*@");
    struct row {
        std::string url, question;
    } rows[] = {
        {env->url("asked.bin", false), std::string(TEST_USER) + "@127.0.0.1's password:"},
        {star, "Source password (control-c to cancel): []?"},
    };
    for (const row &rw : rows) {
        ft::TempDir dir;
        const std::string got = dir / "got";
        ft::PtyChild child([&] {
            execl(FERRYCP_PATH, "ferrycp", rw.url.c_str(), got.c_str(), static_cast<char *>(nullptr));
            return 127;
        });
        std::string before;
        ASSERT_TRUE(child.expect(rw.question, 20000, &before)) << ft::escaped(child.output());
        EXPECT_EQ(before.find("/s"), std::string::npos) << "a progress line before the question";
        child.send(env->password + "\r");
        const int st = child.wait(30000);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << ft::escaped(child.output());
        EXPECT_EQ(ft::read_file(got), "asked for");
        EXPECT_EQ(child.output().find(env->password), std::string::npos) << "the typed password was shown";
    }
    // Standard input not a terminal: ssh may not ask, and the run ends at once.
    result r = run_ferrycp(env->url("asked.bin", false), env->path("never.bin"));
    EXPECT_EQ(r.status, 5) << r.err;
    auto lines = ft::lines_of(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().substr(lines.back().rfind(": ") + 2), "password needed") << r.err;
}

// An scp upload's progress line knows its total (the source's size) and
// reaches 100%.
TEST_F(FerrycpScp, UploadProgressShowsThePercentage)
{
    ft::TempDir dir;
    const std::string data = ft::pattern_bytes(2 << 20, 12);
    ft::write_file(dir / "up.bin", data);
    const std::string src = dir / "up.bin", url = env->url("up-progress.bin");
    ft::PtyChild child([&] {
        execl(FERRYCP_PATH, "ferrycp", src.c_str(), url.c_str(), static_cast<char *>(nullptr));
        return 127;
    });
    EXPECT_TRUE(child.expect("2.0 MiB / 2.0 MiB  100%", 30000)) << ft::escaped(child.output());
    const int st = child.wait(30000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << ft::escaped(child.output());
    EXPECT_TRUE(ft::read_file(env->user_home + "/up-progress.bin") == data);
}

// The processes whose command line mentions text.
std::vector<pid_t> processes_mentioning(const std::string &text)
{
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
        pid_t pid = std::atoi(e->d_name);
        if (pid <= 0 || pid == getpid())
            continue;
        std::string cmdline = ft::read_file("/proc/" + std::string(e->d_name) + "/cmdline");
        if (cmdline.find(text) != std::string::npos)
            out.push_back(pid);
    }
    if (d != nullptr)
        closedir(d);
    return out;
}

TEST_F(FerrycpScp, SignalsEndTheCopyAndEveryProcessItStarted)
{
    // A large sparse file on the server side: it reads fast and costs no disk.
    const std::string remote = env->user_home + "/huge-sparse.bin";
    ASSERT_EQ(truncate((ft::write_file(remote, ""), remote).c_str(), 3LL << 30), 0);
    ASSERT_EQ(chown(remote.c_str(), env->uid, static_cast<gid_t>(-1)), 0);
    for (int sig : {SIGINT, SIGTERM}) {
        ft::TempDir dir;
        ft::write_file(dir / "keep", "precious");
        pid_t pid = fork();
        if (pid == 0) {
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            std::string src = env->url("huge-sparse.bin"), dest = dir / "keep";
            execl(FERRYCP_PATH, "ferrycp", src.c_str(), dest.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        // Wait until bytes arrive in the new (unnamed) file beside the destination.
        bool growing = false;
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        for (int i = 0; i < 1000 && !growing; ++i) {
            usleep(20000);
            growing = ferrycp_test::holds_file_in(pid, dir.path(), 1000000);
        }
        EXPECT_TRUE(growing);
        std::string cmdline = ft::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        EXPECT_EQ(cmdline.find(percent_encode(env->password)), std::string::npos) << "password in the command line";
        EXPECT_FALSE(processes_mentioning("huge-sparse.bin").empty());

        kill(pid, sig);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st)) << st;
        EXPECT_EQ(WEXITSTATUS(st), 128 + sig);
        EXPECT_EQ(ft::read_file(dir / "keep"), "precious");
        DIR *d = opendir(dir.path().c_str());
        std::vector<std::string> left;
        while (dirent *e = d != nullptr ? readdir(d) : nullptr)
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                left.push_back(e->d_name);
        if (d != nullptr)
            closedir(d);
        EXPECT_EQ(left, std::vector<std::string>{"keep"});
        // Neither scp nor ssh (nor the shell that started them) lives on.
        EXPECT_TRUE(processes_mentioning("huge-sparse.bin").empty());
    }
    unlink(remote.c_str());
}

} // namespace
