// How a password is shown: the text rule on typed paths and URLs, and the
// same result as the composer's own masked form on every composed URL.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "dyn_str.h"
#include "ferry_internal.h"
#include "nyx_recorder.h"
#include "test_support.h"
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
        // Texts that do not parse: the user information runs to the last '@'
        // wherever the '/' and ':' are, so a password holding them is hidden.
        {"ftp://u:S3CRET/x@srv/y", "ftp://u:*@srv/y"},
        {"ftp://u:a/b@c/d@srv/y", "ftp://u:*@srv/y"},
        {"ftp:/u:pw@srv/y", "ftp:/u:*@srv/y"},
        {"ftp:///u:pw@srv/y", "ftp:///u:*@srv/y"},
        {"http://h/a:b@c", "http://h/a:*@c"}, // no URL has a raw '@' after its authority
        {"https://u:pw@h", "https://u:*@h"},  // no path at all
        {"///", "///"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(url_mask::masked(c.text), c.shown) << c.text;
}

// URLs that fail to parse, each with a password holding what a URL's
// authority is split at: the report of the failed parse, on standard error
// and in the facility's message, shows none of it.
TEST(UrlMask, FailedParseShowsNoPasswordText)
{
    struct Case {
        const char *url, *password;
    };
    const Case cases[] = {
        {"ftp://u:S3CRET/x@srv/y", "S3CRET/x"},
        {"ftp://u:Qz7k:Qz8y@srv/y", "Qz7k:Qz8y"},
        {"ftp://u:Kw9@Kv0/Zq1@srv/y", "Kw9@Kv0/Zq1"},
        {"ftp://u:Wp4/@h;mgmt/x", "Wp4/"},
        {"ftp:/u:Hx5@srv/y", "Hx5"},
        {"ftp:///u:Hx6@srv/y", "Hx6"},
        {"ftp://u:Hx7@srv/a@b", "Hx7"},
        {"ftp://u:Hx8#@srv/y", "Hx8#"},
        {"ftp://u:Hx9%zz@srv/y", "Hx9%zz"},
        {"scp://u:Jq1/../Jq2@srv/y", "Jq1/../Jq2"},
        {"https://u:Jq3/x@[::1]:8443/y", "Jq3/x"},
        {"ftp://[u:Jq4/x@srv/y", "Jq4/x"},
        {"http://u:Jq5@srv/a b", "Jq5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        // Every piece of the password between its delimiters stays hidden.
        std::vector<std::string> pieces;
        std::string piece;
        for (const char *p = c.password;; ++p) {
            if (*p == '\0' || std::strchr("/:@#%", *p) != nullptr) {
                if (piece.size() >= 3)
                    pieces.push_back(piece);
                piece.clear();
                if (*p == '\0')
                    break;
            } else {
                piece += *p;
            }
        }
        ASSERT_FALSE(pieces.empty());

        std::vector<char> text(c.url, c.url + std::strlen(c.url) + 1);
        ferry_file_t f;
        ft::nyx_reset();
        ft::FdCapture err(2);
        const int rc = ferry_file_init(&f, text.data(), nullptr, 0);
        const std::string reported = err.stop();
        EXPECT_EQ(rc, EINVAL);
        EXPECT_NE(reported.find("path="), std::string::npos) << reported;
        const auto logged = ft::nyx_calls();
        ASSERT_EQ(logged.size(), 1u);
        const std::string shown = url_mask::masked(c.url);
        EXPECT_NE(shown.find(":*@"), std::string::npos) << shown;
        for (const std::string &p : pieces) {
            EXPECT_EQ(reported.find(p), std::string::npos) << reported;
            EXPECT_EQ(logged[0].text.find(p), std::string::npos) << logged[0].text;
            EXPECT_EQ(shown.find(p), std::string::npos) << shown;
        }
    }
}

// Every password built from pieces joined by the bytes that delimit a URL
// (two at a time), in every written form of a URL with user information:
// no piece of it is ever shown.
TEST(UrlMask, NoPieceOfAPasswordIsShownWhateverItsDelimiters)
{
    const std::string delimiters = "/:@;?#[]% .\\";
    const char *const forms[] = {"ftp://u:%s@h/p", "scp:u:%s@h:22;mgmt/p", "//http://u:%s@[::1]:80/p@q",
                                 "ftp:///u:%s@h/", "https://d%2fu:%s@h"};
    int checked = 0;
    for (const char *form : forms) {
        for (char d1 : delimiters) {
            for (char d2 : delimiters) {
                const std::string password = std::string("Ab1") + d1 + "Cd2" + d2 + "Ef3";
                std::string url = form;
                url.replace(url.find("%s"), 2, password);
                const std::string shown = url_mask::masked(url);
                for (const char *piece : {"Ab1", "Cd2", "Ef3"})
                    ASSERT_EQ(shown.find(piece), std::string::npos) << url << " shown as " << shown;
                ++checked;
            }
        }
    }
    EXPECT_EQ(checked, 5 * 12 * 12);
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
