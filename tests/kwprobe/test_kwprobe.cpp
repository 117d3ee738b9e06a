// The configuration-generation stand-in's contract, and the check program
// run against it and against preloaded libraries that misbehave in one call.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "nvgen.h"
#include "test_support.h"

namespace
{

// Each row is one call, and the sizes sit on the boundary where a list stops fitting, since size
// must also cover the terminating null. For flags 0x09 the text is 12 + 1 + 11 = 24 characters, so
// 25 bytes succeed and 24 give ENAMETOOLONG.
TEST(NvgenKeywords, FlagsBecomeKeywordListsOrErrors)
{
    struct Case {
        uint32_t flags;
        size_t size;
        int rc;
        const char *text; // on success
    };
    const Case cases[] = {
        {0, 8, 0, "ns_none"},
        {0, 7, ENAMETOOLONG, nullptr},
        {0x1F, 7, 0, "ns_all"},
        {0x1F, 6, ENAMETOOLONG, nullptr},
        {0x01, 13, 0, "ns_passwords"},
        {0x02, 64, 0, "ns_keys"},
        {0x04, 64, 0, "ns_communities"},
        {0x08, 64, 0, "ns_comments"},
        {0x10, 64, 0, "ns_addresses"},
        {0x09, 25, 0, "ns_passwords ns_comments"},
        {0x09, 24, ENAMETOOLONG, nullptr},
        {0x1D, 53, 0, "ns_passwords ns_communities ns_comments ns_addresses"},
        {0x1D, 52, ENAMETOOLONG, nullptr},
        {0x12, 64, 0, "ns_keys ns_addresses"},
        {0x20, 64, EINVAL, nullptr},
        {0x80000000u, 64, EINVAL, nullptr},
        {0xFFFFFFFFu, 64, EINVAL, nullptr},
        {0x01, 0, EINVAL, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "flags " << c.flags << " size " << c.size);
        char buf[64];
        // The filler makes a write by a refused call visible, because buf[0] would no longer be
        // '#'.
        std::memset(buf, '#', sizeof(buf));
        // The size passed on must not promise more room than buf has, so a row above 64 stops the
        // test before the call.
        ASSERT_LE(c.size, sizeof(buf));
        EXPECT_EQ(c.rc, nvgen_sanitize_flags_to_kw_list(c.flags, buf, c.size));
        if (c.rc == 0) {
            EXPECT_STREQ(c.text, buf);
        } else {
            EXPECT_EQ('#', buf[0]); // a refused call leaves the buffer alone
        }
    }
    EXPECT_EQ(EINVAL, nvgen_sanitize_flags_to_kw_list(0, nullptr, 64));
}

// Walks a fresh list to its end and returns the names in list order. The other tests build their
// expected output from this.
std::vector<std::string> partition_names()
{
    std::vector<std::string> names;
    nvgen_display_order_list_t *handle = nullptr;
    EXPECT_EQ(0, nvgen_get_display_order_list(&handle));
    for (;;) {
        // Reset on each round, so a call that fails without setting entry ends the loop instead of
        // repeating the previous name.
        const nvgen_display_order_entry_t *entry = nullptr;
        EXPECT_EQ(0, nvgen_get_display_order_list_next(handle, &entry, 0));
        if (entry == nullptr)
            break;
        // The name is read at a fixed byte offset inside the entry and copied into a string, so it
        // outlives the release of the list below.
        names.emplace_back(reinterpret_cast<const char *>(entry) + NVGEN_ENTRY_NAME_OFFSET);
    }
    EXPECT_EQ(0, nvgen_display_order_list_free(&handle));
    EXPECT_EQ(nullptr, handle);
    return names;
}

TEST(NvgenDisplayOrder, ListsThePartitionsInDisplayOrderThenEnds)
{
    const auto names = partition_names();
    ASSERT_EQ(17u, names.size());
    EXPECT_EQ("version", names.front());
    EXPECT_EQ("interface", names[13]);
    EXPECT_EQ("boot", names.back());

    nvgen_display_order_list_t *handle = nullptr;
    ASSERT_EQ(0, nvgen_get_display_order_list(&handle));
    const nvgen_display_order_entry_t *entry = nullptr;
    // These refused calls must not advance the list: the first valid call on handle further down
    // still yields "version".
    EXPECT_EQ(EINVAL, nvgen_get_display_order_list_next(handle, &entry, 1));
    EXPECT_EQ(EINVAL, nvgen_get_display_order_list_next(nullptr, &entry, 0));
    EXPECT_EQ(EINVAL, nvgen_get_display_order_list_next(handle, nullptr, 0));
    // Two lists are independent.
    EXPECT_EQ(names.size(), partition_names().size());
    ASSERT_EQ(0, nvgen_get_display_order_list_next(handle, &entry, 0));
    EXPECT_STREQ("version", reinterpret_cast<const char *>(entry) + NVGEN_ENTRY_NAME_OFFSET);
    EXPECT_EQ(0, nvgen_display_order_list_free(&handle));
    EXPECT_EQ(0, nvgen_display_order_list_free(&handle)); // null handle: nothing to do
    EXPECT_EQ(EINVAL, nvgen_display_order_list_free(nullptr));
    EXPECT_EQ(EINVAL, nvgen_get_display_order_list(nullptr));
}

struct ProbeRun {
    int status = -1;
    std::string out, err;
};

// Runs the check program through the shell, with preload (if not null) placed in front of its
// libraries, and collects the exit status and both output streams.
ProbeRun run_kwprobe(const char *preload)
{
    ft::TempDir dir;
    std::string cmd;
    // Both assignments prefix the command, so they apply to the check program and not to this
    // test. Options already in ASAN_OPTIONS are kept, with the new one appended after a colon.
    if (preload != nullptr) {
        // An instrumented build's sanitizer run-time must not insist on
        // coming first when a library is preloaded in front of it.
        cmd += "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 LD_PRELOAD='";
        cmd += preload;
        cmd += "' ";
    }
    cmd += "'" KWPROBE_PATH "' >'" + (dir / "out") + "' 2>'" + (dir / "err") + "' </dev/null";
    ProbeRun r;
    r.status = ft::run_shell(cmd);
    // Both files are read while dir is still in scope; r keeps its own copies.
    r.out = ft::read_file(dir / "out");
    r.err = ft::read_file(dir / "err");
    return r;
}

// The source line of the check program that holds text.
int source_line_of(const std::string &text)
{
    // Lines count from 1 and the first match wins, so text must not occur earlier in the source
    // than the check it stands for.
    std::ifstream in(std::string(FERRY_SOURCE_DIR) + "/tools/kwprobe/kwprobe.c");
    std::string line;
    for (int n = 1; std::getline(in, line); ++n)
        if (line.find(text) != std::string::npos)
            return n;
    ADD_FAILURE() << "no line holds " << text;
    return -1;
}

// The names come from the library in this process, which the preloads given to the check program
// don't affect.
std::string partition_lines()
{
    std::string text;
    for (const auto &name : partition_names())
        text += "\nPartition: " + name + "\n";
    return text;
}

TEST(Kwprobe, PassesAgainstTheStandIn)
{
    const ProbeRun r = run_kwprobe(nullptr);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(partition_lines() + "kwprobe: all tests passed\n", r.err);
}

TEST(Kwprobe, ReportsTheOneFailingCheck)
{
    struct Case {
        const char *name;
        const char *preload;
        const char *check;   // the failing check's source text
        std::string rc_line; // printed before the report by a failed result check
    };
    // The first row's fake writes "ns_password", one letter short, yet returns 0, so the report
    // shows code 0 with the wrong text. A failed error check prints no such line, hence the empty
    // string. The 36 is Linux's number for ENAMETOOLONG.
    const Case cases[] = {
        {"wrong text", FAKE_WRONG_TEXT_LIB, "CHECK_RESULT(1, buf, 13, \"ns_passwords\")",
         "kwprobe: int_rc = (0)" + std::string(std::strerror(0)) + ", buf = 'ns_password'\n"},
        {"wrong code", FAKE_WRONG_CODE_LIB, "CHECK_ERROR(9, buf, 24, ENAMETOOLONG)", ""},
        {"result refused", FAKE_RESULT_REFUSED_LIB, "CHECK_RESULT(0, buf, 8, \"ns_none\")",
         "kwprobe: int_rc = (36)" + std::string(std::strerror(ENAMETOOLONG)) + ", buf = ''\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProbeRun r = run_kwprobe(c.preload);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        // The line number is looked up by the check's text, so moving checks around in the source
        // doesn't break this test, but rewording one does.
        const std::string report = c.rc_line + "test_nvgen_sanitize_flags_to_kw_list failed on line " +
                                   std::to_string(source_line_of(c.check)) + "\nkwprobe: failed 1 tests\n";
        EXPECT_EQ(partition_lines() + report, r.err);
    }
}

TEST(Kwprobe, ChecksStillRunWithoutAPartitionList)
{
    struct Case {
        const char *name;
        const char *preload;
        const char *before_checks;
    };
    // Neither fault touches the keyword call, so the run still passes with status 0. A second
    // release would print the fake's line twice and fail the exact comparison.
    const Case cases[] = {
        {"empty list", FAKE_EMPTY_LIST_LIB, ""},
        // The handle is released once even though the list was never had.
        {"list call fails", FAKE_LIST_FAILS_LIB, "fake: list freed, handle null\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProbeRun r = run_kwprobe(c.preload);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(std::string(c.before_checks) + "kwprobe: all tests passed\n", r.err);
    }
}

} // namespace
