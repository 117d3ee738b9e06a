// How a password is shown: the text rule on typed paths and URLs, and the
// same result as the composer's own masked form on every composed URL.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dyn_str.h"
#include "ferry_internal.h"
#include "url_mask.h"

namespace
{

TEST(UrlMask, TypedTexts)
{
    struct Case {
        const char *text, *shown;
    };
    const Case cases[] = {
        {"/var/cfg/startup.txt", "/var/cfg/startup.txt"},
        {"dir/a:b@c", "dir/a:b@c"}, // a '/' before the ':': a local path
        {"cfg:1.txt", "cfg:1.txt"},
        {"ftp://admin:s%40cret@10.0.0.5/cfg/startup.txt", "ftp://admin:*@10.0.0.5/cfg/startup.txt"},
        {"ftp://admin:s@cret@host/x", "ftp://admin:*@host/x"}, // up to the last '@'
        {"ftp://user:@host/x", "ftp://user:*@host/x"},         // an empty password is masked too
        {"ftp:u:p@h/x", "ftp:u:*@h/x"},
        {"//ftp://u:p@h/x", "//ftp://u:*@h/x"},
        {"scp://op@host;mgmt/notes.txt", "scp://op@host;mgmt/notes.txt"},
        {"ftp://user;mgmt@host:21/x", "ftp://user;mgmt@host:21/x"}, // a port is not a password
        {"tftp://[2001:db8::7]:6969/boot.img", "tftp://[2001:db8::7]:6969/boot.img"},
        {"http://h/a:b@c", "http://h/a:b@c"}, // '@' in the path only
        {"https://u:pw@h", "https://u:*@h"},  // no path at all
        {"///", "///"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(url_mask::masked(c.text), c.shown) << c.text;
}

std::string composed(const ferry_parsed_url_t &url, const char *prefix, int mask)
{
    dyn_str_t out;
    dyn_str_zero_init(&out);
    EXPECT_EQ(0, ferry_parsed_url_to_url(&url, &out, prefix, mask, 1, 1));
    std::string text = out.str != nullptr ? out.str : "";
    dyn_str_free(&out);
    return text;
}

// The text rule on a composed URL or mount path gives exactly what the
// composer gives when asked to mask, and libferry's display forms agree.
TEST(UrlMask, AgreesWithTheComposerOnComposedUrls)
{
    const char *urls[] = {
        "ftp://admin:s%40c%3Ar%2Fet@10.0.0.5/cfg/startup.txt",
        "ftp://a%40b:p%3A@host;mgmt/x",
        "ftp://user@host/x",
        "tftp://[2001:db8::7]:6969/boot.img",
        "scp://op:pw@host:2222//tmp/notes.txt",
        "http://u:p@h/dir/file?x=1",
        "ftp://user:*@host/x",
    };
    for (const char *text : urls) {
        SCOPED_TRACE(text);
        ferry_parsed_url_t url;
        ferry_parsed_url_init(&url);
        ASSERT_EQ(0, ferry_parsed_url_parse(&url, text));
        const std::string plain = composed(url, nullptr, 0), masked = composed(url, nullptr, 1);
        EXPECT_EQ(url_mask::masked(plain), masked);

        dyn_str_t shown;
        dyn_str_zero_init(&shown);
        ASSERT_EQ(0, ferry_display_path(plain.c_str(), &shown));
        EXPECT_EQ(std::string(shown.str), masked);

        const char *prefix = "/mnt/fuse/ftp/";
        const std::string mount = composed(url, prefix, 0);
        ASSERT_EQ(0, ferry_display_mounted_path(mount.c_str(), std::strlen(prefix), &shown));
        EXPECT_EQ(std::string(shown.str), composed(url, prefix, 1));
        dyn_str_free(&shown);
        ferry_parsed_url_free(&url);
    }
}

} // namespace
