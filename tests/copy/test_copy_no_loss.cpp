// A failed copy never destroys data: every failure producible here, local,
// through the mounted FTP/TFTP file systems and over HTTP(S), tried onto
// every kind of local destination, must leave the destination exactly as it
// was and nothing new in its directory. And the copies that succeed replace
// a destination the way a person expects (bytes, mode, owner, links).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "copy_test_util.h"
#include "dest_state.h"
#include "ferry.h"
#include "http_env.h"
#include "test_support.h"

namespace
{

std::string join(const std::vector<std::string> &names)
{
    std::string s;
    for (const auto &n : names)
        s += n + " ";
    return s;
}

// Copies src onto a fresh destination of the kind in dir; "" when the copy
// failed and left the destination and dir exactly as they were.
std::string fails_and_keeps(const std::string &src, const std::string &dir, ct::dest_kind kind)
{
    std::string path = ct::make_dest(dir, "dest", kind);
    if (path.empty())
        return ""; // this kind cannot be made here (a device node needs root)
    const std::string before = ct::dest_state(path);
    const std::vector<std::string> names = ct::dir_names(dir);
    int rc;
    {
        ct::endpoint s(src);
        ct::endpoint d(path);
        if (s.rc != 0 || d.rc != 0)
            return "endpoint refused: " + std::to_string(s.rc) + "/" + std::to_string(d.rc);
        ft::FdCapture out(1);
        ft::FdCapture err(2);
        rc = ferry(s.file, d.file);
    }
    std::string problem;
    if (rc == 0)
        problem = "the copy succeeded; ";
    if (ct::dest_state(path) != before)
        problem += "destination was " + before + ", is " + ct::dest_state(path) + "; ";
    if (ct::dir_names(dir) != names)
        problem += "directory held " + join(names) + ", holds " + join(ct::dir_names(dir));
    for (const char *suffix : {"", ".target", ".other"})
        unlink((path + suffix).c_str());
    return problem;
}

// Every source of the table onto every kind of destination; "" when all held.
// all_kinds false leaves out the kinds a full file system does not fail
// cleanly: a device or FIFO takes any amount of data, and a dangling link's
// new file comes to be before the room is found missing (checked apart).
std::string every_failure_keeps(const std::vector<std::pair<std::string, std::string>> &sources, const std::string &dir,
                                bool all_kinds = true)
{
    std::string problems;
    for (const auto &[what, src] : sources)
        for (ct::dest_kind kind : ct::ALL_DEST_KINDS) {
            if (!all_kinds &&
                (kind == ct::dest_kind::device || kind == ct::dest_kind::fifo || kind == ct::dest_kind::dangling))
                continue;
            std::string p = fails_and_keeps(src, dir, kind);
            if (!p.empty())
                problems += "\n" + what + " onto " + ct::kind_name(kind) + ": " + p;
        }
    return problems;
}

TEST(NoLoss, LocalAndMountedFailuresKeepTheDestination)
{
    CT_RUN_IN_CHILD(true, [] {
        ft::TempDir work;
        std::string src_dir = work / "a_directory";
        mkdir(src_dir.c_str(), 0755);
        ft::run_shell("mkdir -p /mnt/fuse/ftp/host /mnt/fuse/tftp/host");
        std::string problems = every_failure_keeps({{"directory as source", src_dir},
                                                    {"FTP file missing", "ftp://host/missing.txt"},
                                                    {"TFTP file missing", "tftp://host/missing.txt"},
                                                    {"FTP host missing", "ftp://user:pw@nohost/x"}},
                                                   work.path());

        // A file system that fills up in the middle of the copy.
        std::string small = work / "small";
        mkdir(small.c_str(), 0755);
        std::string m = ct::mount_tmpfs(small, "size=256k");
        if (!m.empty())
            return m;
        std::string big = work / "big";
        ft::write_file(big, ft::pattern_bytes(1 << 20));
        problems += every_failure_keeps({{"full file system", big}}, small, false);
        // A dangling link's new file is created before the room for it is
        // known to be missing: it is left empty, never half written.
        const std::string dangling = ct::make_dest(small, "dangling", ct::dest_kind::dangling);
        ct::endpoint s(big), d(dangling);
        int rc;
        {
            ft::FdCapture err(2);
            rc = ferry(s.file, d.file);
        }
        if (rc != ENOSPC || ft::read_file(dangling + ".target") != "")
            problems += "\nfull file system onto a dangling link: result " + std::to_string(rc) + ", " +
                        std::to_string(ft::read_file(dangling + ".target").size()) + " bytes written";
        umount2(small.c_str(), MNT_DETACH);
        return problems;
    });
}

// What a destination of the kind is after a successful copy of data.
TEST(NoLoss, SuccessfulCopiesReplaceAsExpected)
{
    ft::TempDir dir;
    const std::string data = ft::pattern_bytes(100000, 7);
    std::string src = dir / "src";
    ft::write_file(src, data);
    auto copy = [](const std::string &from, const std::string &to) {
        ct::endpoint s(from);
        ct::endpoint d(to);
        ft::FdCapture err(2);
        return s.rc != 0 || d.rc != 0 ? -1 : ferry(s.file, d.file);
    };

    // A symbolic link stays a link; the file it names gets the bytes and keeps its mode.
    std::string sym = ct::make_dest(dir.path(), "link", ct::dest_kind::link);
    ASSERT_EQ(copy(src, sym), 0);
    struct stat st;
    ASSERT_EQ(lstat(sym.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ft::read_file(sym + ".target"), data);
    ASSERT_EQ(stat(sym.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);

    // A file with two names is written in place: both names see the new bytes.
    std::string first = dir / "first", second = dir / "second";
    ft::write_file(first, "old");
    ASSERT_EQ(link(first.c_str(), second.c_str()), 0);
    ASSERT_EQ(copy(src, second), 0);
    EXPECT_EQ(ft::read_file(first), data);
    EXPECT_EQ(ft::read_file(second), data);

    // A FIFO is opened once the content is in hand, and its reader gets it all.
    const std::string fifo = ct::make_dest(dir.path(), "fifo", ct::dest_kind::fifo);
    std::string read_back;
    std::thread reader([&] { read_back = ft::read_file(fifo); });
    EXPECT_EQ(copy(src, fifo), 0);
    reader.join();
    EXPECT_EQ(read_back, data);

    // A dangling link is written through: the file it names comes to be.
    const std::string dangling = ct::make_dest(dir.path(), "dangling", ct::dest_kind::dangling);
    ASSERT_EQ(copy(src, dangling), 0);
    EXPECT_EQ(ft::read_file(dangling + ".target"), data);

    // A device is written in place and stays what it is.
    ASSERT_EQ(copy(src, "/dev/null"), 0);
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    EXPECT_EQ(ct::dir_names(dir.path()), (std::vector<std::string>{"dangling", "dangling.target", "fifo", "first",
                                                                   "link", "link.target", "second", "src"}))
        << "no temporary file is left behind";
}

TEST(NoLoss, ModesNeverOpenAPrivateFile)
{
    ft::TempDir dir;
    mode_t mask = umask(022);
    struct row {
        const char *name;
        mode_t src_mode;
        int dest_mode; // -1: no destination yet
        mode_t want;
    } rows[] = {
        {"new from a private file", 0600, -1, 0600},
        {"new from an executable", 0755, -1, 0755},
        {"new from a file open to all, less the umask", 0666, -1, 0644},
        {"replaced keeps its mode", 0644, 0640, 0640},
        {"replaced narrows to a private source", 0600, 0644, 0600},
        {"replaced keeps its own narrower mode", 0666, 0600, 0600},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string src = dir / "src", dest = dir / "dest";
        ft::write_file(src, "payload");
        chmod(src.c_str(), r.src_mode);
        unlink(dest.c_str());
        if (r.dest_mode >= 0) {
            ft::write_file(dest, "old");
            chmod(dest.c_str(), static_cast<mode_t>(r.dest_mode));
        }
        ct::endpoint s(src);
        ct::endpoint d(dest);
        ASSERT_EQ(ferry(s.file, d.file), 0);
        struct stat st;
        ASSERT_EQ(stat(dest.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, r.want);
        EXPECT_EQ(ft::read_file(dest), "payload");
    }
    umask(mask);
}

// A copier that may replace another's file (a directory open to all) but
// not give the copy that file's owner keeps no set-user-ID bit of that
// owner, nor the set-group-ID bit where it could not keep the group either.
TEST(NoLoss, ReplacedFileKeepsNoSetIdBitsOfAnOwnerItLost)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to copy as another user";
    ft::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string src = dir / "src", dest = dir / "dest";
    ft::write_file(src, "payload");
    ASSERT_EQ(chown(src.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(src.c_str(), 0755), 0);
    const struct {
        const char *what;
        gid_t group; // of the replaced file; 65534 is the copier's own
        mode_t want;
    } rows[] = {
        {"group not the copier's", 0, 0755},
        {"group the copier's", 65534, 02755},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        ft::write_file(dest, "old");
        ASSERT_EQ(chown(dest.c_str(), 0, r.group), 0);
        ASSERT_EQ(chmod(dest.c_str(), 06755), 0);
        CT_RUN_IN_CHILD(false, [&]() -> std::string {
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                return std::string("cannot become the user nobody: ") + std::strerror(errno);
            ct::endpoint s(src);
            ct::endpoint d(dest);
            return ferry(s.file, d.file) == 0 ? "" : "the copy failed";
        });
        struct stat st;
        ASSERT_EQ(stat(dest.c_str(), &st), 0);
        EXPECT_EQ(ft::read_file(dest), "payload");
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_mode & 07777, r.want);
    }
}

TEST(NoLoss, MountedFileOntoItselfIsRefused)
{
    CT_RUN_IN_CHILD(true, [] {
        ft::run_shell("mkdir -p /mnt/fuse/ftp/srv");
        const std::string mounted = "/mnt/fuse/ftp/srv/a.txt";
        ft::write_file(mounted, "the only copy");
        std::string problems;
        for (bool download : {true, false}) {
            ct::endpoint url("ftp://srv/a.txt");
            ct::endpoint local(mounted);
            int rc;
            {
                ft::FdCapture err(2);
                rc = download ? ferry(url.file, local.file) : ferry(local.file, url.file);
            }
            if (rc != EINVAL)
                problems += std::string(download ? "download" : "upload") + " returned " + std::to_string(rc) + "; ";
            if (ft::read_file(mounted) != "the only copy")
                problems += "the file changed; ";
        }
        // A new file from a remote source gets the default mode.
        umask(027);
        ct::endpoint url("ftp://srv/a.txt");
        ct::endpoint local("/mnt/fuse/fresh");
        if (ferry(url.file, local.file) != 0)
            return problems + "download failed";
        struct stat st;
        if (stat("/mnt/fuse/fresh", &st) != 0 || (st.st_mode & 07777) != 0640)
            problems += "a new file from a remote source is not 0666 less the umask";
        return problems;
    });
}

TEST(NoLoss, HttpFailuresKeepTheDestination)
{
    CT_RUN_IN_CHILD(true, [] {
        ft::TempDir work;
        // Unknown hosts are looked up in /etc/hosts only, never sent off the machine.
        mkdir((work / "lookup").c_str(), 0755);
        if (!ht::isolate_name_lookup(work / "lookup"))
            return std::string("cannot isolate name lookup");
        setenv("HTTPC_STALL_TIMEOUT_MS", "1000", 1);
        unsetenv("HTTPC_CA_FILE"); // the test CA is unknown to the client: a bad certificate
        std::string root = work / "root";
        ft::run_shell("mkdir -p " + root + " && echo served > " + root + "/ok.txt");
        ht::server plain;
        ht::server tls;
        ht::test_ca ca;
        mkdir((work / "ca").c_str(), 0700);
        if (!plain.start(root) || !ca.make(work / "ca") || !tls.start(root, &ca))
            return std::string("cannot start the test servers");
        std::string dest_dir = work / "dest";
        mkdir(dest_dir.c_str(), 0755);
        std::string problems = every_failure_keeps(
            {
                {"404", plain.url("files/missing.txt")},
                {"500", plain.url("status/500")},
                {"refused", "http://127.0.0.1:" + std::to_string(ht::unused_port()) + "/x"},
                {"unknown host", "http://no-such-host.invalid/x"},
                {"bad certificate", tls.url("files/ok.txt")},
                {"stall", plain.url("stall")},
                {"short body", plain.url("short")},
            },
            dest_dir);

        // A destination path longer than any of the client's records still
        // works: the client writes the temporary file through its descriptor.
        std::string deep = dest_dir;
        while (deep.size() < 320)
            deep += "/" + std::string(40, 'd');
        ft::run_shell("mkdir -p " + deep);
        std::string long_dest = deep + "/" + std::string(60, 'f');
        ft::write_file(long_dest, "old");
        ct::endpoint s(plain.url("files/ok.txt"));
        ct::endpoint d(long_dest);
        int rc;
        {
            ft::FdCapture out(1);
            rc = ferry(s.file, d.file);
        }
        if (rc != 0 || ft::read_file(long_dest) != "served\n")
            problems += "\ndownload to a long path: rc " + std::to_string(rc);
        if (ct::dir_names(deep).size() != 1)
            problems += "\ndownload to a long path left a file behind";
        return problems;
    });
}

TEST(NoLoss, TemporaryFileIsNeverReachedThroughAPlantedName)
{
    CT_RUN_IN_CHILD(true, [] {
        // A /tmp of this test's own: the temporary file's inode numbers
        // there are easy to foresee, and links are planted at every name
        // the descriptor could resolve to.
        if (!ht::isolate_tmp_and_name_lookup())
            return std::string("cannot make a private /tmp");
        ft::TempDir work;
        std::string victim = work / "victim";
        ft::write_file(victim, "victim's bytes");
        std::string root = work / "root";
        ft::run_shell("mkdir -p " + root + " && echo served > " + root + "/ok.txt");
        ht::server srv;
        if (!srv.start(root))
            return std::string("cannot start the test server");
        ft::write_file("/tmp/probe", "");
        struct stat st;
        stat("/tmp/probe", &st);
        unlink("/tmp/probe");
        // Each planted link takes an inode number itself: the names cover
        // the numbers that come after the links.
        constexpr ino_t LINKS = 256;
        for (ino_t i = st.st_ino + LINKS + 1; i <= st.st_ino + 2 * LINKS; ++i)
            symlink(victim.c_str(), ("/tmp/#" + std::to_string(i) + " (deleted)").c_str());

        std::string problems;
        std::string url = srv.url("files/ok.txt");
        openfile_t obj;
        {
            ft::FdCapture out(1);
            if (openfile(&obj, url.data(), nullptr, const_cast<char *>("r"), 0) != 0) {
                std::string seen;
                for (const auto &r : srv.requests())
                    seen += r.method + " " + r.path + "; ";
                return "openfile failed; the server saw " + seen + " root " + root;
            }
        }
        char buf[64] = {};
        size_t n = fread(buf, 1, sizeof buf - 1, obj.fp);
        if (std::string(buf, n) != "served\n")
            problems += "the stream holds '" + std::string(buf, n) + "'; ";
        closefile(&obj);
        if (ft::read_file(victim) != "victim's bytes")
            problems += "the download landed in the planted link's target";
        return problems;
    });
}

// Writes data into the FIFO at path from a thread of its own.
std::thread feed(const std::string &path, std::string data)
{
    return std::thread([path, data] {
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        for (size_t at = 0; at < data.size();) {
            ssize_t n = write(fd, data.data() + at, data.size() - at);
            if (n <= 0)
                break;
            at += static_cast<size_t>(n);
        }
        close(fd);
    });
}

// Sources that cannot seek (a FIFO, standard input that is a pipe) onto a
// file with two names: read whole, then written in place.
TEST(NoLoss, UnseekableSourcesOntoAHardLinkedFile)
{
    CT_RUN_IN_CHILD(false, []() -> std::string {
        signal(SIGPIPE, SIG_IGN); // a copier that gives up early ends no writer
        ft::TempDir dir;
        const std::string dest = ct::make_dest(dir.path(), "dest", ct::dest_kind::hardlinked);
        const std::string fifo = dir / "fifo";
        if (dest.empty() || mkfifo(fifo.c_str(), 0600) != 0)
            return "cannot lay the files";
        std::string problems;
        const std::string data = ft::pattern_bytes(300000, 5);
        std::thread writer = feed(fifo, data);
        int rc;
        {
            ct::endpoint s(fifo), d(dest);
            ft::FdCapture err(2);
            rc = ferry(s.file, d.file);
        }
        writer.join();
        if (rc != 0 || ft::read_file(dest) != data || ft::read_file(dest + ".other") != data)
            problems +=
                "FIFO: result " + std::to_string(rc) + ", " + std::to_string(ft::read_file(dest).size()) + " bytes; ";

        int p[2];
        if (pipe(p) != 0 || dup2(p[0], 0) < 0)
            return problems + "no pipe for standard input";
        close(p[0]);
        const std::string more = ft::pattern_bytes(100000, 6);
        std::thread stdin_writer([&] {
            ft::write_file("/proc/self/fd/" + std::to_string(p[1]), more);
            close(p[1]);
        });
        {
            ct::endpoint s("/dev/stdin"), d(dest);
            ft::FdCapture err(2);
            rc = ferry(s.file, d.file);
        }
        close(0); // a writer still blocked gets EPIPE
        stdin_writer.join();
        if (rc != 0 || ft::read_file(dest + ".other") != more)
            problems += "/dev/stdin: result " + std::to_string(rc) + "; ";
        if (ct::dir_names(dir.path()) != std::vector<std::string>{"dest", "dest.other", "fifo"})
            problems += "the directory holds " + join(ct::dir_names(dir.path()));
        return problems;
    });
}

// A copy into a file with two names, ended by a signal while the source is
// still arriving: the file keeps its old bytes.
TEST(NoLoss, SignalDuringAnInPlaceCopyKeepsTheOldBytes)
{
    ft::TempDir dir;
    const std::string dest = ct::make_dest(dir.path(), "dest", ct::dest_kind::hardlinked);
    const std::string fifo = dir / "fifo";
    ASSERT_FALSE(dest.empty());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string before = ct::dest_state(dest);
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        std::fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            signal(sig, SIG_DFL);
            ct::endpoint s(fifo), d(dest);
            _exit(ferry(s.file, d.file) == 0 ? 0 : 1);
        }
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // A copier that gave up early would end this process by SIGPIPE.
        void (*saved)(int) = signal(SIGPIPE, SIG_IGN);
        const std::string half = ft::pattern_bytes(200000, 8);
        EXPECT_EQ(write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
        signal(SIGPIPE, saved);
        usleep(300000); // the copier reads what there is and waits for more
        kill(pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        close(fd);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
        EXPECT_EQ(ct::dest_state(dest), before);
        EXPECT_EQ(ct::dir_names(dir.path()), (std::vector<std::string>{"dest", "dest.other", "fifo"}));
    }
}

// No room to hold the new content: the copy fails before the destination,
// written in place, is touched.
TEST(NoLoss, NoRoomForTheStagedCopyKeepsAnInPlaceDestination)
{
    CT_RUN_IN_CHILD(true, []() -> std::string {
        const std::string dir = "/mnt/fuse/work";
        if (mkdir(dir.c_str(), 0755) != 0)
            return "cannot make " + dir;
        const std::string src = dir + "/big";
        ft::write_file(src, ft::pattern_bytes(1 << 20, 3));
        const std::string dest = ct::make_dest(dir, "dest", ct::dest_kind::hardlinked);
        const std::string before = ct::dest_state(dest);
        std::string m = ct::mount_tmpfs("/tmp", "size=256k");
        if (!m.empty())
            return m;
        ct::endpoint s(src), d(dest);
        int rc;
        {
            ft::FdCapture err(2);
            rc = ferry(s.file, d.file);
        }
        std::string problems;
        if (rc != ENOSPC)
            problems += "result " + std::to_string(rc) + ", not ENOSPC; ";
        if (ct::dest_state(dest) != before)
            problems += "the destination changed";
        return problems;
    });
}

// A file the copier may write, in a directory where it may not create a
// file, or may not replace that file by a rename (sticky): written in place,
// as a shell redirection would.
TEST(NoLoss, SharedDirectoryDestinationsAreWrittenInPlace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to copy as another user";
    ft::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string src = dir / "src";
    ft::write_file(src, "new settings\n");
    ASSERT_EQ(chmod(src.c_str(), 0644), 0);
    const struct {
        const char *what;
        mode_t dir_mode;
    } rows[] = {{"directory refuses new files", 0755}, {"sticky directory", 01777}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string sub = dir / (r.dir_mode == 0755 ? "closed" : "sticky");
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        ASSERT_EQ(chmod(sub.c_str(), r.dir_mode), 0);
        const std::string dest = sub + "/shared.cfg";
        ft::write_file(dest, "old settings, longer than the new ones\n");
        ASSERT_EQ(chmod(dest.c_str(), 0666), 0);
        struct stat before;
        ASSERT_EQ(stat(dest.c_str(), &before), 0);
        CT_RUN_IN_CHILD(false, [&]() -> std::string {
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                return std::string("cannot become the user nobody: ") + std::strerror(errno);
            ct::endpoint s(src), d(dest);
            std::string err;
            int rc;
            {
                ft::FdCapture e(2);
                rc = ferry(s.file, d.file);
                err = e.stop();
            }
            return rc == 0 ? "" : "the copy failed: " + err;
        });
        struct stat after;
        ASSERT_EQ(stat(dest.c_str(), &after), 0);
        EXPECT_EQ(ft::read_file(dest), "new settings\n");
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, 0u);
        EXPECT_EQ(after.st_mode & 07777, 0666u);
        EXPECT_EQ(ct::dir_names(sub), std::vector<std::string>{"shared.cfg"});
    }
}

} // namespace
