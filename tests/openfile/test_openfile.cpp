// URL-addressed streams: local targets opened as typed with the overwrite
// confirmation, remote targets through a temporary copy for every mode, the
// write-back and its failures, and many threads at once.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ferry.h"
#include "openfile_test_util.h"
#include "pty_child.h"
#include "test_support.h"

namespace {

using oft::open_target;
using oft::slurp;

// ---- local targets ---------------------------------------------------------

class OpenfileLocal : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(cwd_), 0); }
    ft::TempDir dir_;
    char cwd_[4096];
};

TEST_F(OpenfileLocal, PathIsOpenedAsTypedWithTheCallersMode)
{
    // "a%41b" would decode to "aAb": the stream must be the file named as typed.
    ft::write_file("a%41b", "typed");
    ft::write_file("aAb", "decoded");
    ASSERT_EQ(mkdir("sub", 0755), 0);
    ft::write_file("sub/rel", "relative");

    openfile_t obj;
    ASSERT_EQ(open_target(&obj, "a%41b", "r"), 0);
    EXPECT_EQ(slurp(obj.fp), "typed");
    EXPECT_EQ(obj.is_remote, 0);
    EXPECT_EQ(closefile(&obj), 0);
    EXPECT_EQ(obj.fp, nullptr);

    ASSERT_EQ(open_target(&obj, "sub/rel", "a"), 0);
    fputs("+more", obj.fp);
    EXPECT_EQ(closefile(&obj), 0);
    EXPECT_EQ(ft::read_file("sub/rel"), "relative+more");
}

// A name of a descriptor of the process is the caller's stream: writing
// through it continues where the descriptor stands; the file behind it is
// never truncated or replaced.
TEST_F(OpenfileLocal, DescriptorNameIsWrittenWhereTheDescriptorStands)
{
    for (const char *mode : {"w", "a", "w+"}) {
        SCOPED_TRACE(mode);
        ft::write_file("log", "precious line\n");
        FILE *caller = fopen("log", "a");
        ASSERT_NE(caller, nullptr);
        struct stat before;
        ASSERT_EQ(stat("log", &before), 0);
        std::string name = "/proc/self/fd/" + std::to_string(fileno(caller));
        openfile_t obj;
        ASSERT_EQ(open_target(&obj, name.c_str(), mode), 0);
        fputs("more\n", obj.fp);
        EXPECT_EQ(closefile(&obj), 0);
        fputs("caller's\n", caller);
        ASSERT_EQ(fclose(caller), 0);
        struct stat after;
        ASSERT_EQ(stat("log", &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(ft::read_file("log"), "precious line\nmore\ncaller's\n");
    }
}

TEST_F(OpenfileLocal, MissingDirectoryFailsWithTheOpenReport)
{
    ft::FdCapture err(2);
    int fds = ft::count_open_fds();
    openfile_t obj;
    EXPECT_EQ(open_target(&obj, "no/such/file", "w"), ENOENT);
    EXPECT_EQ(ft::count_open_fds(), fds);
    std::string out = err.stop();
    EXPECT_NE(out.find("fopen(no/such/file, w) (openfile@"), std::string::npos) << out;
    EXPECT_NE(out.find("failed: No such file or directory"), std::string::npos) << out;
}

TEST_F(OpenfileLocal, NoQuestionUnlessTheFlagAndAWritingModeMeetAnExistingFile)
{
    // Standard input at end of file: a question would be answered "no" (EINTR).
    ft::write_file("exists", "keep");
    struct row {
        const char *path, *mode;
        int flags;
    } rows[] = {{"exists", "r", FERRY_FLAG_CONFIRM_OVERWRITE}, {"exists", "w", 0},
                {"missing", "w", FERRY_FLAG_CONFIRM_OVERWRITE}};
    for (const row &r : rows) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            freopen("/dev/null", "r", stdin);
            openfile_t obj;
            int rc = open_target(&obj, r.path, r.mode, r.flags);
            if (rc == 0)
                closefile(&obj);
            _exit(rc);
        }
        int st;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << r.path << " " << r.mode << " " << r.flags;
    }
}

TEST_F(OpenfileLocal, DirectoriesAndSymbolicLinksAreRefusedWithTheFlag)
{
    ft::write_file("real", "data");
    ASSERT_EQ(symlink("real", "link"), 0);
    ASSERT_EQ(mkdir("dir", 0755), 0);
    for (const char *path : {"dir", "link"}) {
        for (const char *mode : {"w", "a"}) {
            openfile_t obj;
            ft::FdCapture err(2);
            EXPECT_EQ(open_target(&obj, path, mode, FERRY_FLAG_CONFIRM_OVERWRITE), EINVAL) << path << mode;
            EXPECT_EQ(err.stop(), "") << "refused without a message";
        }
    }
    EXPECT_EQ(ft::read_file("real"), "data");
}

// Runs openfile with the confirmation flag in a child on a pseudo-terminal,
// answers the question, and returns the child's result.
int confirm_on_pty(const std::string &path, const char *answer, std::string *screen)
{
    ft::PtyChild child([&path] {
        openfile_t obj;
        int rc = open_target(&obj, path, "w", FERRY_FLAG_CONFIRM_OVERWRITE);
        if (rc == 0) {
            fputs("new", obj.fp);
            rc = closefile(&obj);
        }
        return rc;
    });
    if (child.expect("[yes/no]", 10000))
        child.send(std::string(answer) + "\r");
    int st = child.wait();
    *screen = child.output();
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(OpenfileLocal, OverwriteIsConfirmedAtTheTerminal)
{
    std::string path = dir_ / "config";
    ft::write_file(path, "original bytes");
    std::string screen;
    EXPECT_EQ(confirm_on_pty(path, "no", &screen), EINTR);
    EXPECT_NE(screen.find("The destination file already exists. Do you want to overwrite"), std::string::npos)
        << screen;
    EXPECT_EQ(ft::read_file(path), "original bytes");

    EXPECT_EQ(confirm_on_pty(path, "yes", &screen), 0) << screen;
    EXPECT_EQ(ft::read_file(path), "new");
}

TEST(OpenfileLocalClose, ALostWriteIsNotASuccess)
{
    // The bytes sit in the stream's buffer until the close, which fails.
    openfile_t obj;
    ASSERT_EQ(open_target(&obj, "/dev/full", "w"), 0);
    fputs("does not fit", obj.fp);
    ft::FdCapture err(2);
    EXPECT_EQ(closefile(&obj), ENOSPC);
    EXPECT_NE(err.stop().find("failed to close file: No space left on device"), std::string::npos);
    EXPECT_EQ(obj.fp, nullptr);
}

TEST(OpenfileWithFp, ClosesTheStreamOnlyWhenAskedTo)
{
    ft::TempDir dir;
    for (int owned : {0, 1}) {
        FILE *fp = fopen((dir / "f").c_str(), "w");
        ASSERT_NE(fp, nullptr);
        int fd = fileno(fp);
        openfile_t obj;
        openfile_init_with_fp(&obj, fp, owned);
        EXPECT_EQ(obj.fp, fp);
        EXPECT_EQ(closefile(&obj), 0);
        EXPECT_EQ(obj.fp, nullptr);
        bool open_still = fcntl(fd, F_GETFD) != -1;
        EXPECT_EQ(open_still, owned == 0);
        if (open_still)
            fclose(fp);
    }
}

// A remote target that names no file, or whose path holds a dot segment, is
// refused at the open in every mode, before a temporary file exists: a
// stream written for a target that can never take it would lose its bytes
// at the close.
TEST(OpenfileRemoteCheck, PathsThatNameNoOneFileAreRefusedAtTheOpen)
{
    for (const char *url : {"ftp://host/a/../f", "ftp://host/%2e%2e", "tftp://host/./f", "ftp://host",
                            "scp://u:hunter2@host/", "http://host/x/../y"}) {
        for (const char *mode : {"r", "w", "a", "rw"}) {
            SCOPED_TRACE(std::string(url) + " " + mode);
            openfile_t obj;
            ft::FdCapture err(2);
            const int fds = ft::count_open_fds();
            const int rc = open_target(&obj, url, mode);
            const int fds_after = ft::count_open_fds();
            if (rc == 0)
                closefile(&obj);
            std::string out = err.stop();
            EXPECT_EQ(rc, EINVAL);
            EXPECT_EQ(obj.fp, nullptr);
            EXPECT_EQ(fds_after, fds);
            EXPECT_NE(out.find("(ferry_check_remote_url@"), std::string::npos) << out;
            EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
        }
    }
}

// ---- remote targets, through the FTP mount ------------------------------------

// A private mount namespace for this test process with a tmpfs on /mnt, so
// that /mnt/fuse/ftp/ exists only here; the machine's /mnt is not touched.
class OpenfileRemote : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a private mount namespace (unshare)";
        static bool entered = false;
        if (!entered) {
            ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
            ASSERT_EQ(mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
            entered = true;
        }
        ASSERT_EQ(mount("ferrytest", "/mnt", "tmpfs", 0, "size=64m"), 0) << std::strerror(errno);
        ASSERT_EQ(ft::run_shell("mkdir -p /mnt/fuse/ftp/host /mnt/fuse/tftp/host"), 0);
    }
    void TearDown() override
    {
        if (geteuid() == 0)
            umount2("/mnt", MNT_DETACH);
    }
    static std::string remote(const std::string &name) { return "/mnt/fuse/ftp/host/" + name; }
};

TEST_F(OpenfileRemote, EveryModeRow)
{
    const std::string original = ft::pattern_bytes(20000, 3);
    struct row {
        const char *mode;
        bool exists;         // remote file present before
        std::string before;  // what the stream holds at open
        long pos;            // stream position at open
        const char *write;   // what the caller writes
        std::string after;   // remote content after closefile
    } rows[] = {
        {"r", true, original, 0, nullptr, original},
        {"r+", true, original, 0, "junk", "junk" + original.substr(4)}, // read and update: goes back like "rw"
        {"w", true, "", 0, "fresh", "fresh"},
        {"rw", true, original, 0, nullptr, original},
        {"a", true, original, static_cast<long>(original.size()), "tail", original + "tail"},
        {"a", false, "", 0, "created", "created"},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(std::string("mode ") + r.mode + (r.exists ? " existing" : " missing"));
        std::string name = "f" + std::to_string(n++);
        if (r.exists)
            ft::write_file(remote(name), original);
        int fds = ft::count_open_fds();
        openfile_t obj;
        ASSERT_EQ(open_target(&obj, "ftp://host/" + name, r.mode), 0);
        EXPECT_EQ(obj.is_remote, 1);
        EXPECT_EQ(ftell(obj.fp), r.pos);
        if (r.pos == 0) {
            EXPECT_EQ(slurp(obj.fp), r.before);
            rewind(obj.fp);
        }
        if (r.write != nullptr)
            fputs(r.write, obj.fp);
        EXPECT_EQ(closefile(&obj), 0);
        EXPECT_EQ(obj.fp, nullptr);
        EXPECT_EQ(ft::count_open_fds(), fds) << "the temporary file is closed (and so gone)";
        EXPECT_EQ(ft::read_file(remote(name)), r.after);
    }
}

TEST_F(OpenfileRemote, ReadAndWriteWritesBackWhatTheCallerChanged)
{
    ft::write_file(remote("rw"), "0123456789");
    openfile_t obj;
    ASSERT_EQ(open_target(&obj, "ftp://host/rw", "rw"), 0);
    EXPECT_EQ(slurp(obj.fp), "0123456789");
    fputs("AB", obj.fp);
    EXPECT_EQ(closefile(&obj), 0);
    EXPECT_EQ(ft::read_file(remote("rw")), "0123456789AB");
}

TEST_F(OpenfileRemote, FailedCopyInLeavesNothingOpen)
{
    ft::FdCapture err(2);
    int fds = ft::count_open_fds();
    openfile_t obj;
    EXPECT_EQ(open_target(&obj, "ftp://host/missing", "r"), ENOENT);
    EXPECT_EQ(ft::count_open_fds(), fds);
    std::string out = err.stop();
    EXPECT_NE(out.find("(openfile@"), std::string::npos);
    EXPECT_NE(out.find("failed to copy url to local temp: No such file or directory"), std::string::npos) << out;
    EXPECT_EQ(obj.fp, nullptr);
}

TEST_F(OpenfileRemote, FailedWriteBackIsReturned)
{
    // No directory for the host: the mounted file cannot be created.
    ft::FdCapture err(2);
    int fds = ft::count_open_fds();
    openfile_t obj;
    ASSERT_EQ(open_target(&obj, "ftp://user:hunter2@nohost/f", "w"), 0);
    fputs("lost?", obj.fp);
    EXPECT_EQ(closefile(&obj), ENOENT);
    EXPECT_EQ(ft::count_open_fds(), fds);
    std::string out = err.stop();
    EXPECT_NE(out.find("fopen(/mnt/fuse/ftp/user:*@nohost/f, wb)"), std::string::npos) << out;
    EXPECT_NE(out.find("failed to copy local<->remote: No such file or directory"), std::string::npos) << out;
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << "no password in a report";
}

TEST_F(OpenfileRemote, VrfFromTheCommandLine)
{
    ASSERT_EQ(ft::run_shell("mkdir -p '/mnt/fuse/ftp/host;mgmt'"), 0);
    openfile_t obj;
    ASSERT_EQ(open_target(&obj, "ftp://host/v", "w", 0, "mgmt"), 0);
    fputs("via mgmt", obj.fp);
    EXPECT_EQ(closefile(&obj), 0);
    EXPECT_EQ(ft::read_file("/mnt/fuse/ftp/host;mgmt/v"), "via mgmt");

    // A URL's own non-default VRF must agree with the command line's.
    ft::FdCapture err(2);
    EXPECT_EQ(open_target(&obj, "ftp://host;blue/v", "w", 0, "mgmt"), EINVAL);
    std::string out = err.stop();
    EXPECT_NE(out.find("vrf in url (blue) is not default and does not match non-default vrf in cli (mgmt)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("failed to set vrfname: mgmt: err=Invalid argument"), std::string::npos) << out;
    // "default" in the URL gives way to the command line's VRF.
    ASSERT_EQ(open_target(&obj, "ftp://host;default/v", "r", 0, "mgmt"), 0);
    EXPECT_EQ(slurp(obj.fp), "via mgmt");
    EXPECT_EQ(closefile(&obj), 0);
}

TEST_F(OpenfileRemote, ManyThreadsOpenAndCloseWithoutMixingFiles)
{
    ft::TempDir local;
    constexpr int kThreads = 8, kRounds = 15;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                std::string body = "thread " + std::to_string(t) + " round " + std::to_string(i);
                std::string url = "ftp://host/t" + std::to_string(t);
                std::string path = local / ("l" + std::to_string(t));
                for (const std::string &target : {url, path}) {
                    openfile_t obj;
                    if (open_target(&obj, target, "w") != 0) {
                        ++failures[t];
                        continue;
                    }
                    fputs(body.c_str(), obj.fp);
                    if (closefile(&obj) != 0)
                        ++failures[t];
                    if (open_target(&obj, target, "r") != 0) {
                        ++failures[t];
                        continue;
                    }
                    if (slurp(obj.fp) != body)
                        ++failures[t];
                    closefile(&obj);
                }
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST_F(OpenfileRemote, AppendFailsOnAnyFetchFailureButAMissingFile)
{
    // A directory reads as an error, not as a missing file: appending must
    // not go on and replace it with the appended bytes alone.
    ASSERT_EQ(mkdir(remote("adir").c_str(), 0755), 0);
    ft::write_file(remote("adir/keep"), "kept");
    openfile_t obj;
    {
        ft::FdCapture err(2);
        EXPECT_EQ(open_target(&obj, "ftp://host/adir", "a"), EISDIR);
    }
    EXPECT_EQ(obj.fp, nullptr);
    EXPECT_EQ(ft::read_file(remote("adir/keep")), "kept");
}

TEST_F(OpenfileRemote, UnwritableTemporaryFileWritesNothingBack)
{
    // The temporary file may hold 8 KiB only: what the caller wrote cannot be
    // flushed whole at closefile, and a partial file never replaces a whole one.
    const std::string original = ft::pattern_bytes(20000, 9);
    ft::write_file(remote("whole"), original);
    openfile_t obj;
    ASSERT_EQ(open_target(&obj, "ftp://host/whole", "w"), 0);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore = {}, old_action;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old_action);
    struct rlimit small = saved;
    small.rlim_cur = 8192;
    setrlimit(RLIMIT_FSIZE, &small);
    const std::string bytes = ft::pattern_bytes(20000, 10);
    fwrite(bytes.data(), 1, bytes.size(), obj.fp);
    int rc;
    std::string out;
    {
        ft::FdCapture err(2);
        rc = closefile(&obj);
        out = err.stop();
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old_action, nullptr);
    // The stream's own error (the limit) or, when stdio has already dropped
    // the bytes it could not write, a plain I/O error.
    EXPECT_TRUE(rc == EFBIG || rc == EIO) << rc << out;
    EXPECT_NE(out.find("nothing written back"), std::string::npos) << out;
    EXPECT_EQ(ft::read_file(remote("whole")), original);
}

TEST_F(OpenfileRemote, NullArgumentsAndASecondCloseAreRefused)
{
    openfile_t obj;
    std::string path = "ftp://host/n", mode = "w";
    {
        ft::FdCapture err(2);
        EXPECT_EQ(openfile(nullptr, path.data(), nullptr, mode.data(), 0), EINVAL);
        EXPECT_EQ(openfile(&obj, nullptr, nullptr, mode.data(), 0), EINVAL);
        EXPECT_EQ(openfile(&obj, path.data(), nullptr, nullptr, 0), EINVAL);
        EXPECT_EQ(closefile(nullptr), EINVAL);
    }
    ASSERT_EQ(openfile(&obj, path.data(), nullptr, mode.data(), 0), 0);
    fputs("once", obj.fp);
    EXPECT_EQ(closefile(&obj), 0);
    EXPECT_EQ(closefile(&obj), EINVAL);
    EXPECT_EQ(ft::read_file(remote("n")), "once");
}

} // namespace
