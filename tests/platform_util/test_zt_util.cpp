// Host and thread identity, number formatting, and the bounded copies: a copy
// never writes past the size it is given and always terminates.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "zt_util.h"

namespace
{

// Filler for the test buffers. The copy and itoa tables use no text with an X in it, so a byte
// that still holds it after a call was left alone.
constexpr char canary = 'X';

// The function under test is told r.size, but the real buffer has 32 bytes, so an overrun lands in
// filler that can be checked instead of in other memory. The rows sit on both sides of each limit:
// "abc" needs 4 bytes with its terminator, so size 4 gives 0, while "abcd" at size 4 is cut to
// "abc" with ERANGE. The strncpy_s form differs: text that does not fit leaves an empty string,
// not a cut one.
TEST(BoundedCopy, StaysInsideTheBufferAndTerminates)
{
    using copy_fn = std::function<int(size_t, char *)>;
    struct row {
        const char *name;
        size_t size;
        copy_fn copy;
        const char *want;
        int want_rc;
    } rows[] = {
        {"strcpy fits", 8, [](size_t n, char *d) { return __strcpy_to_buf(n, d, "abc"); }, "abc", 0},
        {"strcpy exactly fills", 4, [](size_t n, char *d) { return __strcpy_to_buf(n, d, "abc"); }, "abc", 0},
        {"strcpy one too long", 4, [](size_t n, char *d) { return __strcpy_to_buf(n, d, "abcd"); }, "abc", ERANGE},
        {"strcpy size one", 1, [](size_t n, char *d) { return __strcpy_to_buf(n, d, "abc"); }, "", ERANGE},
        {"strcpy empty", 1, [](size_t n, char *d) { return __strcpy_to_buf(n, d, ""); }, "", 0},
        {"strncpy count cuts", 8, [](size_t n, char *d) { return __strncpy_to_buf(n, d, "abcdef", 3); }, "abc", 0},
        {"strncpy count with terminator", 4, [](size_t n, char *d) { return __strncpy_to_buf(n, d, "abc", 4); }, "abc",
         0},
        {"strncpy past size", 4, [](size_t n, char *d) { return __strncpy_to_buf(n, d, "abcdef", 6); }, "abc", ERANGE},
        {"memcpy text and terminator fill", 4, [](size_t n, char *d) { return __memcpy_to_buf(n, d, "abc", 4); }, "abc",
         0},
        {"memcpy without terminator", 8, [](size_t n, char *d) { return __memcpy_to_buf(n, d, "abcdef", 3); }, "abc",
         0},
        {"memcpy past size", 4, [](size_t n, char *d) { return __memcpy_to_buf(n, d, "abcdef", 5); }, "abc", ERANGE},
        {"memcpy fills without terminator", 4, [](size_t n, char *d) { return __memcpy_to_buf(n, d, "abcdef", 4); },
         "abc", ERANGE},
        {"strncpy_s fits", 4, [](size_t n, char *d) { return __strncpy_s_to_buf(n, d, "abc", 10); }, "abc", 0},
        {"strncpy_s too long copies nothing", 4, [](size_t n, char *d) { return __strncpy_s_to_buf(n, d, "abcd", 10); },
         "", ERANGE},
        {"strncpy_s count cuts first", 4, [](size_t n, char *d) { return __strncpy_s_to_buf(n, d, "abcdef", 2); }, "ab",
         0},
    };
    for (const row &r : rows) {
        char buf[32];
        memset(buf, canary, sizeof buf);
        int rc = r.copy(r.size, buf);
        EXPECT_EQ(rc, r.want_rc) << r.name;
        EXPECT_STREQ(buf, r.want) << r.name;
        // The check starts at r.size, not at the end of the text, so a copy may pad the space it
        // was given but may not touch the byte after it.
        for (size_t i = r.size; i < sizeof buf; i++)
            ASSERT_EQ(buf[i], canary) << r.name << ": byte " << i << " past the size was written";
    }
}

// With size 0 there is no room even for a terminator, so the calls must report ERANGE and leave
// the buffer as it was, without the usual empty string.
TEST(BoundedCopy, ZeroSizeWritesNothing)
{
    char buf[4];
    memset(buf, canary, sizeof buf);
    EXPECT_EQ(__strcpy_to_buf(0, buf, "a"), ERANGE);
    EXPECT_EQ(__strncpy_to_buf(0, buf, "a", 1), ERANGE);
    EXPECT_EQ(__memcpy_to_buf(0, buf, "a", 1), ERANGE);
    EXPECT_EQ(__strncpy_s_to_buf(0, buf, "a", 1), ERANGE);
    for (char c : buf)
        EXPECT_EQ(c, canary);
}

// Only base 10 shows a sign. In other bases the 32 bits are printed as unsigned, so -1 in base 16
// is "ffffffff". INT_MIN has no positive counterpart in int, so negating it first would overflow.
// Bases 1 and 37 lie just outside the accepted range and give an empty string.
TEST(Itoa, SignsBasesAndExtremes)
{
    struct row {
        int value, base;
        const char *want;
    } rows[] = {
        {0, 10, "0"},
        {7, 10, "7"},
        {-1, 10, "-1"},
        {INT_MAX, 10, "2147483647"},
        {INT_MIN, 10, "-2147483648"},
        {255, 16, "ff"},
        {-1, 16, "ffffffff"},
        {5, 2, "101"},
        {35, 36, "z"},
        {INT_MIN, 2, "10000000000000000000000000000000"},
        {12, 1, ""},
        {12, 37, ""},
    };
    for (const row &r : rows) {
        // The longest result is INT_MIN in base 2: 32 digits and a terminator, which leaves filler
        // from index 33 for the check below.
        char buf[40];
        memset(buf, canary, sizeof buf);
        EXPECT_EQ(itoa(r.value, buf, r.base), buf);
        EXPECT_STREQ(buf, r.want) << r.value << " base " << r.base;
        EXPECT_EQ(buf[strlen(r.want) + 1], canary) << "wrote past the terminator for " << r.value;
    }
}

TEST(Identity, HostNameMatchesTheSystemAndIsCutSafely)
{
    // Zero-filled and passed one byte short, because gethostname need not terminate a name that it
    // cuts.
    char want[256] = {};
    ASSERT_EQ(gethostname(want, sizeof want - 1), 0);
    char got[256];
    EXPECT_EQ(zt_gethostname(got, sizeof got), 0);
    EXPECT_STREQ(got, want);

    char small[4];
    memset(small, canary, sizeof small);
    // The return value is left unchecked; what counts is a terminator within the first two bytes
    // and an untouched third.
    zt_gethostname(small, 2);
    EXPECT_LT(strnlen(small, 2), 2u) << "not terminated inside the size";
    EXPECT_EQ(small[2], canary);
}

TEST(Identity, ThreadIdIsPerThread)
{
    pid_t main_tid = zt_gettid();
    // On Linux the first thread's id equals the process id, so this holds only while the test runs
    // on the main thread.
    EXPECT_EQ(main_tid, getpid());
    pid_t other = 0;
    // The join comes before other is read, so the write in the thread is complete and there is no
    // race.
    std::thread([&] { other = zt_gettid(); }).join();
    EXPECT_NE(other, 0);
    EXPECT_NE(other, main_tid);
}

} // namespace
