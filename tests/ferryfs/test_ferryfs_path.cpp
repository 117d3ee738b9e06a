// The daemon's reading of the names below its mount point: a table of
// accepted and refused names, and every byte value in every field composed
// by libferry's own url_to_path and read back.
#include <cerrno>
#include <gtest/gtest.h>
#include <string>

#include "ferry.h"
#include "ferry_internal.h"
#include "ferryfs_path.h"
#include "ferryfs_transfer.h"

namespace
{

using ferryfs::node_kind_t;
using ferryfs::protocol_t;
using ferryfs::target_t;

// kind|protocol|user|password|host|port|vrf|path, with '-' for an absent
// user or password.
std::string describe(const target_t &t)
{
    static const char *kinds[] = {"root", "tree", "authority", "file"};
    std::string s = kinds[static_cast<int>(t.kind)];
    s += t.protocol == protocol_t::ftp ? "|ftp|" : t.protocol == protocol_t::tftp ? "|tftp|" : "||";
    s += (t.has_user ? t.user : "-") + "|" + (t.has_password ? t.password : "-") + "|" + t.host + "|" +
         (t.port ? std::to_string(t.port) : "") + "|" + t.vrf + "|" + t.path;
    return s;
}

struct path_case {
    const char *path;
    const char *expected; // null when refused
    int rc;
};

TEST(FerryfsPath, ReadsWhatTheComposerWritesAndRefusesTheRest)
{
    const path_case cases[] = {
        {"/", "root||-|-||||", 0},
        {"/ftp", "tree|ftp|-|-||||", 0},
        {"/tftp", "tree|tftp|-|-||||", 0},
        {"/ftp/h", "authority|ftp|-|-|h|||", 0},
        {"/ftp/u:p%40w@h.example:2121;mgmt/d%2ff", "file|ftp|u|p@w|h.example|2121|mgmt|d/f", 0},
        {"/ftp/u%3ax@10.0.0.1/%2ftmp%2fx", "file|ftp|u:x|-|10.0.0.1|||/tmp/x", 0},
        {"/tftp/%5b%3a%3a1%5d:69/boot.img", "file|tftp|-|-|[::1]|69||boot.img", 0},
        {"/tftp/%5bfe80%3a%3a1%25eth0%5d/f", "file|tftp|-|-|[fe80::1%eth0]|||f", 0},
        {"/ftp/h;default/F%2Fg", "file|ftp|-|-|h|||F/g", 0},
        {"/ftp/h/a%20b%25c", "file|ftp|-|-|h|||a b%c", 0},
        // a name the composer cannot have written
        {"/http", nullptr, ENOENT},
        {"/ftp/h/f/g", nullptr, ENOENT},
        {"/ftp/", nullptr, EINVAL},
        {"/ftp/.", nullptr, EINVAL},
        {"/ftp/..", nullptr, EINVAL},
        {"/ftp/h/..", nullptr, EINVAL},
        {"/ftp/@h", nullptr, EINVAL},
        {"/ftp/u@", nullptr, EINVAL},
        {"/ftp/u:@h", nullptr, EINVAL},
        {"/ftp/a@b@c", nullptr, EINVAL},
        {"/ftp/u:p:q@h", nullptr, EINVAL},
        {"/ftp/h:", nullptr, EINVAL},
        {"/ftp/h:0", nullptr, EINVAL},
        {"/ftp/h:65536", nullptr, EINVAL},
        {"/ftp/h:+21", nullptr, EINVAL},
        {"/ftp/h;", nullptr, EINVAL},
        {"/ftp/h;a;b", nullptr, EINVAL},
        {"/ftp/h;a\nforged log line", nullptr, EINVAL},
        {"/ftp/%zzh", nullptr, EINVAL},
        {"/ftp/h%4", nullptr, EINVAL},
        {"/ftp/h%00", nullptr, EINVAL},
        {"/ftp/h/%00", nullptr, EINVAL},
        {"/ftp/h%2fx", nullptr, EINVAL},
        {"/ftp/h%20x", nullptr, EINVAL},
        {"/ftp/-h", nullptr, EINVAL},
        {"/ftp/%5b%3a%3a1", nullptr, EINVAL},
        {"/ftp/%5bzz%5d", nullptr, EINVAL},
        {"/ftp/h/a%0d%0aDELE%20x", nullptr, EINVAL},
        // control bytes in the credentials would reach the FTP control
        // connection as lines of their own
        {"/ftp/u:p%0d%0aDELE%20victim.cfg@h/f", nullptr, EINVAL},
        {"/ftp/u%0aDELE%20x:p@h/f", nullptr, EINVAL},
        {"/ftp/u%09x@h/f", nullptr, EINVAL},
        {"/ftp/u:p%7f@h/f", nullptr, EINVAL},
        {"/ftp/u:p%1b@h/f", nullptr, EINVAL},
        // dot segments, written or encoded, anywhere in the remote path
        {"/ftp/h/nosuchdir%2f..", nullptr, EINVAL},
        {"/ftp/h/pub%2f%2e%2e", nullptr, EINVAL},
        {"/ftp/h/pub%2ffile.txt%2f..", nullptr, EINVAL},
        {"/ftp/h/%2e%2e%2fsecret", nullptr, EINVAL},
        {"/ftp/h/a%2f.%2fb", nullptr, EINVAL},
        {"/ftp/h/%2e", nullptr, EINVAL},
        {"/ftp/h/%2f..%2fetc", nullptr, EINVAL},
        {"/tftp/h/x%2f%2E", nullptr, EINVAL},
        {"/ftp/h/..a%2f.b%2fc..", "file|ftp|-|-|h|||..a/.b/c..", 0},
        {"/ftp/h/dir%2f", nullptr, EISDIR},
        {"/ftp/h/%2f", nullptr, EISDIR},
    };
    for (const auto &c : cases) {
        target_t t;
        const int rc = ferryfs::parse_path(c.path, t);
        EXPECT_EQ(rc, c.rc) << c.path;
        if (c.expected != nullptr && rc == 0) {
            EXPECT_EQ(describe(t), c.expected) << c.path;
        }
    }
}

TEST(FerryfsPath, UrlsForCurlAndForLogsCarryNoPassword)
{
    target_t t;
    ASSERT_EQ(ferryfs::parse_path("/ftp/u%20x:s3cret@%5b%3a%3a1%5d:21;mgmt/%2fa%20b%2fc", t), 0);
    EXPECT_EQ(ferryfs::curl_url(t), "ftp://[::1]:21/%2Fa%20b/c");
    EXPECT_EQ(ferryfs::display_url(t), "ftp://u%20x:*@[::1]:21;mgmt//a%20b/c");
    ASSERT_EQ(ferryfs::parse_path("/tftp/%5bfe80%3a%3a1%25eth0%5d/rel%2ff", t), 0);
    EXPECT_EQ(ferryfs::curl_url(t), "tftp://[fe80::1%25eth0]/rel/f");
}

// A server's words in a log line: the password field of a URL and the
// argument of an echoed PASS command are hidden, and nothing else, whatever
// letters the password has.
TEST(FerryfsPath, ServerTextHidesPasswordFieldsOnly)
{
    const struct {
        const char *text, *shown;
    } cases[] = {
        {"550 /up.bin is not retrievable.", "550 /up.bin is not retrievable."},
        {"550 ftp://u:p@h/up.bin: no such file", "550 ftp://u:*@h/up.bin: no such file"},
        {"530 'ftp://a:b@c' and tftp://x:y%40z@h:69/f", "530 'ftp://a:*@c' and tftp://x:*@h:69/f"},
        // The user information runs to the last '@' (a password may hold '/'):
        // text that could be one is hidden.
        {"550 ftp://host/p:q@r is not a password", "550 ftp://host/p:*@r is not a password"},
        {"550 ftp://user@host/x", "550 ftp://user@host/x"},
        {"500 'PASS s3cret': command not understood.", "500 'PASS *': command not understood."},
        {"500 pass s3cret rejected, bypass kept", "500 pass * rejected, bypass kept"},
        {"221 Goodbye.", "221 Goodbye."},
        {"://", "://"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ferryfs::shown_server_text(c.text), c.shown) << c.text;
}

// A record with the given fields, composed below the mount point by
// libferry itself, without the "/mnt/fuse" in front.
std::string compose(ferry_protocol_t protocol, const std::string &user, const std::string &password,
                    const std::string &host, const std::string &port, const std::string &vrf, const std::string &path)
{
    ferry_parsed_url_t u;
    EXPECT_EQ(ferry_parsed_url_init(&u), 0);
    u.protocol = protocol;
    if (!user.empty()) {
        EXPECT_EQ(ferry_parsed_url_set_username(&u, user.c_str()), 0);
    }
    if (!password.empty()) {
        EXPECT_EQ(ferry_parsed_url_set_password(&u, password.c_str()), 0);
    }
    EXPECT_EQ(ferry_parsed_url_set_host(&u, host.c_str()), 0);
    if (!port.empty()) {
        EXPECT_EQ(ferry_parsed_url_set_port(&u, port.c_str()), 0);
    }
    if (!vrf.empty()) {
        EXPECT_EQ(ferry_parsed_url_set_vrfname(&u, vrf.c_str(), 0), 0);
    }
    EXPECT_EQ(ferry_parsed_url_set_filepath(&u, path.c_str()), 0);
    dyn_str_t out;
    dyn_str_zero_init(&out);
    EXPECT_EQ(dyn_str_init(&out, 64), 0);
    std::string composed;
    if (url_to_path(&u, &out, 1) == 0 && out.str != nullptr)
        composed = out.str;
    dyn_str_free(&out);
    ferry_parsed_url_free(&u);
    const std::string mount = "/mnt/fuse";
    EXPECT_EQ(composed.compare(0, mount.size(), mount), 0) << composed;
    return composed.substr(mount.size());
}

TEST(FerryfsPath, EveryByteValueComposedByLibferryReadsBack)
{
    for (int b = 1; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        const std::string user = "u" + byte + "x", password = byte + "pw" + byte, path = "d" + byte + "/f" + byte + "z";
        target_t t;
        if (b < 0x20 || b == 0x7f) {
            // A control byte in the credentials goes to the server as it is
            // (a line end would end the USER or PASS command early): refused.
            EXPECT_EQ(ferryfs::parse_path(compose(FERRY_PROTOCOL_FTP, user, "pw", "host", "", "", "f"), t), EINVAL)
                << b;
            EXPECT_EQ(ferryfs::parse_path(compose(FERRY_PROTOCOL_FTP, "u", password, "host", "", "", "f"), t), EINVAL)
                << b;
            // A line end in a remote name would split an FTP command in two;
            // other control bytes may name a file.
            const int path_rc = b == '\r' || b == '\n' ? EINVAL : 0;
            EXPECT_EQ(ferryfs::parse_path(compose(FERRY_PROTOCOL_FTP, "u", "pw", "host", "", "", path), t), path_rc)
                << b;
            if (path_rc == 0) {
                EXPECT_EQ(t.path, path) << b;
            }
            continue;
        }
        const std::string composed = compose(FERRY_PROTOCOL_FTP, user, password, "host", "2121", "", path);
        ASSERT_EQ(ferryfs::parse_path(composed, t), 0) << "byte " << b << ": " << composed;
        EXPECT_EQ(t.user, user) << b;
        EXPECT_EQ(t.password, password) << b;
        EXPECT_EQ(t.host, "host");
        EXPECT_EQ(t.port, 2121u);
        // The composer collapses repeated slashes and nothing else.
        EXPECT_EQ(t.path, b == '/' ? std::string("d/f/z") : path) << b;
    }
}

TEST(FerryfsPath, HostsPortsAndVrfsComposedByLibferryReadBack)
{
    const struct {
        const char *host, *port, *vrf, *path;
        const char *expected;
    } cases[] = {
        {"10.1.2.3", "", "", "f", "file|tftp|-|-|10.1.2.3|||f"},
        {"[2001:db8::7]", "6969", "", "boot.img", "file|tftp|-|-|[2001:db8::7]|6969||boot.img"},
        {"host.example", "", "mgmt", "//abs//x", "file|tftp|-|-|host.example||mgmt|/abs/x"},
        {"h", "69", "default", "a/b", "file|tftp|-|-|h|69||a/b"},
    };
    for (const auto &c : cases) {
        const std::string composed = compose(FERRY_PROTOCOL_TFTP, "", "", c.host, c.port, c.vrf, c.path);
        target_t t;
        ASSERT_EQ(ferryfs::parse_path(composed, t), 0) << composed;
        EXPECT_EQ(describe(t), c.expected) << composed;
    }
}

} // namespace

// The fuzz target's seeds, through the same checks (an abort fails the test).
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ferryfs_fuzz_check.h"

namespace
{

TEST(FerryfsPath, FuzzCorpusHoldsItsProperties)
{
    const std::filesystem::path dir = std::filesystem::path(FERRY_SOURCE_DIR) / "fuzz/ferryfs/corpus";
    int seen = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ferryfs_fuzz_check(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        ++seen;
    }
    EXPECT_GT(seen, 0);
}

} // namespace
