// The copy entry point: opening local files on demand, routing, the reports of
// each failure in order, refusing a copy of a file onto itself, a full disk,
// and what the caller's records, streams and descriptors look like afterwards.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "copy_test_util.h"
#include "ferry.h"
#include "test_support.h"

namespace
{

using reports_t = std::vector<ct::report>;

using ct::without_lines;

// Runs ferry() on pairs of endpoint records and compares result code, reports, file contents and
// open descriptors with what each case expects. Table rows go through run_copy, which also checks
// that the call left both records alone. Two tests call ferry() straight inside reports_of: one
// lowers the descriptor limit around the call, the other runs in a forked child with its own
// mounts. Files live in the fixture's temporary directory, or on a tmpfs in the child.
struct copy_outcome {
    // No case expects -1, so an outcome whose ferry() call never ran cannot pass.
    int rc = -1;
    reports_t reports;
    size_t logged = 0;
};

// ferry() on the two records, checking that it leaves them as they were.
copy_outcome run_copy(const ferry_file_t &src, const ferry_file_t &dest)
{
    // These are shallow copies: same_record later compares pointers and lengths, so they must be
    // taken before the call and are never freed.
    ferry_file_t src_before = src, dest_before = dest;
    copy_outcome out;
    std::vector<std::string> logged;
    // Source line numbers are replaced by N here, so expected texts say "ferry_file_open_local@N"
    // and survive edits to the library.
    out.reports = without_lines(ct::reports_of([&] { out.rc = ferry(src, dest); }, nullptr, &logged));
    out.logged = logged.size();
    EXPECT_TRUE(ct::same_record(src, src_before)) << "source record changed";
    EXPECT_TRUE(ct::same_record(dest, dest_before)) << "destination record changed";
    return out;
}

// The framework builds a new fixture for each test, so tests do not see one another's files.
class Dispatch : public ::testing::Test
{
  protected:
    ft::TempDir dir;
};

TEST_F(Dispatch, LocalSidesByPathOrStreamAreCopied)
{
    const std::string data = ft::pattern_bytes(100000, 3);
    ft::write_file(dir / "src", data);
    enum kind { PATH, STREAM, STREAM_WITH_URL };
    struct row {
        kind src, dest;
    } rows[] = {{PATH, PATH}, {STREAM, PATH}, {PATH, STREAM}, {STREAM, STREAM}, {STREAM_WITH_URL, PATH}};
    // Taken before any stream is opened; each pass closes its own, so the count must be the same
    // after the loop.
    const int fds_before = ft::count_open_fds();
    for (const row &r : rows) {
        // Otherwise the file from the previous row, which holds the same bytes, would hide a copy
        // that wrote nothing.
        std::remove((dir / "dest").c_str());
        FILE *in = r.src != PATH ? std::fopen((dir / "src").c_str(), "rb") : nullptr;
        FILE *out = r.dest != PATH ? std::fopen((dir / "dest").c_str(), "wb") : nullptr;
        // A stream makes a side local whatever its URL says: no server is asked.
        ct::endpoint src(r.src == PATH ? dir / "src" : r.src == STREAM_WITH_URL ? "ftp://u:p@h/x" : "", in);
        ct::endpoint dest(r.dest == PATH ? dir / "dest" : "", out);
        ASSERT_EQ(src.rc, 0);
        ASSERT_EQ(dest.rc, 0);
        copy_outcome c = run_copy(src.file, dest.file);
        EXPECT_EQ(c.rc, 0) << r.src << "->" << r.dest;
        EXPECT_EQ(c.reports, reports_t{});
        // The caller's streams are still open and its own to close.
        for (FILE *fp : {in, out}) {
            if (fp != nullptr) {
                // Closing also writes out what stdio still buffers for the destination, so it has
                // to come before the file is read back.
                EXPECT_EQ(std::fclose(fp), 0);
            }
        }
        // A plain comparison keeps 100000 binary bytes out of the failure output that EXPECT_EQ
        // would print.
        EXPECT_TRUE(ft::read_file(dir / "dest") == data) << r.src << "->" << r.dest;
    }
    EXPECT_EQ(ft::count_open_fds(), fds_before);
}

TEST_F(Dispatch, FailuresReportInnerFirstAndCloseWhatWasOpened)
{
    ft::write_file(dir / "src", "source bytes");
    // A stream the destination cannot be written through.
    ft::write_file(dir / "read_only", "kept");
    FILE *read_only = std::fopen((dir / "read_only").c_str(), "rb");
    ASSERT_NE(read_only, nullptr);

    const std::string missing = dir / "missing";
    const std::string nodir = dir / "no/such/dir";
    ct::endpoint src_ok(dir / "src"), src_missing(missing), dest_ok(dir / "dest"), dest_nodir(nodir);
    ct::endpoint dest_read_only("", read_only);
    // A local file record that lost its path text.
    ferry_file_t src_pathless = src_ok.file, dest_pathless = dest_ok.file;
    src_pathless.path = nullptr;
    dest_pathless.path = nullptr;
    const ferry_file_t nothing = ct::zero_endpoint();

    struct row {
        const char *name;
        // The rows refer to the records declared above instead of copying them, so those must
        // outlive the table.
        const ferry_file_t &src, &dest;
        int want_rc;
        // In the order printed: the innermost function first, then each caller adding its own
        // line. A missing source gives three: the fopen, the source side, the whole copy.
        reports_t want;
    } rows[] = {
        {"source missing",
         src_missing.file,
         dest_ok.file,
         ENOENT,
         {{"fopen_wrapper", "fopen(" + missing + ", rb) (ferry_file_open_local@N) failed: No such file or directory"},
          {"ferry_open_files", "failed to open src"},
          {"ferry_internal", "failed to open files: No such file or directory"}}},
        {"source without path",
         src_pathless,
         dest_ok.file,
         EINVAL,
         {{"ferry_open_files", "failed to open src"}, {"ferry_internal", "failed to open files: Invalid argument"}}},
        {"destination directory missing",
         src_ok.file,
         dest_nodir.file,
         ENOENT,
         {{"ferry_open_files", "cannot open the directory of dest (" + nodir + "): No such file or directory"},
          {"ferry_open_files", "failed to open dest"},
          {"ferry_internal", "failed to open files: No such file or directory"}}},
        {"destination without path",
         src_ok.file,
         dest_pathless,
         EINVAL,
         {{"ferry_open_files", "failed to open dest"}, {"ferry_internal", "failed to open files: Invalid argument"}}},
        {"write into the destination stream fails",
         src_ok.file,
         dest_read_only.file,
         EBADF,
         {{"ferry_local", "write hit error: Bad file descriptor"},
          {"ferry_internal", "failed to write into dest stream: Bad file descriptor"}}},
        {"remote side with no protocol",
         src_ok.file,
         nothing,
         EINVAL,
         {{"ferry_remote", "unknown protocol: 0"},
          {"ferry_internal", "failed to copy local<->remote: Invalid argument"}}},
        {"both remote, fetch fails",
         nothing,
         nothing,
         EINVAL,
         {{"ferry_remote", "unknown protocol: 0"},
          {"ferry_internal", "failed to copy remote src to local tmp: Invalid argument"}}},
    };
    const int fds_before = ft::count_open_fds();
    for (const row &r : rows) {
        copy_outcome c = run_copy(r.src, r.dest);
        EXPECT_EQ(c.rc, r.want_rc) << r.name;
        EXPECT_EQ(c.reports, r.want) << r.name;
        // The recorder's count is compared with the expected list, so a report that was printed
        // but not filed, or the reverse, shows up.
        EXPECT_EQ(c.logged, r.want.size()) << r.name << ": every report also reaches the facility";
        // Checked after each row, so a leak is pinned to the case that caused it.
        EXPECT_EQ(ft::count_open_fds(), fds_before) << r.name;
    }
    // Holds after the whole table, as no row with dest_ok as its destination gets past opening the
    // source.
    EXPECT_FALSE(ft::file_exists(dir / "dest")) << "a failed source open never creates the destination";
    std::fclose(read_only);
    EXPECT_EQ(ft::read_file(dir / "read_only"), "kept");
}

TEST_F(Dispatch, NoTemporaryFileForTwoRemoteSides)
{
    // Lower the descriptor limit to the next free descriptor: the temporary
    // file cannot be created.
    int next_fd = dup(0);
    ASSERT_GE(next_fd, 0);
    // dup returns the lowest free number. If that is 5, a limit of 5 allows just 0 to 4, which are
    // taken, so the next open fails with EMFILE.
    close(next_fd);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const ferry_file_t nothing = ct::zero_endpoint();
    copy_outcome c;
    // The limit drops inside the captured function because reports_of first needs two descriptors
    // of its own, for the capture file and the saved stream.
    c.reports = ct::reports_of([&] {
        struct rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(next_fd);
        setrlimit(RLIMIT_NOFILE, &low);
        c.rc = ferry(nothing, nothing);
        // Just the soft limit was lowered, so raising it again needs no privilege; it happens
        // before the capture is undone and read.
        setrlimit(RLIMIT_NOFILE, &saved);
    });
    EXPECT_EQ(c.rc, EMFILE);
    EXPECT_EQ(c.reports, (reports_t{{"ferry_internal", "failed to open tmp file: Too many open files"}}));
}

TEST_F(Dispatch, CopyOntoItselfIsRefusedWhicheverWayTheNamesMeet)
{
    const std::string data = "precious content";
    const std::string f = dir / "f";
    ft::write_file(f, data);
    ASSERT_EQ(symlink(f.c_str(), (dir / "sym").c_str()), 0);
    ASSERT_EQ(link(f.c_str(), (dir / "hard").c_str()), 0);
    // "sub/../f" resolves only if sub exists.
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    int fd = open(f.c_str(), O_RDONLY);
    // A name that leads to f through an open descriptor, so comparing path texts would not reveal
    // the match.
    const std::string proc_name = "/proc/self/fd/" + std::to_string(fd);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);

    struct row {
        std::string src, dest;
    } rows[] = {
        {f, f},         {"./f", f},     {f, dir / "sym"},    {dir / "hard", f}, {f, dir / "sub/../f"},
        {proc_name, f}, {f, proc_name}, {"file:///" + f, f},
    };
    const int fds_before = ft::count_open_fds();
    for (const row &r : rows) {
        ASSERT_EQ(chdir(dir.path().c_str()), 0); // for "./f"
        ct::endpoint src(r.src), dest(r.dest);
        // Back before ferry() runs: from here "./f" no longer leads to the test's file, yet that
        // row must still be recognised as the same one.
        ASSERT_EQ(chdir(cwd), 0);
        ASSERT_EQ(src.rc, 0) << r.src;
        ASSERT_EQ(dest.rc, 0) << r.dest;
        copy_outcome c = run_copy(src.file, dest.file);
        EXPECT_EQ(c.rc, EINVAL) << r.src << " -> " << r.dest;
        EXPECT_EQ(c.reports, (reports_t{{"ferry_open_files", "src (" + r.src + ") and dest (" + r.dest +
                                                                 ") are the same file: Invalid argument"},
                                        {"ferry_internal", "failed to open files: Invalid argument"}}));
        // Opening the destination for writing with truncation before the comparison would already
        // have emptied f.
        EXPECT_EQ(ft::read_file(f), data) << r.src << " -> " << r.dest;
        EXPECT_EQ(ft::count_open_fds(), fds_before);
    }

    // A caller's stream on the same file, on either side.
    FILE *same = std::fopen(f.c_str(), "r+b");
    // The stream was opened with "r+b", which allows writing without truncating, so it can serve
    // as either side and leaves the content intact.
    ct::endpoint path_side(f), stream_side("", same);
    for (bool stream_is_dest : {true, false}) {
        const ferry_file_t &src = stream_is_dest ? path_side.file : stream_side.file;
        const ferry_file_t &dest = stream_is_dest ? stream_side.file : path_side.file;
        copy_outcome c = run_copy(src, dest);
        EXPECT_EQ(c.rc, EINVAL);
        // Stops the test before the element accesses below if the reports are missing.
        ASSERT_EQ(c.reports.size(), 2u);
        EXPECT_EQ(c.reports[0].func, "ferry_open_files");
        EXPECT_NE(c.reports[0].msg.find("same file"), std::string::npos);
        EXPECT_EQ(ft::read_file(f), data);
    }
    std::fclose(same);
    close(fd);
}

TEST_F(Dispatch, FullDiskIsAFailure)
{
    // Failures are returned as text: a gtest assertion in the child would be recorded in the
    // child's copy of the framework and never reach the parent.
    CT_RUN_IN_CHILD(true, []() -> std::string {
        const std::string full = "/mnt/fuse/full";
        if (mkdir(full.c_str(), 0755) != 0)
            return "mkdir " + full;
        std::string err = ct::mount_tmpfs(full, "size=256k");
        if (!err.empty())
            return err;
        // 1 << 20 is 1048576 bytes, four times the 256k of the destination's file system. The
        // source lies on the larger outer tmpfs, so it is the destination that runs out of space.
        const std::string data = ft::pattern_bytes(1 << 20);
        ft::write_file("/mnt/fuse/src", data);
        ct::endpoint src("/mnt/fuse/src"), dest(full + "/dest");
        if (src.rc != 0 || dest.rc != 0)
            return "endpoints not made";
        int rc = -1;
        // reports_of is used directly, since the checks in run_copy are gtest assertions. The
        // expected messages carry no line number, so they need no without_lines.
        auto reports = ct::reports_of([&] { rc = ferry(src.file, dest.file); });
        const reports_t want = {{"ferry_local", "write hit error: No space left on device"},
                                {"ferry_internal", "failed to copy local src to local dest: No space left on device"}};
        if (rc != ENOSPC)
            return "result " + std::to_string(rc) + ", not ENOSPC";
        if (reports != want)
            return "unexpected reports (" + std::to_string(reports.size()) + ")";
        return "";
    });
}

} // namespace
