// The parsed URL record: scheme lookup, life cycle, setters with their length
// limits and VRF agreement rule, the host splitter, and the assertion that
// guards every setter.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "ferry.h"
#include "nyx_recorder.h"
#include "test_support.h"
#include "url_test_util.h"

using ut::describe;
using ut::text_of;
using ut::url_rec;

namespace
{

// A text matches when it is a prefix of a scheme name, and a fixed order settles ties: "f" fits
// file and ftp and gives file, "s" fits scp and sftp and gives scp, while "sf" leaves only sftp.
// The empty text fits every name, so it gives the first in that order, file. Case counts, and a
// text longer than the name, such as "files", matches nothing.
TEST(SchemeLookup, PrefixMatchInFixedOrder)
{
    // The length is written out in each row instead of being taken with strlen, because some texts
    // run on past it and others hold a zero byte before it.
    struct row {
        const char *scheme;
        size_t len;
        ferry_protocol_t want;
    } rows[] = {
        {"", 0, FERRY_PROTOCOL_FILE},
        {"f", 1, FERRY_PROTOCOL_FILE},
        {"fil", 3, FERRY_PROTOCOL_FILE},
        {"file", 4, FERRY_PROTOCOL_FILE},
        {"r", 1, FERRY_PROTOCOL_RCP},
        {"rcp", 3, FERRY_PROTOCOL_RCP},
        {"ft", 2, FERRY_PROTOCOL_FTP},
        {"ftp", 3, FERRY_PROTOCOL_FTP},
        {"t", 1, FERRY_PROTOCOL_TFTP},
        {"tft", 3, FERRY_PROTOCOL_TFTP},
        {"h", 1, FERRY_PROTOCOL_HTTP},
        {"htt", 3, FERRY_PROTOCOL_HTTP},
        {"http", 4, FERRY_PROTOCOL_HTTP},
        {"https", 5, FERRY_PROTOCOL_HTTPS},
        {"s", 1, FERRY_PROTOCOL_SCP},
        {"sc", 2, FERRY_PROTOCOL_SCP},
        {"sf", 2, FERRY_PROTOCOL_SFTP},
        {"sftp", 4, FERRY_PROTOCOL_SFTP},
        {"httpx", 5, FERRY_PROTOCOL_UNKNOWN},
        {"HTTP", 4, FERRY_PROTOCOL_UNKNOWN},
        {"files", 5, FERRY_PROTOCOL_UNKNOWN},
        {"ftps", 4, FERRY_PROTOCOL_UNKNOWN},
        {"x", 1, FERRY_PROTOCOL_UNKNOWN},
        // The text need not end at len.
        {"https://h", 5, FERRY_PROTOCOL_HTTPS},
        {"httpzz", 4, FERRY_PROTOCOL_HTTP},
        {"ftp:", 2, FERRY_PROTOCOL_FTP},
        // A zero byte inside the length ends the text, as for strncmp.
        {"ftp\0zz", 6, FERRY_PROTOCOL_FTP},
        {"ht\0p", 4, FERRY_PROTOCOL_UNKNOWN},
        {"\0x", 2, FERRY_PROTOCOL_UNKNOWN},
    };
    for (const row &r : rows)
        EXPECT_EQ(ferry_scheme_to_protocol(r.scheme, r.len), r.want) << r.scheme << " len " << r.len;
}

// Both ways of preparing a record must give the same result whatever the memory held before, so
// that a record on the stack can go to either of them.
TEST(Record, InitAndZeroInitLeaveTheSameEmptyState)
{
    ferry_parsed_url_t a, b;
    // Different fill bytes make a member that either function forgets to set show up as a value
    // that is neither null nor zero.
    std::memset(&a, 0xab, sizeof a);
    std::memset(&b, 0xcd, sizeof b);
    ferry_parsed_url_zero_init(&a);
    EXPECT_EQ(ferry_parsed_url_init(&b), 0);
    for (const ferry_parsed_url_t *u : {&a, &b}) {
        EXPECT_EQ(u->protocol, FERRY_PROTOCOL_UNKNOWN);
        for (const dyn_str_t *f : {&u->username, &u->password, &u->host, &u->port, &u->vrfname, &u->filepath}) {
            EXPECT_EQ(f->str, nullptr);
            EXPECT_EQ(f->len, 0u);
        }
    }
}

// Clearing sets the record back to its empty state but keeps the buffers for the next parse.
// Freeing is left to the destructor of url_rec at the end of the scope.
TEST(Record, ClearEmptiesFieldsKeepingStorageAndFreeReleases)
{
    url_rec u;
    ASSERT_EQ(ferry_parsed_url_parse(&u, "ftp://u:p@h:21;v/x"), 0);
    const char *kept = u->host.str;
    ferry_parsed_url_clear(&u);
    // An empty record reads as "unknown" and six bars, one before each of the six text fields.
    EXPECT_EQ(describe(u.u), "unknown||||||");
    EXPECT_EQ(u->host.str, kept);
    // Refilling a cleared record works as on a fresh one.
    ASSERT_EQ(ferry_parsed_url_parse(&u, "scp://h2/y"), 0);
    // The first URL filled every field, so the empty places here show that no user name, password,
    // port or VRF survives into the second parse.
    EXPECT_EQ(describe(u.u), "scp|||h2|||y");
}

using setter_fn = std::function<int(ferry_parsed_url_t *, const char *)>;

// These wrappers give the setters one common signature, so that table rows and loops can hold any
// of them.
const setter_fn set_username = [](ferry_parsed_url_t *u, const char *t) { return ferry_parsed_url_set_username(u, t); };
const setter_fn set_password = [](ferry_parsed_url_t *u, const char *t) { return ferry_parsed_url_set_password(u, t); };
// The last argument is 0, so the command-line agreement rule stays out of the way. With 1,
// replacing "before" by another name would be refused for that reason instead of being judged by
// its length.
const setter_fn set_vrf = [](ferry_parsed_url_t *u, const char *t) { return ferry_parsed_url_set_vrfname(u, t, 0); };
const setter_fn set_port = [](ferry_parsed_url_t *u, const char *t) { return ferry_parsed_url_set_port(u, t); };
const setter_fn set_filepath = [](ferry_parsed_url_t *u, const char *t) { return ferry_parsed_url_set_filepath(u, t); };

// Each limit is tried at the last accepted length and one above it: 127 and 128 for user name and
// password, 31 and 32 for the VRF. The rows with 1000 characters show that other protocols take
// the same fields without a limit.
TEST(Setters, LengthLimitsOnHttpAndHttpsOnly)
{
    struct row {
        ferry_protocol_t protocol;
        const char *field;
        setter_fn set;
        size_t length;
        int want;
        const char *report; // %s is the text; empty when none
    } rows[] = {
        {FERRY_PROTOCOL_HTTPS, "username", set_username, 127, 0, ""},
        {FERRY_PROTOCOL_HTTPS, "username", set_username, 128, EINVAL, "username (%s) exceeds max length (127)"},
        {FERRY_PROTOCOL_HTTP, "password", set_password, 127, 0, ""},
        {FERRY_PROTOCOL_HTTP, "password", set_password, 128, EINVAL, "password exceeds max length (127)"},
        {FERRY_PROTOCOL_HTTP, "vrfname", set_vrf, 31, 0, ""},
        {FERRY_PROTOCOL_HTTPS, "vrfname", set_vrf, 32, EINVAL, "vrfname (%s) exceeds max length (31)"},
        {FERRY_PROTOCOL_FTP, "username", set_username, 1000, 0, ""},
        {FERRY_PROTOCOL_SCP, "password", set_password, 1000, 0, ""},
        {FERRY_PROTOCOL_FILE, "vrfname", set_vrf, 1000, 0, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.field) + " " + std::to_string(r.length) + " on " + ut::protocol_name(r.protocol));
        url_rec u(r.protocol);
        // The field gets a known text first, so that a refusal can be told from a setter that
        // empties or cuts the field before it fails.
        ASSERT_EQ(r.set(&u, "before"), 0);
        std::string text(r.length, 'k');
        // Recorder and capture start after the preparing call, so that they hold only what the
        // call under test reports.
        ft::nyx_reset();
        ft::FdCapture err(2);
        EXPECT_EQ(r.set(&u, text.c_str()), r.want);
        std::string out = err.stop();
        // The setter does not tell which field it writes, so the name in the row picks it. Any
        // name other than the first two ends at vrfname; a row for a further field needs its own
        // branch here.
        const dyn_str_t &field = std::strcmp(r.field, "username") == 0   ? u->username
                                 : std::strcmp(r.field, "password") == 0 ? u->password
                                                                         : u->vrfname;
        EXPECT_EQ(text_of(field), r.want == 0 ? text : "before"); // a refused text leaves the field alone
        std::string want_report;
        // A row with an empty report keeps want_report empty, and the comparison below then
        // demands silence. The password message has no %s and is used unchanged.
        if (*r.report != '\0') {
            std::string msg = r.report;
            size_t at = msg.find("%s");
            if (at != std::string::npos)
                msg.replace(at, 2, text);
            want_report = "ERROR(libferry): " + msg + "\n";
        }
        EXPECT_EQ(out, want_report);
        EXPECT_TRUE(ft::nyx_calls().empty()); // limit reports reach standard error only
        // The report gives the limit but must not show the password. This search is separate from
        // the comparison above, so it still fails if both the message and its expected text are
        // changed to include it.
        if (std::strcmp(r.field, "password") == 0) {
            EXPECT_EQ(out.find(text), std::string::npos);
        }
    }
}

// Null is a valid argument that empties a field and returns 0. The second half covers a source
// text that lies in the very buffer being written.
TEST(Setters, NullTextEmptiesTheFieldAndTextInsideTheFieldIsKept)
{
    for (const setter_fn &set : {set_username, set_password, set_vrf, set_port, set_filepath}) {
        // HTTP is one of the protocols with length limits, so null has to pass those checks as
        // well.
        url_rec u(FERRY_PROTOCOL_HTTP);
        ASSERT_EQ(set(&u, "value"), 0);
        // Without this check the empty record expected below would also be met by a setter that
        // never stored anything.
        ASSERT_EQ(ut::describe(u.u).find("value") != std::string::npos, true);
        EXPECT_EQ(set(&u, nullptr), 0);
        EXPECT_EQ(describe(u.u), "http||||||");
    }
    // A caller handing back (part of) the field's own text.
    url_rec u(FERRY_PROTOCOL_FTP);
    ASSERT_EQ(ferry_parsed_url_set_filepath(&u, "dir/file"), 0);
    // Offset 4 in "dir/file" is the start of "file", so source and target overlap. A setter that
    // emptied or released the buffer before reading the text would lose it.
    EXPECT_EQ(ferry_parsed_url_set_filepath(&u, u->filepath.str + 4), 0);
    EXPECT_EQ(text_of(u->filepath), "file");
    EXPECT_EQ(ferry_parsed_url_set_filepath(&u, u->filepath.str), 0);
    EXPECT_EQ(text_of(u->filepath), "file");
}

// The preset port "99" and VRF "pre" tell a part that is absent from one that is empty: "h" leaves
// both alone, "h:" empties the port and "h;" empties the VRF. Port and VRF may come in either
// order. Separators inside brackets belong to the host, which keeps its brackets, and an unclosed
// "[::1" is taken whole.
TEST(SetHost, SplitsPortAndVrf)
{
    struct row {
        const char *text;
        const char *want; // host|port|vrf, starting from port "99" and vrf "pre"
    } rows[] = {
        {"[fe80::1]:22;mgmt", "[fe80::1]|22|mgmt"},
        {"h;mgmt:22", "h|22|mgmt"},
        {"h:", "h||pre"},
        {"[::1", "[::1|99|pre"},
        {"[fe80::1]:22", "[fe80::1]|22|pre"},
        {"[a;b]", "[a;b]|99|pre"},
        {"h;", "h|99|"},
        {"", "|99|pre"},
        {"host.example", "host.example|99|pre"},
    };
    for (const row &r : rows) {
        url_rec u(FERRY_PROTOCOL_SCP);
        ASSERT_EQ(ferry_parsed_url_set_port(&u, "99"), 0);
        ASSERT_EQ(ferry_parsed_url_set_vrfname(&u, "pre", 0), 0);
        ft::FdCapture err(2);
        EXPECT_EQ(ferry_parsed_url_set_host(&u, r.text), 0) << r.text;
        EXPECT_EQ(err.stop(), "");
        EXPECT_EQ(text_of(u->host) + "|" + text_of(u->port) + "|" + text_of(u->vrfname), r.want) << r.text;
        // text_of goes by len and would not notice a length shortened without a terminating zero
        // in the buffer; strlen does.
        EXPECT_EQ(u->host.len, std::strlen(u->host.str));
    }
}

// A malformed host is not rolled back: the call returns EINVAL, yet the host field then holds the
// whole text as given. The other parts stay as they were, so "h:22[x]" leaves the port at "99"
// although a 22 stands before the bracket.
TEST(SetHost, MalformedHostsAreReportedWithTheWholeText)
{
    struct row {
        const char *text;
        const char *message;
    } rows[] = {
        {"a:b:c", "multiple ports: a:b:c"},
        {"h;v;w", "multiple vrf: h;v;w"},
        {"h:22[x]", "found brackets after port/vrf: h:22[x]"},
        {"h;v[x", "found brackets after port/vrf: h;v[x"},
        {"h]", "not in brackets: h]"},
        {"[a]]", "not in brackets: [a]]"},
    };
    for (const row &r : rows) {
        url_rec u(FERRY_PROTOCOL_FTP);
        ASSERT_EQ(ferry_parsed_url_set_port(&u, "99"), 0);
        ft::nyx_reset();
        ft::FdCapture err(2);
        EXPECT_EQ(ferry_parsed_url_set_host(&u, r.text), EINVAL) << r.text;
        // The report carries the process id and a source line. long_prefix builds the first and
        // mask_lines turns the second into N, so moving code in the parser does not break this
        // comparison.
        std::string line = ut::long_prefix("ferry_parsed_url_split_hostname") + r.message;
        EXPECT_EQ(ut::mask_lines(err.stop()), line + "\n");
        auto calls = ft::nyx_calls();
        // Unlike the limit reports, this one also reaches the recorder, exactly once and without
        // the newline.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(ut::mask_lines(calls[0].text), line);
        EXPECT_EQ(describe(u.u), std::string("ftp|||") + r.text + "|99||");
    }
}

// A VRF split off a host obeys the same limit as one set directly. One fault therefore gives two
// reports, first from the setter and then from the splitter, and only the second reaches the
// recorder.
TEST(SetHost, OverLongVrfPartOnHttpReportsTheLimitThenTheSplit)
{
    url_rec u(FERRY_PROTOCOL_HTTP);
    // One character more than the 31 that HTTP accepts.
    std::string vrf(32, 'v');
    ft::nyx_reset();
    ft::FdCapture err(2);
    EXPECT_EQ(ferry_parsed_url_set_host(&u, ("h;" + vrf).c_str()), EINVAL);
    std::string second = ut::long_prefix("ferry_parsed_url_split_hostname") + "unable to set vrf (" + vrf +
                         "): " + std::strerror(EINVAL);
    EXPECT_EQ(ut::mask_lines(err.stop()),
              "ERROR(libferry): vrfname (" + vrf + ") exceeds max length (31)\n" + second + "\n");
    auto calls = ft::nyx_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(ut::mask_lines(calls[0].text), second);
}

// A command-line VRF is refused only when both names are set, neither is "default", they differ
// and the protocol is not file. Thus "blue" may replace "default" but not "mgmt". The rows with
// "defaultx" and "mgmt2" show that whole names are compared, not prefixes.
TEST(SetVrfname, CommandLineVrfMustAgreeWithANonDefaultUrlVrf)
{
    struct row {
        ferry_protocol_t protocol;
        const char *current; // null: no VRF in the record
        const char *given;
        // With 0 the agreement rule is off, and "blue" replaces "mgmt".
        int from_cli;
        int want;
    } rows[] = {
        {FERRY_PROTOCOL_SCP, "mgmt", "blue", 1, EINVAL},     {FERRY_PROTOCOL_SCP, "mgmt", "mgmt", 1, 0},
        {FERRY_PROTOCOL_SCP, "mgmt", "default", 1, 0},       {FERRY_PROTOCOL_SCP, "mgmt", "", 1, 0},
        {FERRY_PROTOCOL_SCP, "mgmt", "defaultx", 1, EINVAL}, {FERRY_PROTOCOL_SCP, "mgmt", "mgmt2", 1, EINVAL},
        {FERRY_PROTOCOL_SCP, "defaultx", "blue", 1, EINVAL}, {FERRY_PROTOCOL_SCP, "default", "blue", 1, 0},
        {FERRY_PROTOCOL_SCP, nullptr, "blue", 1, 0},         {FERRY_PROTOCOL_FILE, "mgmt", "blue", 1, 0},
        {FERRY_PROTOCOL_SCP, "mgmt", "blue", 0, 0},          {FERRY_PROTOCOL_HTTPS, "mgmt", "blue", 1, EINVAL},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.current ? r.current : "(none)") + " <- " + r.given);
        url_rec u(r.protocol);
        if (r.current) {
            ASSERT_EQ(ferry_parsed_url_set_vrfname(&u, r.current, 0), 0);
        }
        ft::nyx_reset();
        ft::FdCapture err(2);
        EXPECT_EQ(ferry_parsed_url_set_vrfname(&u, r.given, r.from_cli), r.want);
        std::string out = err.stop();
        if (r.want == 0) {
            // An accepted name always replaces the old one, even when it is "default" or empty and
            // the URL had named "mgmt".
            EXPECT_EQ(text_of(u->vrfname), r.given);
            EXPECT_EQ(out, "");
        } else {
            // Rows that expect a refusal need a current name: null would be read as a string here.
            EXPECT_EQ(text_of(u->vrfname), r.current);
            EXPECT_EQ(out, std::string("ERROR(libferry): vrf in url (") + r.current +
                               ") is not default and does not match non-default vrf in cli (" + r.given + ")\n");
        }
        EXPECT_TRUE(ft::nyx_calls().empty());
    }
}

// A record without a protocol is a caller's mistake that stops the process; it is not reported as
// an error code.
TEST(SettersDeathTest, EverySetterAssertsThatTheProtocolIsSet)
{
    // The threadsafe style runs the test program afresh for each death check instead of going on
    // in a bare fork, which matters once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct row {
        // The signature becomes part of a regular expression, hence the escaped parentheses and
        // stars.
        const char *signature;
        // The password row passes null, so the assertion has to come before the shortcut that
        // empties a field.
        std::function<void(ferry_parsed_url_t *)> call;
    } rows[] = {
        {"int ferry_parsed_url_set_username\\(ferry_parsed_url_t \\*, const char \\*\\)",
         [](ferry_parsed_url_t *u) { ferry_parsed_url_set_username(u, "x"); }},
        {"int ferry_parsed_url_set_password\\(ferry_parsed_url_t \\*, const char \\*\\)",
         [](ferry_parsed_url_t *u) { ferry_parsed_url_set_password(u, nullptr); }},
        {"int ferry_parsed_url_set_host\\(ferry_parsed_url_t \\*, const char \\*\\)",
         [](ferry_parsed_url_t *u) { ferry_parsed_url_set_host(u, "h"); }},
        {"int ferry_parsed_url_set_port\\(ferry_parsed_url_t \\*, const char \\*\\)",
         [](ferry_parsed_url_t *u) { ferry_parsed_url_set_port(u, "1"); }},
        {"int ferry_parsed_url_set_vrfname\\(ferry_parsed_url_t \\*, const char \\*, int\\)",
         [](ferry_parsed_url_t *u) { ferry_parsed_url_set_vrfname(u, "v", 1); }},
        {"int ferry_parsed_url_set_filepath\\(ferry_parsed_url_t \\*, const char \\*\\)",
         [](ferry_parsed_url_t *u) { ferry_parsed_url_set_filepath(u, "f"); }},
    };
    for (const row &r : rows) {
        // The default constructor leaves the protocol unknown, which is the state the assertion
        // rejects.
        url_rec u;
        // File suffix and line number are left open, while function and condition are fixed, so a
        // death for another reason does not pass.
        std::string pattern = std::string("parser/src/ferry_url_parser[^:]*:[0-9]+: ") + r.signature +
                              ": Assertion `parsed_url->protocol != FERRY_PROTOCOL_UNKNOWN' failed";
        EXPECT_DEATH(r.call(&u), pattern) << r.signature;
    }
}

} // namespace
