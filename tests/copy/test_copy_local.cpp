// The byte copy between two local streams, with faults injected through the
// descriptor I/O: this program defines zt_read and zt_write itself, and
// libferry binds to them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "copy_test_util.h"
#include "ferry_internal.h"
#include "test_support.h"

namespace
{

// What the descriptor I/O does wrong; all zero means plain read/write.
struct io_faults {
    // Counted over calls, with 0 switching the fault off. A value of 1 would interrupt every call,
    // so a copy that retries after EINTR could make no progress.
    int eintr_every_read = 0;  // every n-th read is interrupted
    int eintr_every_write = 0; // every n-th write is interrupted
    size_t max_write = 0;      // writes accept at most this many bytes
    int zero_writes = 0;       // this many writes move nothing (-1: all of them)
    int read_errno = 0;        // reads fail with this
    int write_errno = 0;       // writes fail with this
    int reads = 0, writes = 0; // calls seen
};
// Shared between the tests and the two I/O functions below. A test assigns a whole io_faults just
// before a copy, which also restarts the call counters, and reads the counters afterwards.
io_faults g_io;

} // namespace

// Counts the call first, so failed calls count too. A set read_errno wins over an interruption.
// With eintr_every_read = 2, calls 1 and 3 reach read() while 2 and 4 fail with EINTR.
extern "C" __attribute__((visibility("default"))) ssize_t zt_read(int fd, void *buf, size_t count)
{
    ++g_io.reads;
    if (g_io.read_errno != 0) {
        errno = g_io.read_errno;
        return -1;
    }
    if (g_io.eintr_every_read != 0 && g_io.reads % g_io.eintr_every_read == 0) {
        errno = EINTR;
        return -1;
    }
    return read(fd, buf, count);
}

// Faults are tried in a fixed order: hard error, empty write, interruption, short write. In the
// "all at once" row below, writes 1 and 2 move nothing, 3 goes through with at most 4099 bytes, 4
// is interrupted and 5 goes through again.
extern "C" __attribute__((visibility("default"))) ssize_t zt_write(int fd, const void *buf, size_t count)
{
    ++g_io.writes;
    if (g_io.write_errno != 0) {
        errno = g_io.write_errno;
        return -1;
    }
    if (g_io.zero_writes != 0) {
        // A positive count runs down to 0 and ends the fault; -1 is left as it is, so the fault
        // lasts until g_io is reset.
        if (g_io.zero_writes > 0)
            --g_io.zero_writes;
        errno = ENOENT; // stale: must not be what the copy reports
        return 0;
    }
    if (g_io.eintr_every_write != 0 && g_io.writes % g_io.eintr_every_write == 0) {
        errno = EINTR;
        return -1;
    }
    // The caller has to go on from the returned count: 8196 bytes with max_write = 1013 take nine
    // writes, eight of 1013 and a last one of 92.
    if (g_io.max_write != 0 && count > g_io.max_write)
        count = g_io.max_write;
    return write(fd, buf, count);
}

namespace
{

// Clears the shared faults and counters around each test, so one that stops early at an ASSERT
// leaves no fault behind for the next.
class LocalCopy : public ::testing::Test
{
  protected:
    void SetUp() override { g_io = io_faults{}; }
    void TearDown() override { g_io = io_faults{}; }

    // Endpoint on a stream only, as the dispatcher hands them over.
    static ferry_file_t on(FILE *fp)
    {
        // The record just borrows fp: each test closes its own streams after the copy.
        ferry_file_t f = ct::zero_endpoint();
        f.fp = fp;
        return f;
    }

    ft::TempDir dir;
};

TEST_F(LocalCopy, ByteExactForSizesAndFaults)
{
    // Sizes around one 8196-byte buffer: one byte less, exact and one more, then three full
    // buffers with 5 bytes over (24593), and larger ones that need many rounds.
    const size_t sizes[] = {0, 1, 8195, 8196, 8197, 3 * 8196 + 5, 1000003, 3 * 1024 * 1024 + 17};
    struct fault_row {
        const char *name;
        io_faults io;
    } faults[] = {
        {"plain", {}},
        {"short writes", {.max_write = 1013}},
        {"interrupted reads and writes", {.eintr_every_read = 2, .eintr_every_write = 3}},
        {"all at once", {.eintr_every_read = 3, .eintr_every_write = 2, .max_write = 4099, .zero_writes = 2}},
    };
    const int fds_before = ft::count_open_fds();
    for (size_t size : sizes) {
        // Seeding with the size gives each size its own pattern.
        const std::string data = ft::pattern_bytes(size, static_cast<unsigned>(size));
        ft::write_file(dir / "src", data);
        for (const fault_row &f : faults) {
            FILE *in = std::fopen((dir / "src").c_str(), "rb");
            FILE *out = std::fopen((dir / "dest").c_str(), "wb");
            ASSERT_TRUE(in && out);
            // Set after the files are open and cleared right after the copy. The assignment zeroes
            // the counters too, so "every n-th" counts from the first call of this copy.
            g_io = f.io;
            std::vector<ct::report> reports;
            int rc = -1;
            reports = ct::reports_of([&] { rc = ferry_local(on(in), on(out)); });
            g_io = io_faults{};
            std::fclose(in);
            std::fclose(out);
            EXPECT_EQ(rc, 0) << f.name << ", " << size << " bytes";
            EXPECT_TRUE(reports.empty()) << f.name;
            // EXPECT_TRUE on the comparison keeps a mismatch from printing up to 3 MB of bytes.
            EXPECT_TRUE(ft::read_file(dir / "dest") == data) << f.name << ", " << size << " bytes";
        }
    }
    EXPECT_EQ(ft::count_open_fds(), fds_before);
}

// The first read fills the buffer with all 8196 bytes and leads to the one write; the second
// returns 0, which is how the copy learns of the end.
TEST_F(LocalCopy, ExactBufferSizeTakesOneWriteAndOneEmptyRead)
{
    ft::write_file(dir / "src", ft::pattern_bytes(8196));
    FILE *in = std::fopen((dir / "src").c_str(), "rb");
    FILE *out = std::fopen((dir / "dest").c_str(), "wb");
    EXPECT_EQ(ferry_local(on(in), on(out)), 0);
    EXPECT_EQ(g_io.reads, 2);
    EXPECT_EQ(g_io.writes, 1);
    std::fclose(in);
    std::fclose(out);
    EXPECT_EQ(ft::read_file(dir / "dest"), ft::pattern_bytes(8196));
}

TEST_F(LocalCopy, StartsAtTheFirstByteOfStreamsUsedBefore)
{
    const std::string data = ft::pattern_bytes(20000, 7);
    ft::write_file(dir / "src", data);

    // A source read to its end through stdio is copied whole.
    FILE *in = std::fopen((dir / "src").c_str(), "rb");
    // Larger than the 20000 bytes of data, so fread runs into the end and sets the end-of-file
    // indicator that the next check needs.
    std::string sink(30000, '\0');
    EXPECT_EQ(std::fread(sink.data(), 1, sink.size(), in), data.size());
    ASSERT_TRUE(std::feof(in));
    FILE *out = std::fopen((dir / "dest").c_str(), "wb");
    EXPECT_EQ(ferry_local(on(in), on(out)), 0);
    std::fclose(in);
    std::fclose(out);
    EXPECT_TRUE(ft::read_file(dir / "dest") == data);

    // So is one that was seeked to its end (stdio then rewinds inside its
    // buffer and leaves the descriptor at the end).
    in = std::fopen((dir / "src").c_str(), "rb");
    std::fseek(in, 0, SEEK_END);
    out = std::fopen((dir / "dest").c_str(), "wb");
    EXPECT_EQ(ferry_local(on(in), on(out)), 0);
    std::fclose(in);
    std::fclose(out);
    EXPECT_TRUE(ft::read_file(dir / "dest") == data);

    // Output still buffered in the source stream is part of the copy.
    FILE *rw = std::fopen((dir / "fresh").c_str(), "w+b");
    // These 8 bytes sit in the stdio buffer and the file is still empty. Unless the copy flushes
    // the stream before it reads the descriptor, it finds nothing.
    ASSERT_EQ(std::fwrite("buffered", 1, 8, rw), 8u);
    out = std::fopen((dir / "dest").c_str(), "wb");
    EXPECT_EQ(ferry_local(on(rw), on(out)), 0);
    std::fclose(rw);
    std::fclose(out);
    EXPECT_EQ(ft::read_file(dir / "dest"), "buffered");
}

// The empty source leaves "0123456789" as it is; "abc" then replaces the first three bytes. Mode
// "r+b" keeps the old content, and the seek to the end would turn a missing rewind into
// "0123456789abc".
TEST_F(LocalCopy, DestinationIsOverwrittenFromItsStartButNotTruncated)
{
    ft::write_file(dir / "dest", "0123456789");
    for (const std::string &src : {std::string(), std::string("abc")}) {
        ft::write_file(dir / "src", src);
        FILE *in = std::fopen((dir / "src").c_str(), "rb");
        FILE *out = std::fopen((dir / "dest").c_str(), "r+b");
        std::fseek(out, 0, SEEK_END);
        EXPECT_EQ(ferry_local(on(in), on(out)), 0);
        std::fclose(in);
        std::fclose(out);
    }
    EXPECT_EQ(ft::read_file(dir / "dest"), "abc3456789");
}

// Each failure must give one report and the matching result. Empty writes set no error of their
// own: the ENOENT that zt_write leaves in errno must not show, and EIO is expected instead.
TEST_F(LocalCopy, FailuresReportAndReturnTheirError)
{
    struct row {
        const char *name;
        io_faults io;
        int want_rc;
        const char *want_msg;
    } rows[] = {
        {"read fails", {.read_errno = EIO}, EIO, "read hit error: Input/output error"},
        {"write fails", {.write_errno = ENOSPC}, ENOSPC, "write hit error: No space left on device"},
        {"writes move nothing", {.zero_writes = -1}, EIO, "write hit error: Input/output error"},
    };
    ft::write_file(dir / "src", ft::pattern_bytes(30000));
    const int fds_before = ft::count_open_fds();
    for (const row &r : rows) {
        FILE *in = std::fopen((dir / "src").c_str(), "rb");
        FILE *out = std::fopen((dir / "dest").c_str(), "wb");
        g_io = r.io;
        int rc = -1;
        auto reports = ct::reports_of([&] { rc = ferry_local(on(in), on(out)); });
        // Saved before the reset on the next line wipes the counter.
        const int writes = g_io.writes;
        g_io = io_faults{};
        std::fclose(in);
        std::fclose(out);
        EXPECT_EQ(rc, r.want_rc) << r.name;
        EXPECT_EQ(reports, (std::vector<ct::report>{{"ferry_local", r.want_msg}})) << r.name;
        EXPECT_LT(writes, 100) << r.name << ": a write that moves nothing is retried a bounded number of times";
    }
    EXPECT_EQ(ft::count_open_fds(), fds_before);
}

TEST_F(LocalCopy, UnusableStreamsAreRefusedBeforeAnyByteMoves)
{
    ft::write_file(dir / "src", "data");
    FILE *in = std::fopen((dir / "src").c_str(), "rb");
    FILE *out = std::fopen((dir / "dest").c_str(), "wb");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    FILE *pipe_in = fdopen(p[0], "rb");
    FILE *pipe_out = fdopen(p[1], "wb");
    char membuf[64];
    // A memory stream can seek but has no descriptor, so it passes the rewind that stops the pipes
    // and fails at fileno with EBADF.
    FILE *mem = fmemopen(membuf, sizeof membuf, "w+");
    // The rewind report contains the stream's address, so the expected text has to be built at run
    // time with the same %p format.
    auto addr = [](FILE *fp) {
        char text[32];
        std::snprintf(text, sizeof text, "%p", static_cast<void *>(fp));
        return std::string(text);
    };

    // Missing streams are refused with EINVAL and no report; the other rows expect one report
    // each. The rows share the same streams, so a refused copy must leave them open for later rows
    // and the closing loop.
    struct row {
        const char *name;
        FILE *src, *dest;
        int want_rc;
        std::vector<ct::report> want;
    } rows[] = {
        {"no source stream", nullptr, out, EINVAL, {}},
        {"no destination stream", in, nullptr, EINVAL, {}},
        {"pipe source",
         pipe_in,
         out,
         ESPIPE,
         {{"ferry_safe_rewind", "fseek(" + addr(pipe_in) + ") failed: Illegal seek"}}},
        {"pipe destination",
         in,
         pipe_out,
         ESPIPE,
         {{"ferry_safe_rewind", "fseek(" + addr(pipe_out) + ") failed: Illegal seek"}}},
        {"source without descriptor",
         mem,
         out,
         EBADF,
         {{"ferry_local", "fileno on src_path fp hit error: Bad file descriptor"}}},
        {"destination without descriptor",
         in,
         mem,
         EBADF,
         {{"ferry_local", "fileno on dest_path fp hit error: Bad file descriptor"}}},
    };
    for (const row &r : rows) {
        g_io = io_faults{};
        int rc = -1;
        auto reports = ct::reports_of([&] { rc = ferry_local(on(r.src), on(r.dest)); });
        EXPECT_EQ(rc, r.want_rc) << r.name;
        EXPECT_EQ(reports, r.want) << r.name;
        // The counters restart with each row, so a sum of 0 shows that this row made no descriptor
        // read or write.
        EXPECT_EQ(g_io.reads + g_io.writes, 0) << r.name;
    }
    for (FILE *fp : {in, out, pipe_in, pipe_out, mem})
        std::fclose(fp);
    // Opening with "wb" had emptied the file, so any content here would have come from a refused
    // copy.
    EXPECT_EQ(ft::read_file(dir / "dest"), "");
}

} // namespace
