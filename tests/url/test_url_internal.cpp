// Internal steps of the URL model (mount paths and request URLs, the
// percent-decoder), the node lookup's odd answers, and a sweep that fails
// every storage request of every operation in turn.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ferry.h"
#include "ferry_internal.h"
#include "nodeid.h"
#include "nyx_recorder.h"
#include "test_support.h"
#include "url_test_util.h"

using ut::describe;
using ut::str_rec;
using ut::text_of;
using ut::url_rec;

// The node-address service as the platform might answer: node 7777 is known
// but has no address, node 7778 fails without an errno value. Every other
// node goes to the platform's own service.
extern "C" cerr_t nodeid_to_InternalEtherIPAddr(int nodeid, uint32_t *addr)
{
    if (nodeid == 7777) {
        *addr = 0;
        return 0;
    }
    if (nodeid == 7778)
        return CERR_NODEID_COMPONENT;
    using fn = cerr_t (*)(int, uint32_t *);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "nodeid_to_InternalEtherIPAddr"));
    return real(nodeid, addr);
}

namespace
{

TEST(UrlToPath, MountPathsAndRequestUrls)
{
    struct row {
        const char *url;
        const char *vrf; // set after parsing; null keeps the URL's
        int vrf_allowed;
        const char *want;
    } rows[] = {
        {"ftp://u:p%20w@h:21;mgmt/d//f", nullptr, 1, "/mnt/fuse/ftp/u:p%20w@h:21;mgmt/d%2ff"},
        {"ftp://u@h;mgmt/f", nullptr, 0, "/mnt/fuse/ftp/u@h/f"},
        {"ftp://h/f", "default", 1, "/mnt/fuse/ftp/h/f"},
        {"ftp://h/f", "defaultx", 1, "/mnt/fuse/ftp/h;defaultx/f"},
        {"tftp://h;blue/dir/f", nullptr, 1, "/mnt/fuse/tftp/h;blue/dir%2ff"},
        {"http://h:8080;mgmt/a%3fb", nullptr, 0, "http://h:8080/a%3fb"},
        {"https://[::1]/x", nullptr, 0, "https://%5b%3a%3a1%5d/x"},
        {"scp://u@h/x", nullptr, 1, "scp://u@h/x"},
    };
    for (const row &r : rows) {
        url_rec u;
        ASSERT_EQ(ferry_parsed_url_parse(&u, r.url), 0) << r.url;
        if (r.vrf) {
            ASSERT_EQ(ferry_parsed_url_set_vrfname(&u, r.vrf, 0), 0);
        }
        str_rec out;
        EXPECT_EQ(url_to_path(&u, &out, r.vrf_allowed), 0);
        EXPECT_EQ(out.text(), r.want) << r.url;
    }
}

TEST(UrlToPath, FailureIsReportedAndLeavesTheOutputEmpty)
{
    url_rec u(FERRY_PROTOCOL_HTTPS);
    dyn_str_append_str(&u->username, std::string(128, 'u').c_str());
    dyn_str_append_str(&u->host, "h");
    str_rec out;
    ASSERT_EQ(dyn_str_append_str(&out, "previous"), 0);
    ft::nyx_reset();
    ft::FdCapture err(2);
    EXPECT_EQ(url_to_path(&u, &out, 0), EINVAL);
    std::string line = ut::long_prefix("url_to_path") + "failed to convert url to path: " + std::strerror(EINVAL);
    EXPECT_EQ(ut::mask_lines(err.stop()), line + "\n");
    ASSERT_EQ(ft::nyx_calls().size(), 1u);
    EXPECT_EQ(ut::mask_lines(ft::nyx_calls()[0].text), line);
    EXPECT_EQ(out.s.len, 0u);
}

TEST(PercentDecode, Table)
{
    struct row {
        const char *text;
        int code;
        const char *want; // what the output holds afterwards, behind ">"
    } rows[] = {
        {"a%20b", 0, "a b"},
        {"%41%62%7E%7e", 0, "Ab~~"},
        {"any chars: ;@[]~ \t", 0, "any chars: ;@[]~ \t"},
        {"%c3%A9", 0, "\xc3\xa9"},
        {"", 0, ""},
        {"ok%2", EINVAL, "ok"},
        {"ok%", EINVAL, "ok"},
        {"ok%g0rest", EINVAL, "ok"},
        {"ok%0grest", EINVAL, "ok"},
        {"ok%00rest", EINVAL, "ok"},
        {"%41%", EINVAL, "A"},
    };
    for (const row &r : rows) {
        str_rec out;
        ASSERT_EQ(dyn_str_append_str(&out, ">"), 0);
        EXPECT_EQ(ferry_percent_decode_append(&out, r.text), r.code) << r.text;
        EXPECT_EQ(out.text(), std::string(">") + r.want) << r.text;
        EXPECT_EQ(out.s.len, std::strlen(out.s.str));
    }
}

TEST(NodeUrl, NoAddressAndErrorsWithoutErrnoBits)
{
    struct row {
        int node;
        int want;
        std::string message;
    } rows[] = {
        {7777, EINVAL, "failed to convert nodeid 7777 to ip addr for unknown reason"},
        {7778, EINVAL, "failed to convert nodeid 7778 to ip addr: unknown platform error"},
    };
    for (const row &r : rows) {
        str_rec out;
        ft::nyx_reset();
        ft::FdCapture err(2);
        EXPECT_EQ(ferry_convert_nodeid_to_url(r.node, &out), r.want);
        std::string line = ut::long_prefix("ferry_convert_nodeid_to_url") + r.message;
        EXPECT_EQ(ut::mask_lines(err.stop()), line + "\n");
        ASSERT_EQ(ft::nyx_calls().size(), 1u);
        EXPECT_EQ(ut::mask_lines(ft::nyx_calls()[0].text), line);
        EXPECT_EQ(out.s.len, 0u);
    }
    str_rec out;
    EXPECT_EQ(ferry_convert_nodeid_to_url(258, &out), 0); // the platform's own service behind the test's
    EXPECT_EQ(out.text(), "scp://127.100.1.2/");
}

// Runs op with its n-th storage request failing, for n = 1, 2, ... until op
// makes fewer requests than n. Every failing run must return ENOMEM, and the
// last run the result op has without failures; the sanitizer build checks
// that none leaks.
void sweep(const std::string &name, const std::function<int()> &op)
{
    dyn_str_fail_nth_alloc(0);
    const int plain = op();
    for (unsigned long n = 1;; ++n) {
        dyn_str_fail_nth_alloc(n);
        int rc = op();
        unsigned long made = dyn_str_fail_nth_alloc(0);
        if (made < n) {
            EXPECT_EQ(rc, plain) << name << ": no failure injected";
            EXPECT_GT(n, 1u) << name << ": made no storage request at all";
            return;
        }
        EXPECT_EQ(rc, ENOMEM) << name << ": storage request " << n << " of " << made << " failed";
        ASSERT_LT(n, 10000u) << name;
    }
}

TEST(AllocationFailures, EveryFailurePathReturnsENOMEM)
{
    const char *kSecret = "s3cr3t pw";
    const std::vector<std::string> urls = {
        "http://user:s3cr3t%20pw@host:80;mgmt/dir/file?q=1",
        "scp://host:22;mgmt/x",
        "scp://host;mgmt:22/x",
        "ftp://user;mgmt@[fe80::1]:21/a%20b",
        "tftp://host//abs/file",
        "http://host:8080",
        "f:/x",
        "no_such_relative_file_h1",
        "/tmp",
        "/no_such_dir_h1/x%20y",
    };

    ft::nyx_reset();
    ft::FdCapture err(2);
    for (const std::string &text : urls) {
        sweep("parse " + text, [&] {
            url_rec u;
            return ferry_parsed_url_parse(&u, text.c_str());
        });
        sweep("basic parse " + text, [&] {
            url_rec u;
            return ferry_basic_parse_url(&u, text.c_str());
        });
        sweep("detect " + text, [&] {
            ferry_protocol_t p;
            return ferry_detect_url_protocol(text.c_str(), &p);
        });
        sweep("decode " + text, [&] {
            str_rec out;
            return ferry_percent_decode_append(&out, text.c_str());
        });
    }

    url_rec full;
    ASSERT_EQ(ferry_parsed_url_parse(&full, "ftp://us%20er:s3cr3t%20pw@[fe80::1]:21;mgmt/d//f%20g"), 0);
    for (int flags = 0; flags < 16; ++flags) {
        sweep("compose " + std::to_string(flags), [&] {
            str_rec out;
            int rc = ferry_parsed_url_to_url(&full, &out, (flags & 8) ? "/mnt/fuse/ftp/" : nullptr, flags & 1,
                                             flags & 2, flags & 4);
            EXPECT_TRUE(rc == 0 || out.s.len == 0);
            return rc;
        });
    }
    sweep("url_to_path", [&] {
        str_rec out;
        return url_to_path(&full, &out, 1);
    });
    for (int with_vrf = 0; with_vrf < 2; ++with_vrf) {
        sweep("join_hostname", [&] {
            str_rec out;
            return ferry_parsed_url_join_hostname(&full, &out, with_vrf);
        });
    }
    sweep("encode", [&] {
        str_rec out;
        return ferry_append_encoded_url_field("aaaaaaaaaaaaaaa b/c//d", &out, 1);
    });
    sweep("nodeid", [&] {
        str_rec out;
        return ferry_convert_nodeid_to_url(12, &out);
    });

    using setter = std::function<int(ferry_parsed_url_t *)>;
    const std::vector<std::pair<std::string, setter>> setters = {
        {"username", [](ferry_parsed_url_t *u) { return ferry_parsed_url_set_username(u, "user"); }},
        {"password", [&](ferry_parsed_url_t *u) { return ferry_parsed_url_set_password(u, kSecret); }},
        {"port", [](ferry_parsed_url_t *u) { return ferry_parsed_url_set_port(u, "22"); }},
        {"vrfname", [](ferry_parsed_url_t *u) { return ferry_parsed_url_set_vrfname(u, "mgmt", 1); }},
        {"filepath", [](ferry_parsed_url_t *u) { return ferry_parsed_url_set_filepath(u, "/x"); }},
        {"host", [](ferry_parsed_url_t *u) { return ferry_parsed_url_set_host(u, "[fe80::1]:22;mgmt"); }},
        {"host;vrf:port", [](ferry_parsed_url_t *u) { return ferry_parsed_url_set_host(u, "h;v:1"); }},
    };
    for (const auto &entry : setters) {
        const setter &set = entry.second;
        sweep("set " + entry.first, [&] {
            url_rec u(FERRY_PROTOCOL_HTTPS);
            return set(&u);
        });
    }

    std::string out = err.stop();
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos);
    for (const ft::nyx_call &c : ft::nyx_calls())
        EXPECT_EQ(c.text.find("s3cr3t"), std::string::npos) << c.text;
    // The failures that are reported carry the system's text for ENOMEM.
    EXPECT_NE(out.find("unable to set port (22): " + std::string(std::strerror(ENOMEM))), std::string::npos);
    EXPECT_NE(out.find("unable to set vrf (mgmt): " + std::string(std::strerror(ENOMEM))), std::string::npos);
    EXPECT_NE(out.find("failed to convert url to path: " + std::string(std::strerror(ENOMEM))), std::string::npos);
    EXPECT_NE(out.find("failed to add safe char: "), std::string::npos);
    EXPECT_NE(out.find("failed to add non-safe char: %20: "), std::string::npos);
}

// The parser's appends of known length: exactly n bytes (a zero byte among
// them included), storage even for n = 0, and the string unchanged when the
// storage cannot grow.
TEST(DynStr, AppendLenTakesExactlyTheGivenBytes)
{
    str_rec s;
    ASSERT_EQ(dyn_str_append_len(&s, nullptr, 0), 0);
    ASSERT_NE(s.s.str, nullptr);
    EXPECT_EQ(s.s.len, 0u);
    ASSERT_EQ(dyn_str_append_len(&s, "abcdef", 3), 0);
    ASSERT_EQ(dyn_str_append_len(&s, "x\0y", 3), 0);
    EXPECT_EQ(std::string(s.s.str, s.s.len + 1), std::string("abcx\0y\0", 7));
    const std::string before(s.s.str, s.s.len);
    dyn_str_fail_nth_alloc(1);
    EXPECT_EQ(dyn_str_append_len(&s, std::string(100, 'z').c_str(), 100), ENOMEM);
    dyn_str_fail_nth_alloc(0);
    EXPECT_EQ(std::string(s.s.str, s.s.len), before);
}

TEST(AllocationFailures, PasswordBytesNeverShowInEncoderReports)
{
    // Long enough that the output grows while the password's safe and
    // non-safe bytes are being written.
    std::string password_text = std::string(40, 'Z');
    for (int i = 0; i < 20; ++i)
        password_text += "%7e";
    url_rec u;
    ASSERT_EQ(ferry_parsed_url_parse(&u, ("ftp://u:" + password_text + "@h/x").c_str()), 0);
    ft::nyx_reset();
    ft::FdCapture err(2);
    for (unsigned long n = 1; n < 64; ++n) {
        str_rec out;
        dyn_str_fail_nth_alloc(n);
        ferry_parsed_url_to_url(&u, &out, nullptr, 0, 1, 0);
        dyn_str_fail_nth_alloc(0);
    }
    std::string text = err.stop();
    const std::string nomem = std::strerror(ENOMEM);
    EXPECT_NE(text.find("failed to add safe char: *: " + nomem), std::string::npos) << text;
    EXPECT_NE(text.find("failed to add non-safe char: *: " + nomem), std::string::npos) << text;
    EXPECT_EQ(text.find('Z'), std::string::npos) << text;
    EXPECT_EQ(text.find("%7e"), std::string::npos) << text;
    for (const ft::nyx_call &c : ft::nyx_calls())
        EXPECT_EQ(c.text.find('Z'), std::string::npos) << c.text;
}

} // namespace
