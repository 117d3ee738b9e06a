// The URL composer: the percent-encoder, records back to URL text under every
// flag, host[:port][;vrf], and node URLs.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ferry.h"
#include "nyx_recorder.h"
#include "test_support.h"
#include "url_test_util.h"

using ut::str_rec;
using ut::text_of;
using ut::url_rec;

namespace
{

TEST(Encode, EveryByteIsItselfOrALowercaseEscape)
{
    const std::string safe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789$+-._";
    for (int c = 1; c < 256; ++c) {
        char in[2] = {static_cast<char>(c), '\0'};
        str_rec out;
        ASSERT_EQ(ferry_append_encoded_url_field(in, &out, 0), 0);
        char esc[4];
        std::snprintf(esc, sizeof esc, "%%%02x", c);
        EXPECT_EQ(out.text(), safe.find(static_cast<char>(c)) != std::string::npos ? std::string(in) : esc) << c;
    }
}

TEST(Encode, Table)
{
    struct row {
        const char *text;
        int collapse;
        const char *want;
    } rows[] = {
        {"A-Z_a.z$+", 0, "A-Z_a.z$+"},
        {"a b/c", 0, "a%20b%2fc"},
        {"user@x", 0, "user%40x"},
        {"~", 0, "%7e"},
        {"[fe80::1]", 0, "%5bfe80%3a%3a1%5d"},
        {"\xe9", 0, "%e9"},
        {"dir//sub///f", 1, "dir%2fsub%2ff"},
        {"dir//sub///f", 0, "dir%2f%2fsub%2f%2f%2ff"},
        {"a//b", 1, "a%2fb"},
        {"//", 1, "%2f"},
        {"", 1, ""},
    };
    for (const row &r : rows) {
        str_rec out;
        ASSERT_EQ(dyn_str_append_str(&out, ">"), 0);
        EXPECT_EQ(ferry_append_encoded_url_field(r.text, &out, r.collapse), 0) << r.text;
        EXPECT_EQ(out.text(), std::string(">") + r.want) << r.text; // appended behind what was there
    }
    str_rec out;
    EXPECT_EQ(ferry_append_encoded_url_field(nullptr, &out, 1), 0);
    EXPECT_EQ(out.s.len, 0u);
}

// The ftp record of the worked example: user u, host h, port 21, VRF mgmt, path d//f.
void fill_example(ferry_parsed_url_t *u, const char *password = nullptr)
{
    u->protocol = FERRY_PROTOCOL_FTP;
    ASSERT_EQ(ferry_parsed_url_set_username(u, "u"), 0);
    ASSERT_EQ(ferry_parsed_url_set_password(u, password), 0);
    ASSERT_EQ(ferry_parsed_url_set_host(u, "h:21;mgmt"), 0);
    ASSERT_EQ(ferry_parsed_url_set_filepath(u, "d//f"), 0);
}

TEST(ToUrl, FlagsTable)
{
    struct row {
        const char *password;
        const char *prefix;
        int mask, encode, vrf;
        const char *want;
    } rows[] = {
        {nullptr, nullptr, 0, 0, 1, "ftp://u@h:21;mgmt/d//f"},
        {nullptr, nullptr, 0, 0, 0, "ftp://u@h:21/d//f"},
        {nullptr, "/mnt/fuse/ftp/", 0, 1, 1, "/mnt/fuse/ftp/u@h:21;mgmt/d%2ff"},
        {nullptr, nullptr, 1, 1, 0, "ftp://u@h:21/d%2ff"},
        {"p@ss w", nullptr, 0, 0, 0, "ftp://u:p@ss w@h:21/d//f"},
        {"p@ss w", nullptr, 0, 1, 0, "ftp://u:p%40ss%20w@h:21/d%2ff"},
        {"p@ss w", nullptr, 1, 1, 1, "ftp://u:*@h:21;mgmt/d%2ff"},
        {"p@ss w", nullptr, 1, 0, 0, "ftp://u:*@h:21/d//f"},
        {"p@ss w", "", 1, 0, 0, "u:*@h:21/d//f"},
    };
    for (const row &r : rows) {
        url_rec u;
        fill_example(&u, r.password);
        str_rec out;
        ASSERT_EQ(dyn_str_append_str(&out, "old text"), 0);
        EXPECT_EQ(ferry_parsed_url_to_url(&u, &out, r.prefix, r.mask, r.encode, r.vrf), 0) << r.want;
        EXPECT_EQ(out.text(), r.want);
        if (r.mask) {
            EXPECT_EQ(out.text().find("p@ss"), std::string::npos);
        }
    }
}

TEST(ToUrl, SparseRecords)
{
    struct row {
        ferry_protocol_t protocol;
        const char *user, *password, *host, *port, *path;
        const char *want;
    } rows[] = {
        {FERRY_PROTOCOL_FTP, nullptr, nullptr, "h", nullptr, nullptr, "ftp://h/"},
        {FERRY_PROTOCOL_FTP, "u", nullptr, "h", nullptr, nullptr, "ftp://u@h/"},
        {FERRY_PROTOCOL_FTP, "u", "", "h", nullptr, nullptr, "ftp://u@h/"},
        {FERRY_PROTOCOL_FTP, nullptr, "secret", "h", nullptr, nullptr, "ftp://h/"},
        {FERRY_PROTOCOL_UNKNOWN, nullptr, nullptr, "h", nullptr, nullptr, "<unknown_protocol>://h/"},
        {FERRY_PROTOCOL_SFTP, nullptr, nullptr, nullptr, "22", "x", "sftp://:22/x"},
        {FERRY_PROTOCOL_HTTPS, nullptr, nullptr, "[::1]", "443", "a b", "https://[::1]:443/a b"},
        {FERRY_PROTOCOL_FILE, "u", "p", "h", "1", "/tmp/x", "/tmp/x"},
        {FERRY_PROTOCOL_FILE, nullptr, nullptr, nullptr, nullptr, nullptr, ""},
    };
    for (const row &r : rows) {
        url_rec u;
        u->protocol = r.protocol;
        // Filled directly: protocol 0 has no setters.
        dyn_str_append_str(&u->username, r.user);
        dyn_str_append_str(&u->password, r.password);
        dyn_str_append_str(&u->host, r.host);
        dyn_str_append_str(&u->port, r.port);
        dyn_str_append_str(&u->filepath, r.path);
        for (int flags = 0; flags < 8; ++flags) {
            str_rec out;
            EXPECT_EQ(ferry_parsed_url_to_url(&u, &out, nullptr, 0, 0, flags & 4), 0);
            EXPECT_EQ(out.text(), r.want);
            if (r.protocol == FERRY_PROTOCOL_FILE) { // a file URL is its bare path, whatever the flags
                EXPECT_EQ(ferry_parsed_url_to_url(&u, &out, "/mnt/fuse/ftp/", flags & 1, flags & 2, flags & 4), 0);
                EXPECT_EQ(out.text(), r.want);
            }
        }
    }
}

TEST(ToUrl, OverLongHttpFieldsFailAndLeaveTheOutputEmpty)
{
    struct row {
        ferry_protocol_t protocol;
        std::string user, password, vrf;
        int want;
    } rows[] = {
        {FERRY_PROTOCOL_HTTPS, std::string(128, 'u'), "", "", EINVAL},
        {FERRY_PROTOCOL_HTTP, "u", std::string(128, 'p'), "", EINVAL},
        {FERRY_PROTOCOL_HTTP, "", "", std::string(32, 'v'), EINVAL},
        {FERRY_PROTOCOL_HTTPS, std::string(127, 'u'), std::string(127, 'p'), std::string(31, 'v'), 0},
        {FERRY_PROTOCOL_FTP, std::string(500, 'u'), "", std::string(500, 'v'), 0},
    };
    for (const row &r : rows) {
        url_rec u;
        u->protocol = r.protocol;
        dyn_str_append_str(&u->username, r.user.c_str());
        dyn_str_append_str(&u->password, r.password.c_str());
        dyn_str_append_str(&u->host, "h");
        dyn_str_append_str(&u->vrfname, r.vrf.c_str());
        str_rec out;
        ASSERT_EQ(dyn_str_append_str(&out, "previous"), 0);
        ft::FdCapture err(2);
        EXPECT_EQ(ferry_parsed_url_to_url(&u, &out, nullptr, 0, 1, 1), r.want);
        EXPECT_EQ(err.stop(), "");
        if (r.want != 0)
            EXPECT_EQ(out.s.len, 0u);
        else
            EXPECT_NE(out.s.len, 0u);
    }
}

TEST(JoinHostname, Table)
{
    struct row {
        const char *host, *port, *vrf;
        int with_vrf;
        const char *want;
    } rows[] = {
        {"fe80::1", "22", nullptr, 0, "[fe80::1]:22"},
        {"[fe80::1]", "22", nullptr, 0, "[fe80::1]:22"},
        {"fe80::1", nullptr, nullptr, 0, "fe80::1"},
        {"h", "22", "mgmt", 1, "h:22;mgmt"},
        {"h", "22", "mgmt", 0, "h:22"},
        {"h", nullptr, "mgmt", 1, "h;mgmt"},
        {"a b", nullptr, nullptr, 1, "a b"},
        {"", "22", "mgmt", 1, ""},
    };
    for (const row &r : rows) {
        url_rec u(FERRY_PROTOCOL_SCP);
        dyn_str_append_str(&u->host, r.host);
        dyn_str_append_str(&u->port, r.port);
        dyn_str_append_str(&u->vrfname, r.vrf);
        str_rec out;
        ASSERT_EQ(dyn_str_append_str(&out, "previous"), 0);
        EXPECT_EQ(ferry_parsed_url_join_hostname(&u, &out, r.with_vrf), 0);
        EXPECT_EQ(out.text(), r.want) << r.host;
    }
}

TEST(NodeUrl, AppendsTheNodesInternalAddress)
{
    str_rec out;
    ASSERT_EQ(dyn_str_append_str(&out, "x "), 0);
    EXPECT_EQ(ferry_convert_nodeid_to_url(5, &out), 0);
    EXPECT_EQ(out.text(), "x scp://127.100.0.5/");
    EXPECT_EQ(ferry_convert_nodeid_to_url(4094, &out), 0);
    EXPECT_EQ(out.text(), "x scp://127.100.0.5/scp://127.100.15.254/");

    for (int bad : {0, -1, 4095}) {
        str_rec o;
        ft::nyx_reset();
        ft::FdCapture err(2);
        EXPECT_EQ(ferry_convert_nodeid_to_url(bad, &o), ENODEV) << bad;
        std::string line = ut::long_prefix("ferry_convert_nodeid_to_url") + "failed to convert nodeid " +
                           std::to_string(bad) + " to ip addr: nodeid: no such node (node numbers run from 1 to 4094)";
        EXPECT_EQ(ut::mask_lines(err.stop()), line + "\n");
        ASSERT_EQ(ft::nyx_calls().size(), 1u);
        EXPECT_EQ(ut::mask_lines(ft::nyx_calls()[0].text), line);
        EXPECT_EQ(o.s.len, 0u);
    }
}

} // namespace
