// A failed scp download never destroys the local file it was meant to
// replace, and a server that accepts the connection and then says nothing
// ends the copy within ssh's connect time-out instead of hanging it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "dest_state.h"
#include "ferry.h"
#include "sshd_suite.h"
#include "test_support.h"

namespace
{

using sshd_harness::percent_encode;
using sshd_harness::SshdSuite;

// A loopback listener whose connections are taken by the kernel and never
// answered by anyone.
struct silent_server {
    int fd = -1;
    int port = 0;
    silent_server()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 16) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~silent_server() { close(fd); }
};

// A copy as ferry() makes it; with connect_ms, as ferry_copy makes it with
// that connect time-out.
int copy(const std::string &src, const std::string &dest, int connect_ms = 0)
{
    ferry_file_t s, d;
    std::string st = src, dt = dest;
    if (ferry_file_init(&s, st.data(), nullptr, 0) != 0)
        return -1;
    if (ferry_file_init(&d, dt.data(), nullptr, 0) != 0) {
        ferry_file_free(&s);
        return -1;
    }
    int rc;
    {
        ft::FdCapture out(1);
        ft::FdCapture err(2);
        ferry_copy_options_t opt = {};
        opt.size = sizeof opt;
        opt.connect_timeout_ms = connect_ms;
        rc = connect_ms == 0 ? ferry(s, d) : ferry_copy(s, d, &opt, nullptr);
    }
    ferry_file_free(&s);
    ferry_file_free(&d);
    return rc;
}

class ScpNoLoss : public SshdSuite
{
};

TEST_F(ScpNoLoss, FailedDownloadsKeepTheDestination)
{
    ft::write_file(env->user_home + "/there.txt", "remote bytes\n");
    silent_server silent;
    ASSERT_GT(silent.port, 0);
    const std::string user = sshd_harness::TEST_USER;
    const std::string pw = percent_encode(env->password);
    // The silent server is given up on after the copy's own connect
    // time-out (1 s) instead of ssh's 10 s default.
    struct row {
        const char *what;
        std::string url;
        int connect_ms;
    } rows[] = {
        {"missing file", env->url("nope.txt"), 0},
        {"wrong password", "scp://" + user + ":wrong" + pw + "@127.0.0.1:" + std::to_string(env->port) + "/there.txt",
         0},
        {"refused port", "scp://" + user + ":" + pw + "@127.0.0.1:1/there.txt", 0},
        {"silent server", "scp://" + user + ":" + pw + "@127.0.0.1:" + std::to_string(silent.port) + "/there.txt",
         1000},
    };
    const std::string dir = env->path("dest");
    mkdir(dir.c_str(), 0755);
    for (const row &r : rows) {
        for (ct::dest_kind kind : ct::ALL_DEST_KINDS) {
            SCOPED_TRACE(std::string(r.what) + " onto " + ct::kind_name(kind));
            std::string path = ct::make_dest(dir, "dest", kind);
            if (path.empty())
                continue;
            const std::string before = ct::dest_state(path);
            const auto names = ct::dir_names(dir);
            // A silent server ends the copy by ssh's connect time-out; a hang
            // runs into the test's own time-out.
            EXPECT_NE(copy(r.url, path, r.connect_ms), 0);
            EXPECT_EQ(ct::dest_state(path), before);
            EXPECT_EQ(ct::dir_names(dir), names) << "nothing is left beside the destination";
            unlink(path.c_str());
            unlink((path + ".target").c_str());
        }
    }
}

TEST_F(ScpNoLoss, DownloadOntoItsOwnSourceNeverEmptiesIt)
{
    // The URL names the very file that is the destination: the download goes
    // to a temporary file and replaces the destination only when complete,
    // so the source is read whole before anything happens to it.
    const std::string data = ft::pattern_bytes(200000, 5);
    const std::string file = env->path("abs/self.bin");
    ft::write_file(file, data);
    chmod(file.c_str(), 0644);
    std::string url = env->url("/" + file.substr(1));
    EXPECT_EQ(copy(url, file), 0);
    EXPECT_EQ(ft::read_file(file), data);
}

} // namespace
