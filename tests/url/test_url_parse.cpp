// The URL parser: URLs split into the record's fields, malformed URLs, local
// paths made absolute, the http(s) limits and the protocol detection.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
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

struct parse_row {
    const char *text;
    const char *want; // protocol|user|password|host|port|vrf|path (unchecked when code != 0)
    int code;
};

// URLs only: nothing here touches the file system.
const parse_row kUrlRows[] = {
    // Worked examples.
    {"http://user@host:80;mgmt/dir/file", "http|user||host|80|mgmt|dir/file", 0},
    {"http://host:80/x", "http|||host|80||x", 0},
    {"scp://host;mgmt/x", "scp|||host||mgmt|x", 0},
    {"scp://host:22;mgmt/x", "scp|||host|22|mgmt|x", 0},
    {"ftp://user;mgmt@host/x", "ftp|user||host||mgmt|x", 0},
    {"http://[fe80::1]:80/x", "http|||[fe80::1]|80||x", 0},
    {"tftp://host//abs/file", "tftp|||host|||/abs/file", 0},
    {"http://host/a%3bb?x=1", "http|||host|||a;b?x=1", 0},
    {"http://host", "http|||host|||", 0},
    {"http://user:secret@host/x", "http|user|secret|host|||x", 0},
    // Paths and the slash that ends the authority.
    {"http://host/", "http|||host|||", 0},
    {"http://h//x", "http|||h|||/x", 0},
    {"http://host/%7eu", "http|||host|||~u", 0},
    {"https://h/q?a=1&b=(2)*!,'$-_.+", "https|||h|||q?a=1&b=(2)*!,'$-_.+", 0},
    {"http://host/a%2fb", "http|||host|||a/b", 0},
    // Authority forms: user, password, port and VRF in every accepted order.
    {"scp://host;mgmt:22/x", "scp|||host|22|mgmt|x", 0},
    {"ftp://user:pw;mgmt@host:21/x", "ftp|user|pw|host|21|mgmt|x", 0},
    {"ftp://user;mgmt:pw@host/x", "ftp|user|pw|host||mgmt|x", 0},
    {"http://user:pw@host:8080;blue", "http|user|pw|host|8080|blue|", 0},
    {"http://host;vrf", "http|||host||vrf|", 0},
    {"http://h:80", "http|||h|80||", 0},
    {"http://h:/x", "http|||h|||x", 0},
    {"http://u@:80/x", "http|u|||80||x", 0},
    {"http://host:1@x/y", "http|host|1|x|||y", 0},
    {"http://@h/x", "http|||h|||x", 0},
    {"///http://host/x", "http|||host|||x", 0},
    {"http:host/x", "http|||host|||x", 0},
    // Escapes are data, never delimiters; brackets hold an IPv6 address.
    {"http://us%40er@h/x", "http|us@er||h|||x", 0},
    {"http://h%3a1/x", "http|||h:1|||x", 0},
    {"ftp://user:p%40ss%3aw@host/x", "ftp|user|p@ss:w|host|||x", 0},
    {"http://[fe80::1%25eth0]:80/x", "http|||[fe80::1%eth0]|80||x", 0},
    {"http://u@[::1]/x", "http|u||[::1]|||x", 0},
    {"http://a[::1]/y", "http|||a[::1]|||y", 0},
    {"http://[::1]", "http|||[::1]|||", 0},
    {"http://[::1/x", "http|||[::1|||x", 0},
    {"http://h/%c3%a9", "http|||h|||\xc3\xa9", 0},
    // Scheme prefixes and the recognised but refused protocols.
    {"h://host/x", "http|||host|||x", 0},
    {"sftp://h/x", "sftp|||h|||x", 0},
    {"rcp://h/x", "rcp|||h|||x", 0},
    {"://x", "file|||x|||", 0},
    // Malformed: EINVAL, never a report.
    {"http://a b/x", "", EINVAL},
    {"http://host/a;b", "", EINVAL},
    {"http://host/a:b", "", EINVAL},
    {"http://host/a@b", "", EINVAL},
    {"http://host/~u", "", EINVAL},
    {"http://host/x%2", "", EINVAL},
    {"http://host/x%", "", EINVAL},
    {"http://host/x%zz", "", EINVAL},
    {"http://host/x%00y", "", EINVAL},
    {"http://host/x#frag", "", EINVAL},
    {"http://host/\x80", "", EINVAL},
    {"http://host/\t", "", EINVAL},
    {"http://user:pw:more@host/y", "", EINVAL},
    {"http://u@h@x/y", "", EINVAL},
    {"http://host:1:2/x", "", EINVAL},
    {"http://]x/y", "", EINVAL},
    {"http://[::1]]/y", "", EINVAL},
    {"ftp://h:2[1/y", "", EINVAL},
    {"http://h;v[x/y", "", EINVAL},
    {"http://h/[x", "", EINVAL},
    {"http://;mgmt/x", "", EINVAL},
    {"http://u;v@h;w/x", "", EINVAL},
    {"http://h;v;w/x", "", EINVAL},
    {"http://:80/x", "", EINVAL},
};

TEST(Parse, UrlTable)
{
    for (const parse_row &r : kUrlRows) {
        url_rec u;
        ft::nyx_reset();
        ft::FdCapture err(2);
        int rc = ferry_parsed_url_parse(&u, r.text);
        EXPECT_EQ(err.stop(), "") << r.text;
        EXPECT_TRUE(ft::nyx_calls().empty()) << r.text;
        EXPECT_EQ(rc, r.code) << r.text;
        if (r.code == 0) {
            EXPECT_EQ(describe(u.u), r.want) << r.text;
        }
    }
}

TEST(Parse, BasicParseRunsTheStateMachineAloneOnAClearedRecord)
{
    const parse_row rows[] = {
        {"zz://h/x", "unknown|||h|||x", 0},
        {"http", "http||||||", 0},
        {"abc", "unknown||||||", 0},
        {"", "file||||||", 0},
        {"/http://h/x", "", EINVAL},
        {"a@b:c", "", EINVAL},
        {"[x:", "", EINVAL},
        {"http://host/ok", "http|||host|||ok", 0},
    };
    for (const parse_row &r : rows) {
        url_rec u;
        // A record that held fields is emptied first.
        u->protocol = FERRY_PROTOCOL_SCP;
        ASSERT_EQ(ferry_parsed_url_set_host(&u, "old:1;v"), 0);
        ASSERT_EQ(ferry_parsed_url_set_filepath(&u, "old"), 0);
        EXPECT_EQ(ferry_basic_parse_url(&u, r.text), r.code) << r.text;
        if (r.code == 0) {
            EXPECT_EQ(describe(u.u), r.want) << r.text;
        }
    }
}

TEST(Parse, HttpLimitsFailOnlyTheFullParse)
{
    struct row {
        std::string text;
        int parse_code;
    } rows[] = {
        {"https://" + std::string(127, 'u') + "@h/x", 0},
        {"https://" + std::string(128, 'u') + "@h/x", EINVAL},
        {"http://u:" + std::string(127, 'p') + "@h/x", 0},
        {"http://u:" + std::string(128, 'p') + "@h/x", EINVAL},
        {"http://h;" + std::string(31, 'v') + "/x", 0},
        {"https://h;" + std::string(32, 'v') + "/x", EINVAL},
        {"ftp://" + std::string(500, 'u') + ":" + std::string(500, 'p') + "@h;" + std::string(100, 'v') + "/x", 0},
        // A bad escape behind an over-long user name still fails with EINVAL.
        {"https://" + std::string(128, 'u') + "@h/%zz", EINVAL},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text.substr(0, 20) + "... (" + std::to_string(r.text.size()) + " bytes)");
        url_rec u;
        ft::nyx_reset();
        ft::FdCapture err(2);
        EXPECT_EQ(ferry_parsed_url_parse(&u, r.text.c_str()), r.parse_code);
        EXPECT_EQ(err.stop(), "");
        EXPECT_TRUE(ft::nyx_calls().empty());
        if (r.text.find("%zz") != std::string::npos)
            continue;
        url_rec b;
        EXPECT_EQ(ferry_basic_parse_url(&b, r.text.c_str()), 0);
        ferry_protocol_t p = FERRY_PROTOCOL_UNKNOWN;
        EXPECT_EQ(ferry_detect_url_protocol(r.text.c_str(), &p), 0);
        EXPECT_EQ(p, b->protocol);
    }
}

TEST(Parse, DetectProtocolStoresTheProtocolWhateverTheParseReturns)
{
    struct row {
        const char *text;
        ferry_protocol_t want;
        int code;
    } rows[] = {
        {"ftp://h/x", FERRY_PROTOCOL_FTP, 0}, {"ftp://h/a b", FERRY_PROTOCOL_FTP, EINVAL},
        {"/tmp/x", FERRY_PROTOCOL_FILE, 0},   {"/tmp/50%off", FERRY_PROTOCOL_FILE, EINVAL},
        {"zz://h/x", FERRY_PROTOCOL_FILE, 0}, {"//https://h/x", FERRY_PROTOCOL_HTTPS, 0},
        {"s:x", FERRY_PROTOCOL_SCP, 0},       {"relative/path", FERRY_PROTOCOL_FILE, 0},
    };
    for (const row &r : rows) {
        ferry_protocol_t p = FERRY_PROTOCOL_UNKNOWN;
        EXPECT_EQ(ferry_detect_url_protocol(r.text, &p), r.code) << r.text;
        EXPECT_EQ(p, r.want) << r.text;
    }
}

// Runs a test body in another working directory and comes back.
class InDirectory
{
  public:
    explicit InDirectory(const std::string &dir)
    {
        char *cwd = getcwd(nullptr, 0);
        saved_ = cwd;
        std::free(cwd);
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~InDirectory() { EXPECT_EQ(chdir(saved_.c_str()), 0); }

  private:
    std::string saved_;
};

std::string real(const std::string &path)
{
    char *r = realpath(path.c_str(), nullptr);
    std::string s = r ? r : "";
    std::free(r);
    return s;
}

TEST(Parse, LocalPathsAreDecodedAndMadeAbsolute)
{
    ft::TempDir tmp;
    const std::string d = real(tmp.path());
    ft::write_file(d + "/f", "data");
    ASSERT_EQ(symlink((d + "/f").c_str(), (d + "/link").c_str()), 0);
    ASSERT_EQ(mkdir((d + "/sub").c_str(), 0700), 0);
    InDirectory in(d + "/sub");

    struct owned {
        std::string text, want;
        int code;
    };
    std::vector<owned> table;
    table.push_back({"/tmp/a%20b", "file||||||/tmp/a b", 0});
    table.push_back({"/tmp/50%off", "", EINVAL});
    table.push_back({"/tmp/x%00y", "", EINVAL});
    table.push_back({"//tmp/no_such_dir_h1/x", "file||||||//tmp/no_such_dir_h1/x", 0});
    table.push_back({"/tmp/no_such:dir/b", "file||||||/tmp/no_such:dir/b", 0});
    table.push_back({"c:/x", "file||||||" + d + "/sub/c:/x", 0});
    table.push_back({"nofile", "file||||||" + d + "/sub/nofile", 0});
    table.push_back({"no%20file", "file||||||" + d + "/sub/no file", 0});
    table.push_back({"../f", "file||||||" + d + "/f", 0});
    table.push_back({"./../link", "file||||||" + d + "/f", 0});
    table.push_back({d + "/link", "file||||||" + d + "/f", 0});
    table.push_back({d + "//sub/../f", "file||||||" + d + "/f", 0});
    table.push_back({"ht/tp://h/x", "file||||||" + d + "/sub/ht/tp://h/x", 0});
    table.push_back({"f:/x", "file||||||" + d + "/sub/x", 0});
    table.push_back({"file:///tmp/x", "file||||||" + d + "/sub/tmp/x", 0});
    table.push_back({"file:////tmp/no_such_dir_h1/x", "file||||||/tmp/no_such_dir_h1/x", 0});
    table.push_back({"file://host/", "file|||host|||", 0});
    table.push_back({"", "file||||||", 0});
    for (const owned &r : table) {
        url_rec u;
        ft::FdCapture err(2);
        EXPECT_EQ(ferry_parsed_url_parse(&u, r.text.c_str()), r.code) << r.text;
        EXPECT_EQ(err.stop(), "") << r.text;
        if (r.code == 0) {
            EXPECT_EQ(describe(u.u), r.want) << r.text;
        }
    }
}

TEST(Parse, PathConversionFailuresAreReported)
{
    ft::TempDir tmp;
    const std::string d = real(tmp.path());
    ft::write_file(d + "/plain", "x");

    // realpath fails with something other than "no such file": reported, path kept.
    {
        url_rec u;
        std::string path = d + "/plain/below";
        ft::nyx_reset();
        ft::FdCapture err(2);
        EXPECT_EQ(ferry_parsed_url_parse(&u, path.c_str()), ENOTDIR);
        std::string line =
            ut::long_prefix("convert_to_abspath") + "realpath(" + path + ") failed -> " + std::strerror(ENOTDIR);
        EXPECT_EQ(ut::mask_lines(err.stop()), line + "\n");
        auto calls = ft::nyx_calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(ut::mask_lines(calls[0].text), line);
        EXPECT_EQ(text_of(u->filepath), path);
    }
    // The working directory is gone: a relative path cannot be joined to it.
    {
        ASSERT_EQ(mkdir((d + "/gone").c_str(), 0700), 0);
        InDirectory in(d + "/gone");
        ASSERT_EQ(rmdir((d + "/gone").c_str()), 0);
        url_rec u;
        ft::nyx_reset();
        ft::FdCapture err(2);
        EXPECT_EQ(ferry_parsed_url_parse(&u, "rel"), ENOENT);
        std::string line = ut::long_prefix("convert_to_abspath") + "getcwd failed: " + std::strerror(ENOENT);
        EXPECT_EQ(ut::mask_lines(err.stop()), line + "\n");
        ASSERT_EQ(ft::nyx_calls().size(), 1u);
        EXPECT_EQ(ut::mask_lines(ft::nyx_calls()[0].text), line);
    }
}

TEST(Parse, NullTextIsRefused)
{
    url_rec u;
    ferry_protocol_t p;
    EXPECT_EQ(ferry_parsed_url_parse(&u, nullptr), EINVAL);
    EXPECT_EQ(ferry_basic_parse_url(&u, nullptr), EINVAL);
    EXPECT_EQ(ferry_detect_url_protocol(nullptr, &p), EINVAL);
}

} // namespace
