// ferryfs against real servers: pyftpdlib and in.tftpd on loopback, the
// daemon mounted on /mnt/fuse in a private mount namespace, and libferry's
// ferry(), openfile/closefile and the installed ferrycp on top.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ferry.h"
#include "ferryfs_env.h"
#include "ferryfs_ioctl.h"
#include "test_support.h"

namespace {

constexpr const char *PW = "S3cr3tPw";
constexpr const char *WRONG_PW = "Wr0ngPw";
// A user and a password with every reserved character of the URL syntax.
constexpr const char *ODD_USER = "u@:/% x";
constexpr const char *ODD_PW = "p@:/% w";
constexpr const char *ODD_AUTH = "u%40%3a%2f%25%20x:p%40%3a%2f%25%20w@";

class Ferryfs : public ::testing::Test {
public:
    void SetUp() override
    {
        if (const std::string why = fsenv::env_t::missing(); !why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(env.enter_namespace()) << std::strerror(errno);
        froot = dir / "ftp";
        troot = dir / "tftp";
        ASSERT_EQ(mkdir(froot.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(troot.c_str(), 0777), 0);
        ftp_port = env.start_ftp("127.0.0.1", froot,
                                 {"--anonymous", "elradfmw", "--user", "user", PW, "elradfmw", "--user", "norename",
                                  PW, "elradmw", "--user", ODD_USER, ODD_PW, "elradfmw"});
        ASSERT_NE(ftp_port, 0);
        tftp_port = env.start_tftp(troot);
        ASSERT_NE(tftp_port, 0);
        log = dir / "ferryfs.log";
        // Short enough for the silent-server test, long enough for a loaded machine.
        ASSERT_TRUE(env.start_ferryfs("stall_timeout=4,connect_timeout=4", log));
    }

    std::string ftp(const std::string &path, const std::string &auth = std::string("user:") + PW + "@") const
    {
        return "ftp://" + auth + "127.0.0.1:" + std::to_string(ftp_port) + "/" + path;
    }
    // The name of an FTP file below the mount, `name` as the composer
    // writes it (percent-encoded), `auth` with its '@'.
    std::string mounted(const std::string &name, const std::string &auth = std::string("user:") + PW + "@",
                        int port = 0) const
    {
        return std::string(fsenv::MOUNT) + "/ftp/" + auth + "127.0.0.1:" + std::to_string(port ? port : ftp_port) +
               "/" + name;
    }
    std::string tftp(const std::string &path) const
    {
        return "tftp://127.0.0.1:" + std::to_string(tftp_port) + "/" + path;
    }

    // ferry(src, dest) on two texts; what it wrote on stderr in `err`.
    static int copy(const std::string &from, const std::string &to, std::string *err = nullptr)
    {
        std::string s = from, d = to;
        ferry_file_t src, dest;
        ft::FdCapture capture(2);
        int rc = ferry_file_init(&src, s.data(), nullptr, FERRY_FLAG_SOURCE);
        if (rc == 0) {
            rc = ferry_file_init(&dest, d.data(), nullptr, FERRY_FLAG_DESTINATION);
            if (rc == 0) {
                rc = ferry(src, dest);
                ferry_file_free(&dest);
            }
            ferry_file_free(&src);
        }
        const std::string text = capture.stop();
        if (err != nullptr)
            *err = text;
        return rc;
    }

    std::string daemon_log() const { return ft::read_file(log); }
    // The log once it holds every one of `lines`, or after 5 s: the line of
    // a lookup that found no file comes a moment after it.
    std::string daemon_log_with(const std::vector<std::string> &lines) const
    {
        std::string text;
        for (int i = 0; i < 100; ++i) {
            text = daemon_log();
            bool all = true;
            for (const auto &l : lines)
                all = all && text.find(l) != std::string::npos;
            if (all)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return text;
    }

    // Whether the FTP server holds a temporary name of the daemon's.
    bool temporary_on_server() const
    {
        return ft::run_shell("ls -aR '" + froot + "' | grep -q '^\\.ferryfs\\.'") == 0;
    }

    // Until the server holds the first bytes of the upload under its
    // temporary name (looked at without a child process, whose exit would
    // close the descriptor too and so end the upload). The kernel keeps
    // written bytes for a while before it hands them on: they go now.
    bool upload_under_way(int fd) const
    {
        return sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0 &&
               temporary_grows_past(64 << 10, 250);
    }

    // Until a temporary name of the daemon's on the server holds more than
    // `bytes`, looked at `tries` times 20 ms apart.
    bool temporary_grows_past(off_t bytes, int tries) const
    {
        for (int i = 0; i < tries; ++i) {
            if (DIR *d = opendir(froot.c_str())) {
                bool seen = false;
                while (dirent *e = readdir(d)) {
                    struct stat st;
                    seen = seen || (std::strncmp(e->d_name, ".ferryfs.", 9) == 0 &&
                                    stat((froot + "/" + e->d_name).c_str(), &st) == 0 && st.st_size > bytes);
                }
                closedir(d);
                if (seen)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    ft::TempDir dir;
    fsenv::env_t env;
    std::string froot, troot, log;
    int ftp_port = 0, tftp_port = 0;
};

// Up and down through ferry() for the sizes around a buffer boundary.
void round_trip(const std::string &root, const std::function<std::string(const std::string &)> &remote)
{
    for (size_t size : {size_t{0}, size_t{1}, size_t{8195}, size_t{8196}, size_t{8197}, size_t{16} << 20}) {
        SCOPED_TRACE(size);
        const std::string name = "f" + std::to_string(size);
        const std::string data = ft::pattern_bytes(size, static_cast<unsigned>(size) + 1);
        const std::string local = root + "/../up-" + name;
        ft::write_file(local, data);
        std::string err;
        ASSERT_EQ(Ferryfs::copy(local, remote(name), &err), 0) << err;
        EXPECT_TRUE(ft::read_file(root + "/" + name) == data);
        const std::string back = root + "/../down-" + name;
        ASSERT_EQ(Ferryfs::copy(remote(name), back, &err), 0) << err;
        EXPECT_TRUE(ft::read_file(back) == data);
    }
}

TEST_F(Ferryfs, FtpCopiesAreByteExactBothWays)
{
    round_trip(froot, [this](const std::string &p) { return ftp(p); });
}

TEST_F(Ferryfs, TftpCopiesAreByteExactBothWays)
{
    round_trip(troot, [this](const std::string &p) { return tftp(p); });
}

TEST_F(Ferryfs, NestedAndAbsolutePathsReachTheirDirectories)
{
    ASSERT_EQ(ft::run_shell("mkdir -p '" + froot + "/dir/sub' '" + troot + "/tdir'"), 0);
    ft::write_file(dir / "src", "nested");
    EXPECT_EQ(copy(dir / "src", ftp("dir/sub/file")), 0);
    EXPECT_EQ(ft::read_file(froot + "/dir/sub/file"), "nested");
    // Two slashes: absolute on the server, whose root is the served tree.
    EXPECT_EQ(copy(ftp("/dir/sub/file"), dir / "abs"), 0);
    EXPECT_EQ(ft::read_file(dir / "abs"), "nested");
    EXPECT_EQ(copy(dir / "src", tftp("tdir/file")), 0);
    EXPECT_EQ(ft::read_file(troot + "/tdir/file"), "nested");
    // A directory that is not there.
    EXPECT_EQ(copy(dir / "src", ftp("nodir/file")), ENOENT);
}

TEST_F(Ferryfs, Ipv6LoopbackAndReservedCharactersInCredentials)
{
    ft::write_file(froot + "/six", "over ipv6");
    const int port6 = env.start_ftp("::1", froot, {"--user", ODD_USER, ODD_PW, "elradfmw"});
    if (port6 == 0)
        GTEST_SKIP() << "no IPv6 loopback here";
    const std::string url6 = std::string("ftp://") + ODD_AUTH + "[::1]:" + std::to_string(port6) + "/six";
    std::string err;
    ASSERT_EQ(copy(url6, dir / "six", &err), 0) << err;
    EXPECT_EQ(ft::read_file(dir / "six"), "over ipv6");

    ft::write_file(dir / "odd", "odd user");
    ASSERT_EQ(copy(dir / "odd", ftp("odd", ODD_AUTH), &err), 0) << err;
    EXPECT_EQ(ft::read_file(froot + "/odd"), "odd user");
}

TEST_F(Ferryfs, AnonymousFtp)
{
    ft::write_file(froot + "/pub", "for everyone");
    EXPECT_EQ(copy(ftp("pub", ""), dir / "pub"), 0);
    EXPECT_EQ(ft::read_file(dir / "pub"), "for everyone");
}

TEST_F(Ferryfs, FailuresBecomeErrnoValuesAndNeverShowThePassword)
{
    ft::write_file(froot + "/there", "x");
    const int closed_port = fsenv::free_port(true);
    const struct {
        std::string url;
        int rc;
        const char *logged; // in the daemon's line
    } cases[] = {
        {ftp("there", std::string("user:") + WRONG_PW + "@"), EACCES, "530"},
        {ftp("missing"), ENOENT, "550"},
        {tftp("missing"), ENOENT, "Not Found"},
        {"ftp://user:" + std::string(PW) + "@127.0.0.1:" + std::to_string(closed_port) + "/x", ECONNREFUSED,
         "onnect"},
        {"ftp://user:" + std::string(PW) + "@127.0.0.1:" + std::to_string(ftp_port) + ";novrf0/there", ENODEV,
         "VRF 'novrf0' has no device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        std::string err;
        EXPECT_EQ(copy(c.url, dir / "out", &err), c.rc) << err;
        EXPECT_EQ(err.find(PW), std::string::npos) << err;
        EXPECT_EQ(err.find(WRONG_PW), std::string::npos) << err;
    }
    std::vector<std::string> expected;
    for (const auto &c : cases)
        expected.push_back(c.logged);
    const std::string logged = daemon_log_with(expected);
    for (const auto &c : cases)
        EXPECT_NE(logged.find(c.logged), std::string::npos) << c.logged << " not in:\n" << logged;
    EXPECT_EQ(logged.find(PW), std::string::npos) << logged;
    EXPECT_EQ(logged.find(WRONG_PW), std::string::npos) << logged;
    EXPECT_NE(logged.find("user:*@"), std::string::npos) << logged;
}

// A lookup that finds no file is how every upload of a new file starts: it
// is no failure, and the daemon's log says nothing of it. A file that no
// one creates after the lookup is logged as missing, with the server's own
// words kept whole: a password that is also a piece of other text (here
// "p", in "/map.bin") is hidden in the URL's password field only.
TEST_F(Ferryfs, LogLinesShowFailuresOnlyAndTheServersWordsWhole)
{
    const int port = env.start_ftp("127.0.0.1", froot, {"--user", "pu", "p", "elradfmw"});
    ASSERT_NE(port, 0);
    const std::string base = "ftp://pu:p@127.0.0.1:" + std::to_string(port) + "/";
    const std::string tbase = "tftp://127.0.0.1:" + std::to_string(tftp_port) + "/";
    ft::write_file(dir / "up.bin", "new file");
    std::string err;
    ASSERT_EQ(copy(dir / "up.bin", base + "up.bin", &err), 0) << err;
    ASSERT_EQ(copy(dir / "up.bin", tbase + "tup.bin", &err), 0) << err;
    EXPECT_EQ(ft::read_file(froot + "/up.bin"), "new file");
    EXPECT_EQ(copy(base + "map.bin", dir / "out", &err), ENOENT) << err;
    EXPECT_EQ(copy(tbase + "tmap.bin", dir / "out", &err), ENOENT) << err;
    const std::string logged = daemon_log_with({"tmap.bin", "/map.bin is not"});
    EXPECT_EQ(logged.find("up.bin"), std::string::npos) << logged;
    const std::string miss = "/map.bin: lookup: 550 /map.bin is not retrievable";
    EXPECT_NE(logged.find("ftp://pu:*@127.0.0.1:" + std::to_string(port) + miss), std::string::npos) << logged;
    EXPECT_NE(logged.find(tbase + "tmap.bin: download: "), std::string::npos) << logged;
}

// Names that would make the server do something else than the file asked
// for: a line end in the credentials starts an FTP command of its own, a dot
// segment or an empty path names a directory. Each is refused and the
// server's files stay as they were.
TEST_F(Ferryfs, NamesThatWouldReachAnotherCommandOrFileAreRefused)
{
    ft::write_file(froot + "/victim.cfg", "keep me");
    ft::write_file(froot + "/file.txt", "file");
    ASSERT_EQ(mkdir((froot + "/pub").c_str(), 0755), 0);
    ft::write_file(froot + "/pub/file.txt", "pub file");
    const std::string user_pw = std::string("user:") + PW;
    const struct {
        std::string name;
        int err;
        const char *logged; // in the daemon's log, or null
    } cases[] = {
        {mounted("file.txt", user_pw + "%0d%0aDELE%20victim.cfg@"), EINVAL, nullptr},
        {mounted("file.txt", "user%0d%0aPASS%20" + std::string(PW) + "%0d%0aDELE%20victim.cfg:x@"), EINVAL, nullptr},
        {mounted("file.txt", "user%0aDELE%20victim.cfg@"), EINVAL, nullptr},
        {mounted("nosuchdir%2f.."), EINVAL, "'..' segment"},
        {mounted("pub%2f%2e%2e"), EINVAL, "'..' segment"},
        {mounted("pub%2ffile.txt%2f.."), EINVAL, "'..' segment"},
        {mounted("pub%2f.%2ffile.txt"), EINVAL, "'.' segment"},
        {mounted("%2f"), EISDIR, nullptr},
        {mounted("pub%2f"), EISDIR, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int flags : {O_RDONLY, O_WRONLY | O_TRUNC}) {
            errno = 0;
            const int fd = open(c.name.c_str(), flags);
            EXPECT_LT(fd, 0);
            EXPECT_EQ(errno, c.err) << std::strerror(errno);
            if (fd >= 0)
                close(fd);
        }
        if (c.logged != nullptr) {
            EXPECT_NE(daemon_log().find(c.logged), std::string::npos) << daemon_log();
        }
    }
    // The server itself, named with no file: a directory, never its listing.
    const std::string server_only = mounted("").substr(0, mounted("").size() - 1);
    const int fd = open(server_only.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    char buf[64];
    EXPECT_LT(read(fd, buf, sizeof buf), 0);
    EXPECT_EQ(errno, EISDIR);
    close(fd);
    // The same through libferry's URLs: nothing is copied.
    for (const std::string &url : {ftp("nosuchdir/.."), ftp("pub/%2e%2e"), ftp("pub/file.txt/.."), ftp(""),
                                   tftp("")}) {
        SCOPED_TRACE(url);
        const std::string out = dir / "listing";
        std::string err;
        EXPECT_NE(copy(url, out, &err), 0) << err;
        EXPECT_NE(access(out.c_str(), F_OK), 0) << ft::read_file(out);
        unlink(out.c_str());
    }
    EXPECT_EQ(ft::read_file(froot + "/victim.cfg"), "keep me");
    EXPECT_EQ(daemon_log().find(PW), std::string::npos) << daemon_log();
}

// A server whose SIZE answer is not the file's size: the copy holds the
// bytes the server sent, all of them, and the daemon logs the difference.
TEST_F(Ferryfs, DownloadsReadToTheEndWhateverSizeSaid)
{
    // Slow enough that the bytes are still coming when the file is opened.
    const std::string data = ft::pattern_bytes(600000, 9);
    ft::write_file(froot + "/sized", data);
    // Short by more than a page, by all but one byte; short by a few bytes
    // (the end in the last page of the announced size), and long.
    for (int off : {-10000, -599999, -100, 1000}) {
        SCOPED_TRACE(off);
        unlink((dir / "got").c_str());
        const int port = env.start_ftp("127.0.0.1", froot,
                                       {"--user", "user", PW, "elradfmw", "--size-off", std::to_string(off), "--rate",
                                        std::to_string(1 << 20)});
        ASSERT_NE(port, 0);
        const std::string url = "ftp://user:" + std::string(PW) + "@127.0.0.1:" + std::to_string(port) + "/sized";
        std::string err;
        const int rc = copy(url, dir / "got", &err);
        // A file still arriving when it is opened is read through the
        // kernel's cache, which holds the announced size: where the end is
        // not past the announced size's last page, the read at the end
        // fails rather than show bytes that are not there or miss some.
        const bool may_fail = off > -4096;
        if (!may_fail || rc == 0) {
            ASSERT_EQ(rc, 0) << err;
            EXPECT_EQ(ft::read_file(dir / "got").size(), data.size());
            EXPECT_TRUE(ft::read_file(dir / "got") == data);
        }
        // and read through the mount as a program would
        errno = 0;
        std::string read_back;
        const int fd = open(mounted("sized", std::string("user:") + PW + "@", port).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            read_back.append(buf, static_cast<size_t>(n));
        EXPECT_TRUE(read_back == data || (may_fail && n < 0 && errno == EIO)) << read_back.size();
        close(fd);
        EXPECT_NE(daemon_log().find("the server announced " + std::to_string(data.size() + off) + " bytes and sent " +
                                    std::to_string(data.size())),
                  std::string::npos)
            << daemon_log();
    }
}

TEST_F(Ferryfs, ServerThatStopsAnsweringEndsByTheStallTimeout)
{
    // Accepts connections (the kernel does) but never says a word.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s, 8), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const std::string url = "ftp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/f";
    EXPECT_EQ(copy(url, dir / "out"), ETIMEDOUT);
    close(s);
}

// Bytes the process has read and written so far, sockets included.
long long io_bytes(pid_t pid)
{
    const std::string io = ft::read_file("/proc/" + std::to_string(pid) + "/io");
    long long rchar = 0, wchar = 0;
    const size_t r = io.find("rchar: "), w = io.find("wchar: ");
    if (r != std::string::npos)
        rchar = std::atoll(io.c_str() + r + 7);
    if (w != std::string::npos)
        wchar = std::atoll(io.c_str() + w + 7);
    return rchar + wchar;
}

TEST_F(Ferryfs, ServerThatStopsMidTransferEndsByTheStallTimeout)
{
    // A server that moves 2 MiB a second, so that a copy of 32 MiB is
    // still running when it stops.
    const int slow = env.start_ftp("127.0.0.1", froot, {"--user", "user", PW, "elradfmw", "--rate", "2097152"});
    ASSERT_NE(slow, 0);
    const pid_t server = env.ftp_pid();
    const std::string url = "ftp://user:" + std::string(PW) + "@127.0.0.1:" + std::to_string(slow) + "/";
    const std::string data = ft::pattern_bytes(32u << 20, 7);
    ft::write_file(froot + "/big", data);
    ft::write_file(dir / "up", data);
    ft::write_file(froot + "/kept", "old content");
    for (bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        const long long before = io_bytes(server);
        int rc = -1;
        std::thread t([&] { rc = upload ? copy(dir / "up", url + "kept") : copy(url + "big", dir / "down"); });
        for (int i = 0; i < 200 && io_bytes(server) - before < (1 << 20); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_GE(io_bytes(server) - before, 1 << 20) << "the transfer did not start";
        kill(server, SIGSTOP);
        t.join();
        kill(server, SIGCONT);
        EXPECT_EQ(rc, ETIMEDOUT);
    }
    EXPECT_EQ(ft::read_file(froot + "/kept"), "old content");
    // Ended by the time-out as set (4 s), both ways.
    const std::string logged = daemon_log();
    EXPECT_NE(logged.find("/big: download: no data moved for 4 s"), std::string::npos) << logged;
    EXPECT_NE(logged.find("/kept: upload: no data moved for 4 s"), std::string::npos) << logged;
    EXPECT_EQ(logged.find(PW), std::string::npos);
}

// The stall time-out (4 s here) is no limit on a transfer that keeps moving,
// however long it takes, either way.
TEST_F(Ferryfs, SlowTransfersThatKeepMovingOutlastTheStallTimeout)
{
    const int slow = env.start_ftp("127.0.0.1", froot, {"--user", "user", PW, "elradfmw", "--rate", "1048576"});
    ASSERT_NE(slow, 0);
    const std::string url = "ftp://user:" + std::string(PW) + "@127.0.0.1:" + std::to_string(slow) + "/";
    const std::string data = ft::pattern_bytes(6u << 20, 11);
    ft::write_file(froot + "/slow-down", data);
    ft::write_file(dir / "slow-up", data);
    std::string err;
    ASSERT_EQ(copy(url + "slow-down", dir / "slow-got", &err), 0) << err;
    EXPECT_TRUE(ft::read_file(dir / "slow-got") == data);
    ASSERT_EQ(copy(dir / "slow-up", url + "slow-sent", &err), 0) << err << daemon_log();
    EXPECT_TRUE(ft::read_file(froot + "/slow-sent") == data);
    EXPECT_EQ(daemon_log().find("no data moved"), std::string::npos) << daemon_log();
}

// The commands each control session of a server started with --log sent,
// by session, in order.
std::map<int, std::vector<std::string>> sessions(const std::string &log)
{
    std::map<int, std::vector<std::string>> out;
    std::istringstream in(ft::read_file(log));
    for (std::string line; std::getline(in, line);) {
        const size_t sp = line.find(' ');
        if (sp != std::string::npos)
            out[std::atoi(line.c_str())].push_back(line.substr(sp + 1));
    }
    return out;
}

// A download whose data connection drops goes on where it stopped, in a new
// session with REST, once SIZE and MDTM show the same file; where the file
// changed in between, the read fails with EIO and nothing is stitched, and a
// new open reads the new file.
TEST_F(Ferryfs, DroppedDownloadContinuesOnlyWhileTheFileIsTheSame)
{
    const size_t size = (7u << 20) / 2 + 123;
    const std::string data = ft::pattern_bytes(size, 5);
    ft::write_file(froot + "/cut", data);
    const std::string commands = dir / "commands";
    const int port = env.start_ftp("127.0.0.1", froot,
                                   {"--user", "user", PW, "elradfmw", "--cut-every", std::to_string(1 << 20), "--log",
                                    commands});
    ASSERT_NE(port, 0);
    const std::string url = "ftp://user:" + std::string(PW) + "@127.0.0.1:" + std::to_string(port) + "/cut";
    std::string err;
    ASSERT_EQ(copy(url, dir / "whole", &err), 0) << err << daemon_log();
    EXPECT_TRUE(ft::read_file(dir / "whole") == data);
    // At most 1 MiB a connection: at least three sessions went on from an
    // offset, each further than the one before.
    std::vector<long long> offsets;
    for (const auto &[id, cmds] : sessions(commands))
        for (size_t i = 0; i + 1 < cmds.size(); ++i)
            if (cmds[i].rfind("REST ", 0) == 0 && cmds[i + 1] == "RETR cut")
                offsets.push_back(std::atoll(cmds[i].c_str() + 5));
    ASSERT_GE(offsets.size(), 3u) << ft::read_file(commands);
    for (size_t i = 0; i < offsets.size(); ++i)
        EXPECT_GT(offsets[i], i == 0 ? 0 : offsets[i - 1]);
    EXPECT_EQ(ft::read_file(commands).find(PW), std::string::npos);

    // The server replaces the file (same size, other bytes and time) when
    // it cuts the first connection.
    ft::write_file(froot + "/changing", data);
    const int changing = env.start_ftp("127.0.0.1", froot,
                                       {"--user", "user", PW, "elradfmw", "--cut-every", std::to_string(1 << 20),
                                        "--change-at-cut"});
    ASSERT_NE(changing, 0);
    const std::string path = mounted("changing", std::string("user:") + PW + "@", changing);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    const int read_errno = errno;
    close(fd);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(read_errno, EIO);
    EXPECT_LT(got.size(), size);
    EXPECT_TRUE(got == data.substr(0, got.size())) << "bytes of the new file were stitched on";
    EXPECT_NE(daemon_log().find("/changing: download: the file changed on the server"), std::string::npos)
        << daemon_log();
    // Read anew, it is the new file whole.
    std::string changed(size, '\0');
    for (size_t i = 0; i < size; ++i)
        changed[i] = static_cast<char>((i * 7 + 3) % 251);
    ASSERT_EQ(copy("ftp://user:" + std::string(PW) + "@127.0.0.1:" + std::to_string(changing) + "/changing",
                   dir / "renewed", &err),
              0)
        << err;
    EXPECT_TRUE(ft::read_file(dir / "renewed") == changed);
}

// Read replies go from the spool to the kernel by splice, not through a
// read of the spool into the daemon's memory for every request; where the
// machine cannot splice them, the daemon says so once.
TEST_F(Ferryfs, ReadRepliesAreSplicedFromTheSpool)
{
    const std::string data = ft::pattern_bytes(32u << 20, 9);
    ft::write_file(froot + "/spliced", data);
    ft::write_file(troot + "/spliced", data);
    const std::string proc_io = "/proc/" + std::to_string(env.ferryfs_pid()) + "/io";
    auto rchar = [&] {
        const std::string io = ft::read_file(proc_io);
        const size_t at = io.find("rchar: ");
        return at == std::string::npos ? -1LL : std::atoll(io.c_str() + at + 7);
    };
    for (const std::string &url : {ftp("spliced"), tftp("spliced")}) {
        SCOPED_TRACE(url);
        const long long before = rchar();
        std::string err;
        ASSERT_EQ(copy(url, dir / "spliced", &err), 0) << err;
        EXPECT_TRUE(ft::read_file(dir / "spliced") == data);
        const long long read_by_daemon = rchar() - before;
        const std::string logged = daemon_log();
        if (logged.find("read replies are copied") != std::string::npos)
            continue; // this machine cannot splice them, and the daemon said why
        EXPECT_LT(read_by_daemon, static_cast<long long>(data.size() / 8)) << logged;
    }
    const std::string logged = daemon_log();
    EXPECT_EQ(logged.find("read replies are copied"), logged.rfind("read replies are copied")) << logged;
}

TEST_F(Ferryfs, EightCopiesAtOnce)
{
    std::vector<std::string> data;
    for (int i = 0; i < 8; ++i) {
        data.push_back(ft::pattern_bytes(3u << 20, static_cast<unsigned>(i) + 7));
        ft::write_file((i % 2 ? troot : froot) + "/par" + std::to_string(i), data.back());
        ft::write_file(dir / ("up" + std::to_string(i)), data.back());
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            const std::string n = std::to_string(i);
            const std::string remote = i % 2 ? tftp("par" + n) : ftp("par" + n);
            const std::string up = i % 2 ? tftp("new" + n) : ftp("new" + n);
            if (copy(remote, dir / ("down" + n)) != 0 || copy(dir / ("up" + n), up) != 0)
                ++failures;
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < 8; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_TRUE(ft::read_file(dir / ("down" + n)) == data[i]) << i;
        EXPECT_TRUE(ft::read_file((i % 2 ? troot : froot) + "/new" + n) == data[i]) << i;
    }
}

TEST_F(Ferryfs, OpenfileInEveryModeOverFtp)
{
    const struct {
        const char *mode;
        const char *read;  // what the stream shows first (null: not read)
        const char *after; // the server's file after closefile
    } cases[] = {
        {"r", "old", "old"},    {"r+", "old", "old"},   {"w", nullptr, "new"},
        {"w+", nullptr, "new"}, {"a", nullptr, "oldnew"}, {"a+", "old", "oldnew"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        ft::write_file(froot + "/of", "old");
        openfile_t obj;
        std::string path = ftp("of"), mode = c.mode;
        ft::FdCapture capture(2);
        const int rc = openfile(&obj, path.data(), nullptr, mode.data(), 0);
        const std::string err = capture.stop();
        ASSERT_EQ(rc, 0) << err;
        if (c.read != nullptr) {
            std::rewind(obj.fp);
            char buf[16] = {};
            EXPECT_EQ(std::string(buf, std::fread(buf, 1, sizeof buf, obj.fp)), c.read);
        }
        if (std::strchr(c.mode, 'w') || std::strchr(c.mode, 'a')) {
            std::fseek(obj.fp, 0, SEEK_END);
            std::fputs("new", obj.fp);
        }
        EXPECT_EQ(closefile(&obj), 0);
        EXPECT_EQ(ft::read_file(froot + "/of"), c.after);
    }
}

// A replaced file goes out while it is written; going back over bytes that
// may be sent already, or changing a file in place, still ends with the
// server holding exactly what was written.
TEST_F(Ferryfs, ChangesBehindTheRunningUploadReachTheServer)
{
    const std::string mb2 = ft::pattern_bytes(2u << 20, 5);
    std::string patched = mb2;
    patched.replace(10, 3, "XYZ");
    auto sent_some = [this](int fd) { return upload_under_way(fd); };
    const struct {
        const char *what;
        int flags;
        std::function<bool(int)> change;
        std::string after;
    } cases[] = {
        {"rewritten at the start", O_WRONLY | O_TRUNC,
         [&](int fd) {
             return write(fd, mb2.data(), mb2.size()) == ssize_t(mb2.size()) && sent_some(fd) &&
                    pwrite(fd, "XYZ", 3, 10) == 3;
         },
         patched},
        {"cut short", O_WRONLY | O_TRUNC,
         [&](int fd) {
             return write(fd, mb2.data(), mb2.size()) == ssize_t(mb2.size()) && sent_some(fd) &&
                    ftruncate(fd, 1 << 20) == 0;
         },
         mb2.substr(0, 1 << 20)},
        {"changed in place", O_RDWR, [&](int fd) { return pwrite(fd, "XYZ", 3, 10) == 3; }, patched},
        // The daemon gets the first bytes, then the change, before the
        // upload may send them: the copy it keeps for the upload changes too.
        {"rewritten before it was sent", O_WRONLY | O_TRUNC,
         [&](int fd) {
             auto push = [fd] {
                 return sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0;
             };
             const size_t first = 100000;
             return write(fd, mb2.data(), first) == ssize_t(first) && push() && pwrite(fd, "XYZ", 3, 10) == 3 &&
                    push() && write(fd, mb2.data() + first, mb2.size() - first) == ssize_t(mb2.size() - first);
         },
         patched},
    };
    const std::string base =
        std::string(fsenv::MOUNT) + "/ftp/user:" + PW + "@127.0.0.1:" + std::to_string(ftp_port) + "/";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ft::write_file(froot + "/chg", mb2);
        const int fd = open((base + "chg").c_str(), c.flags);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_TRUE(c.change(fd)) << std::strerror(errno);
        EXPECT_EQ(close(fd), 0) << std::strerror(errno) << daemon_log();
        EXPECT_TRUE(ft::read_file(froot + "/chg") == c.after);
    }
    EXPECT_FALSE(temporary_on_server());
}

// A writer that gives up tells the daemon so before it closes: the server
// keeps the file it had, or has none where there was none, and no temporary.
TEST_F(Ferryfs, AbandonedWritesLeaveTheServersOldFile)
{
    const std::string mb2 = ft::pattern_bytes(2u << 20, 11);
    const struct {
        const char *what;
        int flags;
        bool existed;
        bool streaming; // the upload is under way when the writer gives up
    } cases[] = {
        {"replaced, upload under way", O_WRONLY | O_TRUNC, true, true},
        {"replaced, nothing sent yet", O_WRONLY | O_TRUNC, true, false},
        {"changed in place", O_RDWR, true, false},
        {"created", O_WRONLY | O_CREAT | O_EXCL, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink((froot + "/aband").c_str());
        if (c.existed)
            ft::write_file(froot + "/aband", "old content");
        const int fd = open(mounted("aband").c_str(), c.flags, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        if (c.streaming) {
            EXPECT_EQ(write(fd, mb2.data(), mb2.size()), ssize_t(mb2.size()));
            EXPECT_TRUE(upload_under_way(fd));
        } else {
            EXPECT_EQ(pwrite(fd, "NEW", 3, 4), 3);
        }
        EXPECT_EQ(ioctl(fd, FERRYFS_IOC_ABANDON), 0) << std::strerror(errno);
        // Bytes written after it are abandoned as well; an fsync, which
        // says the bytes are on the server, fails.
        EXPECT_EQ(write(fd, "more", 4), 4);
        errno = 0;
        EXPECT_EQ(fsync(fd), -1);
        EXPECT_EQ(errno, ECANCELED);
        EXPECT_EQ(close(fd), 0) << std::strerror(errno);
        if (c.existed) {
            EXPECT_TRUE(ft::read_file(froot + "/aband") == "old content") << ft::read_file(froot + "/aband").size();
        } else {
            EXPECT_NE(access((froot + "/aband").c_str(), F_OK), 0);
        }
        EXPECT_FALSE(temporary_on_server());
        // and the mount shows the server's file again
        EXPECT_TRUE(ft::read_file(mounted("aband")) == (c.existed ? "old content" : ""));
    }
    // Only a descriptor open for writing can abandon anything.
    ft::write_file(froot + "/aband", "old content");
    const int ro = open(mounted("aband").c_str(), O_RDONLY);
    ASSERT_GE(ro, 0) << std::strerror(errno);
    EXPECT_EQ(ioctl(ro, FERRYFS_IOC_ABANDON), -1);
    EXPECT_EQ(errno, EBADF);
    close(ro);
}

// A writer killed with SIGKILL cannot abandon its bytes: the kernel closes
// its descriptor, and the server gets the file as far as it was written (as
// ferryfs(8) says).
TEST_F(Ferryfs, WriterKilledMidFileLeavesWhatItWrote)
{
    ft::write_file(froot + "/killed", "old content");
    const std::string part = ft::pattern_bytes(1u << 20, 12);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(mounted("killed").c_str(), O_WRONLY | O_TRUNC);
        if (fd < 0 || write(fd, part.data(), part.size()) != ssize_t(part.size()))
            _exit(1);
        (void)!write(ready[1], "w", 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // The close of the killed process's descriptor ends the upload.
    bool whole = false;
    for (int i = 0; i < 250 && !whole; ++i) {
        whole = ft::read_file(froot + "/killed") == part;
        if (!whole)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(whole) << ft::read_file(froot + "/killed").size();
    EXPECT_FALSE(temporary_on_server());
}

// While one file's close waits for a slow upload, a truncation of that
// path and lookups of other files go on: none waits for the upload while
// holding what the others need.
TEST_F(Ferryfs, SlowCloseStallsNoOtherLookup)
{
    const int slow = env.start_ftp("127.0.0.1", froot, {"--user", "user", PW, "elradfmw", "--rate", "1048576"});
    ASSERT_NE(slow, 0);
    // The socket buffers hold seconds of this link's bytes, during which
    // the upload sees none move: a stall time-out longer than that.
    bool unmounted = false;
    ASSERT_EQ(env.stop_ferryfs(unmounted), 0);
    ASSERT_TRUE(env.start_ferryfs("stall_timeout=30", log));
    ft::write_file(froot + "/other", "unrelated");
    const std::string data = ft::pattern_bytes(5u << 20, 13);
    const std::string name = mounted("slowly", std::string("user:") + PW + "@", slow);
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    int close_rc = -1;
    const auto started = std::chrono::steady_clock::now();
    std::thread closer([&] { close_rc = close(fd); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread truncater([&] { (void)truncate(name.c_str(), 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        struct stat st;
        EXPECT_EQ(stat(mounted("other").c_str(), &st), 0) << std::strerror(errno);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(took, 0.5) << "a lookup waited for another file's upload";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    closer.join();
    truncater.join();
    const double upload = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GT(upload, 2.0) << "the upload was not slow: the test shows nothing";
    EXPECT_EQ(close_rc, 0) << daemon_log();
    EXPECT_TRUE(ft::read_file(froot + "/slowly") == data);
}

// Two writers that open one path with O_TRUNC at the same moment both
// succeed, each with its whole file, and the server ends with one of them;
// a reader alongside sees no error.
TEST_F(Ferryfs, ConcurrentTruncatingOpensEachWriteTheirWholeFile)
{
    const std::string old_bytes = ft::pattern_bytes(1u << 20, 20);
    const std::string versions[] = {ft::pattern_bytes(1u << 20, 21), ft::pattern_bytes(1u << 20, 22)};
    const std::string name = mounted("both");
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ft::write_file(froot + "/both", old_bytes);
        std::atomic<int> ready{0};
        int rc[2] = {-1, -1};
        int read_err = -1;
        auto writer = [&](int i) {
            ++ready;
            while (ready.load() < 3) {
            }
            const int fd = open(name.c_str(), O_WRONLY | O_TRUNC);
            if (fd < 0) {
                rc[i] = errno;
                return;
            }
            rc[i] = write(fd, versions[i].data(), versions[i].size()) == ssize_t(versions[i].size()) ? 0 : errno;
            if (close(fd) != 0 && rc[i] == 0)
                rc[i] = errno;
        };
        std::thread a(writer, 0), b(writer, 1);
        std::thread reader([&] {
            ++ready;
            while (ready.load() < 3) {
            }
            FILE *fp = std::fopen(name.c_str(), "rb");
            if (fp == nullptr) {
                read_err = errno;
                return;
            }
            char buf[65536];
            while (std::fread(buf, 1, sizeof buf, fp) > 0) {
            }
            read_err = std::ferror(fp) ? EIO : 0;
            std::fclose(fp);
        });
        a.join();
        b.join();
        reader.join();
        EXPECT_EQ(rc[0], 0) << std::strerror(rc[0]);
        EXPECT_EQ(rc[1], 0) << std::strerror(rc[1]);
        EXPECT_EQ(read_err, 0) << std::strerror(read_err);
        const std::string got = ft::read_file(froot + "/both");
        EXPECT_TRUE(got == versions[0] || got == versions[1]) << got.size();
    }
    EXPECT_FALSE(temporary_on_server());
}

TEST_F(Ferryfs, FailedUploadLeavesTheServersOldFile)
{
    // A server whose disk fills up during the upload: it drops the data
    // connection and says why on the control connection afterwards.
    const std::string small = froot + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0777), 0);
    ASSERT_EQ(mount("ferryfs-small", small.c_str(), "tmpfs", 0, "size=1m"), 0);
    ft::write_file(small + "/keep", "old content");
    ft::write_file(dir / "big", ft::pattern_bytes(3u << 20));
    std::string err;
    EXPECT_EQ(copy(dir / "big", ftp("small/keep"), &err), ENOSPC) << err << daemon_log();
    EXPECT_EQ(ft::read_file(small + "/keep"), "old content");
    EXPECT_NE(daemon_log().find("upload: 426 No space left on device"), std::string::npos) << daemon_log();
    // and a server that refuses the rename into place
    ft::write_file(froot + "/kept", "old content");
    ft::write_file(dir / "new", "new content");
    EXPECT_NE(copy(dir / "new", ftp("kept", std::string("norename:") + PW + "@"), &err), 0) << err;
    EXPECT_EQ(ft::read_file(froot + "/kept"), "old content");
    EXPECT_NE(daemon_log().find("refused to rename"), std::string::npos) << daemon_log();
    // No partial upload stays behind in either directory.
    EXPECT_EQ(ft::run_shell("ls -a '" + froot + "' '" + small + "' | grep -q ferryfs"), 1);
    umount2(small.c_str(), MNT_DETACH);
}

// What a read through the mount shows follows the server: a file written
// through the mount and then changed on the server, grown or cut short,
// reads with the server's bytes, also while an older descriptor of it is
// still open; a failed upload leaves the old bytes to read.
TEST_F(Ferryfs, ReadsFollowTheServersFile)
{
    const std::string mnt = fsenv::MOUNT;
    const struct {
        const char *what;
        std::string root, path;
    } trees[] = {
        {"ftp", froot, mnt + "/ftp/user:" + PW + "@127.0.0.1:" + std::to_string(ftp_port) + "/"},
        {"tftp", troot, mnt + "/tftp/127.0.0.1:" + std::to_string(tftp_port) + "/"},
    };
    const std::string first = ft::pattern_bytes(100000, 1);
    const std::string versions[] = {ft::pattern_bytes(300000, 2), "short", ft::pattern_bytes(70000, 3)};
    for (const auto &t : trees) {
        for (bool hold : {false, true}) {
            SCOPED_TRACE(std::string(t.what) + (hold ? ", older descriptor open" : ""));
            const std::string name = hold ? "held" : "plain";
            ft::write_file(dir / "first", first);
            std::string err;
            ASSERT_EQ(copy(dir / "first", t.path + name, &err), 0) << err;
            ASSERT_TRUE(ft::read_file(t.path + name) == first);
            // The kernel keeps the file's node while a descriptor holds it.
            const int old_fd = hold ? open((t.path + name).c_str(), O_RDONLY) : -1;
            ASSERT_TRUE(!hold || old_fd >= 0) << std::strerror(errno);
            for (const std::string &v : versions) {
                SCOPED_TRACE(v.size());
                ft::write_file(t.root + "/" + name + ".new", v);
                ASSERT_EQ(rename((t.root + "/" + name + ".new").c_str(), (t.root + "/" + name).c_str()), 0);
                struct stat st = {};
                // TFTP cannot tell a size before reading; an older reader
                // keeps the size shown from shrinking under it.
                if (t.root == froot && !hold) {
                    ASSERT_EQ(stat((t.path + name).c_str(), &st), 0) << std::strerror(errno);
                    EXPECT_EQ(st.st_size, static_cast<off_t>(v.size()));
                }
                EXPECT_TRUE(ft::read_file(t.path + name) == v);
                ASSERT_EQ(copy(t.path + name, dir / "back", &err), 0) << err;
                EXPECT_TRUE(ft::read_file(dir / "back") == v);
            }
            if (old_fd >= 0)
                close(old_fd);
        }
    }
    // An upload that fails at the end (the server refuses the rename into
    // place) leaves the old file, and reading it shows the old size too.
    const std::string norename = mnt + "/ftp/norename:" + PW + "@127.0.0.1:" + std::to_string(ftp_port) + "/";
    ft::write_file(froot + "/stays", "old");
    ASSERT_TRUE(ft::read_file(norename + "stays") == "old");
    ft::write_file(dir / "longer", ft::pattern_bytes(50000, 4));
    std::string err;
    EXPECT_NE(copy(dir / "longer", norename + "stays", &err), 0) << err;
    EXPECT_EQ(ft::read_file(norename + "stays"), "old");
    struct stat st = {};
    ASSERT_EQ(stat((norename + "stays").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3);
}

TEST_F(Ferryfs, FerrycpCopiesBothWays)
{
    ft::write_file(froot + "/cp-src", "through ferrycp");
    const std::string cp = FERRYCP_PATH;
    EXPECT_EQ(ft::run_shell(cp + " -q '" + ftp("cp-src") + "' '" + dir / "cp-got" + "' 2>/dev/null"), 0);
    EXPECT_EQ(ft::read_file(dir / "cp-got"), "through ferrycp");
    EXPECT_EQ(ft::run_shell(cp + " -q '" + dir / "cp-got" + "' '" + tftp("cp-up") + "' 2>/dev/null"), 0);
    EXPECT_EQ(ft::read_file(troot + "/cp-up"), "through ferrycp");
    // A destination named by its path inside the mount (a file system that
    // cannot rename) is written through it, replacing the server's file.
    ft::write_file(froot + "/by-path", "old");
    const std::string mounted = std::string(fsenv::MOUNT) + "/ftp/user:" + PW + "@127.0.0.1:" +
                                std::to_string(ftp_port) + "/by-path";
    EXPECT_EQ(ft::run_shell(cp + " -f -q '" + dir / "cp-got" + "' '" + mounted + "' 2>/dev/null"), 0);
    EXPECT_EQ(ft::read_file(froot + "/by-path"), "through ferrycp");
    const std::string wrong = ftp("cp-src", std::string("user:") + WRONG_PW + "@");
    // The server's 530 reads as a refused login (exit status 5), not as a
    // local permission.
    EXPECT_EQ(ft::run_shell(cp + " -q '" + wrong + "' '" + dir / "x" + "' 2>'" + dir / "cp-err" + "'"), 5);
    const std::string err = ft::read_file(dir / "cp-err");
    EXPECT_NE(err.find(": login refused\n"), std::string::npos) << err;
    EXPECT_EQ(err.find(WRONG_PW), std::string::npos) << err;
}

// ferrycp signalled while it uploads a local file onto an existing server
// file through the mount: it ends at once with 128 + the signal and says the
// destination was kept, and the server holds its old file and no temporary.
TEST_F(Ferryfs, FerrycpSignalledMidUploadKeepsTheServersOldFile)
{
    const int slow = env.start_ftp("127.0.0.1", froot, {"--user", "user", PW, "elradfmw", "--rate", "1048576"});
    ASSERT_NE(slow, 0);
    const std::string local = dir / "big-upload";
    ft::write_file(local, ft::pattern_bytes(32u << 20, 16));
    const std::string url = "ftp://user@127.0.0.1:" + std::to_string(slow) + "/kept";
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        ft::write_file(froot + "/kept", "old content");
        const std::string err_path = dir / "cp-signal-err";
        const pid_t child = fork();
        if (child == 0) {
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int null = open("/dev/null", O_RDWR);
            if (err < 0 || null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(err, 2) < 0)
                _exit(127);
            // The password reaches it the way that shows in no command line.
            setenv("FERRYCP_PASSWORD", PW, 1);
            execl(FERRYCP_PATH, "ferrycp", "-f", local.c_str(), url.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_GT(child, 0);
        // Until the server receives the upload under the daemon's temporary name.
        EXPECT_TRUE(temporary_grows_past(256 << 10, 1000)) << "no upload seen: " << ft::read_file(err_path);
        ASSERT_EQ(kill(child, sig), 0);
        const auto t0 = std::chrono::steady_clock::now();
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (done == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        EXPECT_LT(took, 2.0) << "ferrycp went on after the signal";
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
        const std::vector<std::string> lines = ft::lines_of(ft::read_file(err_path));
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("the destination was kept"), std::string::npos) << lines.back();
        EXPECT_EQ(lines.back().find(PW), std::string::npos) << lines.back();
        // What the server holds once the daemon is done with the file.
        bool settled = false;
        for (int i = 0; i < 250 && !settled; ++i) {
            settled = !temporary_on_server();
            if (!settled)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(settled) << "a temporary name was left on the server";
        const std::string now = ft::read_file(froot + "/kept");
        EXPECT_TRUE(now == "old content") << "the server holds " << now.size() << " bytes";
    }
}

TEST_F(Ferryfs, TftpServerThatIgnoresTheBlockSizeOption)
{
    const std::string old_root = dir / "t512";
    ASSERT_EQ(mkdir(old_root.c_str(), 0777), 0);
    const std::string data = ft::pattern_bytes(100000, 3);
    ft::write_file(old_root + "/f", data);
    const int port = env.start_tftp(old_root, {"-r", "blksize"});
    ASSERT_NE(port, 0);
    const std::string url = "tftp://127.0.0.1:" + std::to_string(port) + "/";
    ASSERT_EQ(copy(url + "f", dir / "got"), 0);
    EXPECT_TRUE(ft::read_file(dir / "got") == data);
    ASSERT_EQ(copy(dir / "got", url + "g"), 0);
    EXPECT_TRUE(ft::read_file(old_root + "/g") == data);
}

// Names no composer writes are refused with an errno and leave the daemon
// running; the same path opened and closed by many threads at once too.
TEST_F(Ferryfs, BadNamesAndConcurrentOpensDoNotHurtTheDaemon)
{
    const std::string base = std::string(fsenv::MOUNT) + "/ftp/";
    const struct {
        std::string name;
        int err;
    } cases[] = {
        {"a@b@c/f", EINVAL},      {"h:99999/f", EINVAL},   {"%zz/f", EINVAL},
        {"u:@h/f", EINVAL},       {"h;/f", EINVAL},        {std::string(255, 'h') + "/f", EHOSTUNREACH},
    };
    for (const auto &c : cases) {
        struct stat st;
        errno = 0;
        EXPECT_NE(stat((base + c.name).c_str(), &st), 0) << c.name;
        if (c.err != EHOSTUNREACH) { // a long host name may also fail to resolve otherwise
            EXPECT_EQ(errno, c.err) << c.name;
        }
    }
    const int elsewhere = open((std::string(fsenv::MOUNT) + "/elsewhere").c_str(), O_RDONLY);
    EXPECT_LT(elsewhere, 0);
    if (elsewhere >= 0)
        close(elsewhere);
    // The top of the mount lists its two trees.
    ASSERT_EQ(ft::run_shell("ls -a " + std::string(fsenv::MOUNT) + " > '" + dir / "listed" + "'"), 0);
    EXPECT_EQ(ft::read_file(dir / "listed"), ".\n..\nftp\ntftp\n");
    for (int b = 1; b < 256; ++b) {
        if (b == '/')
            continue;
        const std::string name = base + std::string(1, static_cast<char>(b)) + "%" + std::string(1, static_cast<char>(b));
        struct stat st;
        (void)stat(name.c_str(), &st);
    }

    ft::write_file(froot + "/same", "same bytes");
    const std::string same = base + "user:" + PW + "@127.0.0.1:" + std::to_string(ftp_port) + "/same";
    std::atomic<int> wrong{0}, whole{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            for (int k = 0; k < 8; ++k) {
                FILE *fp = std::fopen(same.c_str(), i == 0 ? "wb" : "rb");
                if (fp == nullptr) {
                    ++wrong;
                    continue;
                }
                if (i == 0) {
                    std::fputs("same bytes", fp);
                } else {
                    char buf[32] = {};
                    // A reader that shares the file with the writer sees
                    // what it would see of a local file: the old bytes, or
                    // the writer's from its truncation on.
                    const std::string got(buf, std::fread(buf, 1, sizeof buf, fp));
                    if (got == "same bytes")
                        ++whole;
                    else if (!got.empty() || std::ferror(fp))
                        ++wrong;
                }
                if (std::fclose(fp) != 0)
                    ++wrong;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(whole.load(), 0);
    EXPECT_TRUE(fsenv::is_fuse_mount(fsenv::MOUNT));
    EXPECT_EQ(ft::read_file(froot + "/same"), "same bytes");
}

TEST_F(Ferryfs, PasswordsStayOutOfArgumentsEnvironmentAndFileNamesAndStopIsClean)
{
    ft::write_file(froot + "/held", ft::pattern_bytes(1 << 20));
    FILE *fp = std::fopen((std::string(fsenv::MOUNT) + "/ftp/user:" + PW + "@127.0.0.1:" + std::to_string(ftp_port) +
                           "/held")
                              .c_str(),
                          "rb");
    ASSERT_NE(fp, nullptr);
    const std::string proc = "/proc/" + std::to_string(env.ferryfs_pid());
    EXPECT_EQ(ft::read_file(proc + "/cmdline").find(PW), std::string::npos);
    EXPECT_EQ(ft::read_file(proc + "/environ").find(PW), std::string::npos);
    std::string links;
    if (DIR *d = opendir((proc + "/fd").c_str())) {
        while (dirent *e = readdir(d)) {
            char target[4096];
            const ssize_t n = readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target);
            if (n > 0)
                links.append(target, static_cast<size_t>(n)).push_back('\n');
        }
        closedir(d);
    }
    EXPECT_NE(links.find("/dev/fuse"), std::string::npos) << links;
    EXPECT_EQ(links.find(PW), std::string::npos) << links;
    std::fclose(fp);

    bool unmounted = false;
    EXPECT_EQ(env.stop_ferryfs(unmounted), 0);
    EXPECT_TRUE(unmounted);
    // and fusermount3 -u stops it as well
    ASSERT_TRUE(env.start_ferryfs("", dir / "second.log"));
    EXPECT_EQ(ft::run_shell(std::string("fusermount3 -u ") + fsenv::MOUNT), 0);
    EXPECT_EQ(env.stop_ferryfs(unmounted), 0);
    EXPECT_TRUE(unmounted);
}

// A stop while files are open, one being written and uploaded to a slow
// server, one being read: every transfer ends, the server keeps its old
// file and no temporary name of the daemon's.
TEST_F(Ferryfs, StopWithFilesOpenLeavesNoTemporaryOnTheServer)
{
    const int slow = env.start_ftp("127.0.0.1", froot, {"--user", "user", PW, "elradfmw", "--rate", "1048576"});
    ASSERT_NE(slow, 0);
    const std::string auth = std::string("user:") + PW + "@";
    ft::write_file(froot + "/being-read", ft::pattern_bytes(8u << 20, 14));
    ft::write_file(froot + "/being-written", "old content");
    const int rfd = open(mounted("being-read", auth, slow).c_str(), O_RDONLY);
    ASSERT_GE(rfd, 0) << std::strerror(errno);
    const int wfd = open(mounted("being-written", auth, slow).c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(wfd, 0) << std::strerror(errno);
    const std::string data = ft::pattern_bytes(8u << 20, 15);
    ASSERT_EQ(write(wfd, data.data(), data.size()), ssize_t(data.size()));
    ASSERT_TRUE(upload_under_way(wfd));
    const auto t0 = std::chrono::steady_clock::now();
    bool unmounted = false;
    EXPECT_EQ(env.stop_ferryfs(unmounted), 0);
    EXPECT_TRUE(unmounted);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
    close(wfd);
    close(rfd);
    EXPECT_EQ(ft::read_file(froot + "/being-written"), "old content");
    EXPECT_FALSE(temporary_on_server());
}

// No password stays in the daemon's memory once the files that named it
// are closed: the daemon asks the kernel to let their names go at the
// close, and wipes them when it does.
TEST_F(Ferryfs, NoPasswordInTheDaemonsMemoryAfterTheFilesAreClosed)
{
    if (access("/usr/bin/gcore", X_OK) != 0)
        GTEST_SKIP() << "needs gcore (Debian gdb)";
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow memory makes a core of many gigabytes, and its
    // allocator keeps freed blocks aside unwiped: what this asks of the
    // daemon is what the ordinary build does.
    GTEST_SKIP() << "a core of a daemon built with AddressSanitizer";
#endif
    const std::string secret = "Zq8SecretPw7";
    const int port = env.start_ftp("127.0.0.1", froot, {"--user", "keeper", secret, "elradfmw"});
    ASSERT_NE(port, 0);
    ft::write_file(froot + "/kept", ft::pattern_bytes(300000, 16));
    ft::write_file(dir / "up", ft::pattern_bytes(300000, 17));
    const std::string url = "ftp://keeper:" + secret + "@127.0.0.1:" + std::to_string(port) + "/";
    std::string err;
    ASSERT_EQ(copy(url + "kept", dir / "down", &err), 0) << err;
    ASSERT_EQ(copy(dir / "up", url + "sent", &err), 0) << err;
    EXPECT_TRUE(ft::read_file(dir / "down") == ft::read_file(froot + "/kept"));
    // The kernel's forgetting is sent after the close returns, and on a busy
    // machine some seconds after it: a core is taken again until one holds
    // no password, or the third still does.
    const std::string core = dir / "core";
    const std::string dumped = core + "." + std::to_string(env.ferryfs_pid());
    bool held = true;
    for (int attempt = 0; attempt < 3 && held; ++attempt) {
        std::this_thread::sleep_for(std::chrono::seconds(2 + 2 * attempt));
        ASSERT_EQ(ft::run_shell("gcore -o '" + core + "' " + std::to_string(env.ferryfs_pid()) + " >/dev/null 2>&1"),
                  0);
        ASSERT_TRUE(ft::file_exists(dumped));
        // grep: the core is large, and a failure message must not show it
        held = ft::run_shell("grep -c -a -F '" + secret + "' '" + dumped + "' >/dev/null") == 0;
        unlink(dumped.c_str());
    }
    EXPECT_FALSE(held) << "the password is in the daemon's memory";
}

// A stop that comes as soon as the mount is there, or while the daemon is
// already going after an unmount, is as clean as any other.
TEST_F(Ferryfs, StopRightAfterTheMountOrTheUnmountIsClean)
{
    bool unmounted = false;
    ASSERT_EQ(env.stop_ferryfs(unmounted), 0);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(env.start_ferryfs("", dir / "again.log"));
        if (i % 2 == 1)
            (void)ft::run_shell(std::string("fusermount3 -u ") + fsenv::MOUNT);
        EXPECT_EQ(env.stop_ferryfs(unmounted), 0);
        EXPECT_TRUE(unmounted);
    }
}

} // namespace
