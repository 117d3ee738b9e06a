// The installed ferrycp, run as a person runs it: local and HTTP copies, FTP
// through the mount namespace, prompting at a terminal, errors and exit
// statuses, and no password in any output.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "pty_child.h"
#include "test_support.h"

namespace {

struct result {
    int status = -1;
    std::string out, err;
};

// Runs ferrycp with args, standard input from /dev/null.
result run_ferrycp(const std::vector<std::string> &args)
{
    ft::TempDir io;
    std::string cmd = "'" FERRYCP_PATH "'";
    for (const std::string &a : args)
        cmd += " '" + a + "'";
    cmd += " </dev/null >'" + io / "out" + "' 2>'" + io / "err" + "'";
    result r;
    r.status = ft::run_shell(cmd);
    r.out = ft::read_file(io / "out");
    r.err = ft::read_file(io / "err");
    return r;
}

std::string last_line(const std::string &text)
{
    auto lines = ft::lines_of(text);
    return lines.empty() ? "" : lines.back();
}

// A test HTTP server on a free loopback port, stopped at destruction.
class http_server {
public:
    explicit http_server(const std::string &dir, const std::string &extra = "")
    {
        std::string cmd = "python3 '" FERRYCP_SERVER "' '" + dir + "' " + extra + " > '" + port_file_.path() +
                          "/port' 2>/dev/null & echo $!";
        FILE *p = popen(cmd.c_str(), "r");
        if (p != nullptr) {
            if (fscanf(p, "%d", &pid_) != 1)
                pid_ = -1;
            pclose(p);
        }
        for (int i = 0; i < 100 && port_ == 0; ++i) {
            usleep(50000);
            port_ = std::atoi(ft::read_file(port_file_ / "port").c_str());
        }
    }
    ~http_server()
    {
        if (pid_ > 0)
            kill(pid_, SIGTERM);
    }
    int port() const { return port_; }
    std::string url(const std::string &rest) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + rest; }

private:
    ft::TempDir port_file_;
    int pid_ = -1;
    int port_ = 0;
};

TEST(Ferrycp, LocalToLocal)
{
    ft::TempDir dir;
    std::string data = ft::pattern_bytes(300001, 7);
    ft::write_file(dir / "a", data);
    result r = run_ferrycp({dir / "a", dir / "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ft::read_file(dir / "b"), data);
    EXPECT_EQ(r.out, "ferrycp: " + dir / "a" + " -> " + dir / "b" + ": copied\n");

    r = run_ferrycp({"-q", dir / "a", dir / "c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ft::read_file(dir / "c"), data);
}

TEST(Ferrycp, UsageErrorsHelpAndVersion)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, {"only-one"}, {"a", "b", "c"}, {"--bogus", "a", "b"}, {"--vrf"}}) {
        result r = run_ferrycp(args);
        EXPECT_EQ(r.status, 2) << args.size();
        EXPECT_NE(r.err.find("usage: ferrycp [--vrf NAME] [-f] [-q] SOURCE DESTINATION"), std::string::npos) << r.err;
    }
    result r = run_ferrycp({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: ferrycp"), std::string::npos);
    r = run_ferrycp({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ferrycp 1.0.0\n");
}

TEST(Ferrycp, MissingSourceNamesTheError)
{
    ft::TempDir dir;
    result r = run_ferrycp({dir / "missing", dir / "dest"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("failed to open src"), std::string::npos) << r.err;
    EXPECT_EQ(last_line(r.err),
              "ferrycp: " + dir / "missing" + " -> " + dir / "dest" + ": No such file or directory");
    EXPECT_FALSE(ft::file_exists(dir / "dest"));
}

TEST(Ferrycp, HttpDownloadWithCredentialsNeverShowsThePassword)
{
    ft::TempDir www, dir;
    std::string data = ft::pattern_bytes(2 * 1024 * 1024 + 3, 9);
    ft::write_file(www / "image.bin", data);
    http_server server(www.path(), "--user op --password 'pa ss'");
    ASSERT_NE(server.port(), 0);
    std::string url = "http://op:pa%20ss@127.0.0.1:" + std::to_string(server.port()) + "/image.bin";
    result r = run_ferrycp({url, dir / "image.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ft::read_file(dir / "image.bin"), data);
    EXPECT_NE(r.out.find("op:*@127.0.0.1"), std::string::npos) << r.out;
    EXPECT_EQ((r.out + r.err).find("pa%20ss"), std::string::npos);
    EXPECT_EQ((r.out + r.err).find("pa ss"), std::string::npos);

    // A wrong password is a failed transfer, and still shows no password.
    url = "http://op:wrong@127.0.0.1:" + std::to_string(server.port()) + "/image.bin";
    r = run_ferrycp({url, dir / "other.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(last_line(r.err), "ferrycp: http://op:*@127.0.0.1:" + std::to_string(server.port()) +
                                    "/image.bin -> " + dir / "other.bin" + ": transfer failed");
    EXPECT_EQ((r.out + r.err).find("wrong"), std::string::npos);
}

TEST(Ferrycp, HttpUpload)
{
    ft::TempDir www, dir;
    std::string data = ft::pattern_bytes(100000, 11);
    ft::write_file(dir / "up.bin", data);
    http_server server(www.path());
    ASSERT_NE(server.port(), 0);
    const char *answer_file = "/tmp/httpc_upload_response.txt";
    bool answer_file_was_there = ft::file_exists(answer_file);
    result r = run_ferrycp({dir / "up.bin", server.url("stored.bin")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ft::read_file(www / "stored.bin"), data);
    if (!answer_file_was_there)
        unlink(answer_file); // the server's answer to the upload; not the test's to keep
}

TEST(Ferrycp, RefusedConnection)
{
    // A port that was free a moment ago: nothing listens there.
    ft::TempDir dir;
    int port;
    {
        ft::TempDir www;
        http_server server(www.path());
        port = server.port();
    }
    usleep(200000);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
    result r = run_ferrycp({url, dir / "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(last_line(r.err), "ferrycp: " + url + " -> " + dir / "x" + ": transfer failed");
}

// FTP through the mount namespace: /mnt/fuse/ftp exists only in this test
// process's private mount namespace (and in the ferrycp it starts).
class FerrycpMounted : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a private mount namespace (unshare)";
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr), 0);
        ASSERT_EQ(mount("ferrytest", "/mnt", "tmpfs", 0, "size=32m"), 0) << std::strerror(errno);
        ASSERT_EQ(ft::run_shell("mkdir -p /mnt/fuse/ftp/srv '/mnt/fuse/ftp/alice:s3cret@srv'"), 0);
    }
};

TEST_F(FerrycpMounted, FtpBothWaysAndTheMaskedPassword)
{
    ft::TempDir dir;
    std::string data = ft::pattern_bytes(70000, 5);
    ft::write_file(dir / "local", data);
    result r = run_ferrycp({dir / "local", "ftp://srv/dir/up"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ft::read_file("/mnt/fuse/ftp/srv/dir%2fup"), data);
    r = run_ferrycp({"ftp://srv/dir/up", dir / "back"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ft::read_file(dir / "back"), data);

    r = run_ferrycp({"ftp://bob:hunter2@nohost/f", dir / "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("fopen(/mnt/fuse/ftp/bob:*@nohost/f, rb)"), std::string::npos) << r.err;
    EXPECT_EQ(last_line(r.err), "ferrycp: ftp://bob:*@nohost/f -> " + dir / "x" + ": No such file or directory");
    EXPECT_EQ((r.out + r.err).find("hunter2"), std::string::npos);
}

TEST_F(FerrycpMounted, AsksForTheUserNameAndPasswordAtATerminal)
{
    ft::TempDir dir;
    ft::write_file("/mnt/fuse/ftp/alice:s3cret@srv/f", "from alice's account");
    const std::string got = dir / "got";
    ft::PtyChild child([&got] {
        execl(FERRYCP_PATH, "ferrycp", "ftp://srv/f", got.c_str(), static_cast<char *>(nullptr));
        return 127;
    });
    ASSERT_TRUE(child.expect("Source username (control-c to cancel): [anonymous]?", 20000)) << child.output();
    child.send("alice\r");
    ASSERT_TRUE(child.expect("Source password (control-c to cancel): []?", 20000)) << child.output();
    child.send("s3cret\r");
    int st = child.wait(20000);
    const std::string screen = child.output();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << screen;
    EXPECT_EQ(ft::read_file(dir / "got"), "from alice's account");
    EXPECT_EQ(screen.find("s3cret"), std::string::npos) << "the typed password was echoed or shown";
    EXPECT_NE(screen.find("ferrycp: ftp://srv/f -> " + dir / "got" + ": copied"), std::string::npos) << screen;
}

} // namespace
