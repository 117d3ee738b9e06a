// The report line, the message record handed to the facility, and the
// reporting stream opener.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ferry.h"
#include "nyx_recorder.h"
#include "test_support.h"

namespace {

std::string prefix_for(const char *func, int line)
{
    return "ERROR(libferry) (" + std::to_string(getpid()) + ")(" + func + "@" + std::to_string(line) + "): ";
}

TEST(Report, OutputsFollowTheTwoFlags)
{
    struct row {
        int to_stderr, to_log;
        bool want_stderr, want_log;
    } rows[] = {{0, 0, false, false}, {1, 0, true, false}, {0, 1, false, true}, {1, 1, true, true}, {7, -1, true, true}};
    for (const row &r : rows) {
        ft::nyx_reset();
        ft::FdCapture err(2);
        ferry_report_err(r.to_stderr, r.to_log, "ferry_internal", 120, "failed to open files: %s",
                         std::strerror(ENOENT));
        std::string out = err.stop();
        std::string text = prefix_for("ferry_internal", 120) + "failed to open files: No such file or directory";
        EXPECT_EQ(out, r.want_stderr ? text + "\n" : "") << r.to_stderr << "," << r.to_log;
        auto calls = ft::nyx_calls();
        ASSERT_EQ(calls.size(), r.want_log ? 1u : 0u);
        if (r.want_log) {
            EXPECT_EQ(calls[0].rec, nyx_msg_rec_libferry_err_general_getfn());
            EXPECT_EQ(calls[0].severity, 3);
            EXPECT_EQ(calls[0].text, text);
        }
    }
}

TEST(Report, NullFunctionNameGivesTheShortPrefix)
{
    ft::FdCapture err(2);
    ferry_report_err(1, 0, nullptr, 4711, "password exceeds max length (%zu)", static_cast<size_t>(127));
    EXPECT_EQ(err.stop(), "ERROR(libferry): password exceeds max length (127)\n");
}

TEST(Report, OwnNewlineInTheFormatGivesAnEmptyLine)
{
    ft::nyx_reset();
    ft::FdCapture err(2);
    ferry_report_err(1, 1, "ferry_file_init", 9, "path=%s: %s\n", "x", "Invalid argument");
    std::string text = prefix_for("ferry_file_init", 9) + "path=x: Invalid argument\n";
    EXPECT_EQ(err.stop(), text + "\n");
    ASSERT_EQ(ft::nyx_calls().size(), 1u);
    EXPECT_EQ(ft::nyx_calls()[0].text, text);
}

TEST(Report, LongMessagesAndNamesAreCutTo2047Characters)
{
    std::string big(5000, 'm');
    std::string long_name(3000, 'f');
    for (const std::string *name : {static_cast<const std::string *>(nullptr), static_cast<const std::string *>(&long_name)}) {
        ft::nyx_reset();
        ft::FdCapture err(2);
        ferry_report_err(1, 1, name ? name->c_str() : "f", 1, "%s", big.c_str());
        std::string out = err.stop();
        ASSERT_EQ(out.size(), 2048u);
        EXPECT_EQ(out.back(), '\n');
        ASSERT_EQ(ft::nyx_calls().size(), 1u);
        EXPECT_EQ(ft::nyx_calls()[0].text.size(), 2047u);
        if (name == nullptr)
            EXPECT_EQ(out.substr(out.size() - 11), "mmmmmmmmmm\n");
        else
            EXPECT_EQ(out.find('m'), std::string::npos) << "a cut prefix leaves no room";
    }
}

// A name in a report may hold any byte: a control byte would move the
// terminal's cursor, change its colours or start a forged line in the log,
// so it is shown as \xNN. Only the line feed that ends a message's own
// format stays.
TEST(Report, ControlBytesOfTheTextAreShownEscaped)
{
    ft::nyx_reset();
    ft::FdCapture err(2);
    ferry_report_err(1, 1, "f", 1, "fopen(%s) failed: %s\n", "/tmp/a\x1b[2Jb\nERROR forged\t\x7f\r", "gone");
    const std::string text =
        prefix_for("f", 1) + "fopen(/tmp/a\\x1b[2Jb\\x0aERROR forged\\x09\\x7f\\x0d) failed: gone\n";
    EXPECT_EQ(err.stop(), text + "\n");
    ASSERT_EQ(ft::nyx_calls().size(), 1u);
    EXPECT_EQ(ft::nyx_calls()[0].text, text);

    // Escaping never takes the text past its 2047 characters.
    ft::nyx_reset();
    ft::FdCapture err2(2);
    ferry_report_err(1, 1, "f", 1, "%s", std::string(3000, '\x1b').c_str());
    const std::string out = err2.stop();
    EXPECT_LE(out.size(), 2048u);
    EXPECT_GE(out.size(), 2045u) << "cut only where a whole \\xNN no longer fits";
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    ASSERT_EQ(ft::nyx_calls().size(), 1u);
    EXPECT_LE(ft::nyx_calls()[0].text.size(), 2047u);
}

TEST(Report, MessageRecordLayout)
{
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&nyx_msg_rec_libferry_err_general);
    ASSERT_EQ(sizeof(nyx_msg_rec_libferry_err_general), 72u);
    auto slot = [&](size_t off) {
        uint64_t v;
        std::memcpy(&v, b + off, 8);
        return v;
    };
    auto text_at = [&](size_t off) { return std::string(reinterpret_cast<const char *>(slot(off))); };
    EXPECT_EQ(slot(0), 0u);
    EXPECT_EQ(text_at(8), "general: %s");
    EXPECT_EQ(slot(16), 0u);
    EXPECT_EQ(text_at(24), "LIBFERRY");
    EXPECT_EQ(text_at(32), "MGBL");
    EXPECT_EQ(text_at(40), "ERR_GENERAL");
    const unsigned char at48[8] = {0, 0, 3, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(b + 48, at48, 8), 0);
    EXPECT_EQ(slot(56), 0u);
    const unsigned char at64[8] = {0x6d, 0, 0x63, 0x01, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(b + 64, at64, 8), 0);
    EXPECT_EQ(nyx_msg_rec_libferry_err_general_getfn(), &nyx_msg_rec_libferry_err_general);
}

} // namespace
