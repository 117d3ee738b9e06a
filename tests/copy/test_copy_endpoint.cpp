// Copy endpoints: filling and releasing them, the display form of a path,
// rewinding a stream, and the temporary-file endpoint.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "copy_test_util.h"
#include "ferry_internal.h"
#include "test_support.h"

namespace
{
// When set, the next strdup of this program (and of libferry, which binds to
// it) fails as if memory were exhausted.
bool g_fail_strdup = false;
} // namespace

extern "C" __attribute__((visibility("default"))) char *strdup(const char *s)
{
    if (g_fail_strdup) {
        g_fail_strdup = false;
        errno = ENOMEM;
        return nullptr;
    }
    size_t n = std::strlen(s) + 1;
    char *p = static_cast<char *>(std::malloc(n));
    if (p != nullptr)
        std::memcpy(p, s, n);
    return p;
}

namespace
{

std::string display_of(const char *path)
{
    dyn_str_t out;
    dyn_str_zero_init(&out);
    EXPECT_EQ(ferry_display_path(path, &out), 0);
    std::string s = out.str != nullptr ? out.str : "";
    dyn_str_free(&out);
    return s;
}

TEST(Endpoint, DisplayFormMasksOnlyTheUrlPassword)
{
    struct row {
        const char *path, *want;
    } rows[] = {
        {"ftp://u:secret@h/x", "ftp://u:*@h/x"},
        {"scp://u:p:w@h:22/x", "scp://u:*@h:22/x"}, // from the first ':' ...
        {"http://u:p@ss@h/x", "http://u:*@h/x"},    // ... to the last '@'
        {"ftp://u:pw@[fe80::1]:21;mgmt/d", "ftp://u:*@[fe80::1]:21;mgmt/d"},
        {"//ftp:u:pw@h/x", "//ftp:u:*@h/x"}, // leading slashes, no "//" after the scheme
        {"ftp://u@h/x", "ftp://u@h/x"},      // no password
        {"ftp://h:21/x", "ftp://h:21/x"},    // a port is no password
        {"ftp://h/a:b@c", "ftp://h/a:*@c"},  // does not parse: a raw '@' ends user information
        {"/tmp/a:b@c", "/tmp/a:b@c"},        // a local path
        {"", ""},
    };
    for (const row &r : rows)
        EXPECT_EQ(display_of(r.path), r.want) << r.path;
}

TEST(Endpoint, StreamWithoutPathIsLocalAndNeverPrompts)
{
    FILE *fp = tmpfile();
    ferry_file_t f;
    std::memset(&f, 0x5a, sizeof f); // init needs no prepared record
    EXPECT_EQ(ferry_file_init(&f, nullptr, fp, FERRY_FLAG_PROMPT | FERRY_FLAG_ASK_PASSWORD), 0);
    EXPECT_EQ(f.fp, fp);
    EXPECT_EQ(f.path, nullptr);
    EXPECT_EQ(f.fp_owned, 0);
    EXPECT_EQ(f.path_owned, 0);
    EXPECT_EQ(f.parsed_url.protocol, FERRY_PROTOCOL_UNKNOWN);
    EXPECT_EQ(f.parsed_url.filepath.len, 0u);
    ferry_file_free(&f);
    // The caller's stream survives the release.
    EXPECT_GE(std::fputs("still open", fp), 0);
    EXPECT_EQ(std::fflush(fp), 0);
    std::fclose(fp);
}

TEST(Endpoint, NoStreamAndNoPathIsInvalidAndLeavesTheRecord)
{
    char empty[] = "";
    for (char *path : {static_cast<char *>(nullptr), empty}) {
        ferry_file_t f, before;
        std::memset(&f, 0, sizeof f); // defined padding, for the byte comparison below
        ferry_file_zero_init(&f);
        std::memcpy(&before, &f, sizeof f);
        int rc = -1;
        auto reports = ct::reports_of([&] { rc = ferry_file_init(&f, path, nullptr, 0); });
        EXPECT_EQ(rc, EINVAL);
        EXPECT_EQ(reports, (std::vector<ct::report>{{"ferry_file_init", "file is invalid"}}));
        EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
    }
}

TEST(Endpoint, FailedParseReportsTheMaskedPathAndKeepsTheCallersThings)
{
    FILE *fp = tmpfile();
    char *path = strdup("ftp://u:hunter2@h/a b");
    ferry_file_t f;
    int rc = -1;
    std::string raw;
    std::vector<std::string> logged;
    auto reports = ct::reports_of([&] { rc = ferry_file_init(&f, path, fp, 0); }, &raw, &logged);
    EXPECT_EQ(rc, EINVAL);
    EXPECT_EQ(reports, (std::vector<ct::report>{{"ferry_file_init", "path=ftp://u:*@h/a b: Invalid argument"}}));
    EXPECT_NE(raw.find("Invalid argument\n\n"), std::string::npos) << "the message carries its own newline";
    EXPECT_EQ(raw.find("hunter2"), std::string::npos);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].find("hunter2"), std::string::npos);
    EXPECT_EQ(f.fp, nullptr);
    EXPECT_EQ(f.path, nullptr);
    EXPECT_STREQ(path, "ftp://u:hunter2@h/a b");
    EXPECT_NE(fcntl(fileno(fp), F_GETFD), -1);
    std::free(path);
    std::fclose(fp);
}

TEST(Endpoint, RewindGoesToTheStartOrReportsWhyNot)
{
    FILE *fp = tmpfile();
    std::fputs("abc", fp);
    std::fflush(fp);
    std::fgetc(fp); // at the end: sets the end-of-file indicator
    ASSERT_TRUE(std::feof(fp));
    EXPECT_EQ(ferry_safe_rewind(fp), 0);
    EXPECT_EQ(std::ftell(fp), 0);
    EXPECT_FALSE(std::feof(fp));
    std::fclose(fp);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    FILE *in = fdopen(p[0], "rb");
    char addr[32];
    std::snprintf(addr, sizeof addr, "%p", static_cast<void *>(in));
    int rc = -1;
    auto reports = ct::reports_of([&] { rc = ferry_safe_rewind(in); });
    EXPECT_EQ(rc, ESPIPE);
    EXPECT_EQ(reports, (std::vector<ct::report>{
                           {"ferry_safe_rewind", std::string("fseek(") + addr + ") failed: Illegal seek"}}));
    std::fclose(in);
    close(p[1]);
}

TEST(Endpoint, TemporaryFileIsNamedThroughProcAndGoneAfterRelease)
{
    const int fds_before = ft::count_open_fds();
    ferry_file_t tmp;
    std::memset(&tmp, 0, sizeof tmp);
    ASSERT_EQ(ferry_file_open_tmp(&tmp), 0);
    const std::string name = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fileno(tmp.fp));
    EXPECT_EQ(std::string(tmp.path), name);
    EXPECT_EQ(tmp.path_owned, 1);
    EXPECT_EQ(tmp.fp_owned, 1);
    EXPECT_EQ(tmp.parsed_url.protocol, FERRY_PROTOCOL_FILE);
    // Transports use the parsed path: it stays the descriptor's name, never
    // what that name resolves to in /tmp.
    EXPECT_EQ(std::string(tmp.parsed_url.filepath.str), name);

    // The name reaches the same file as the stream.
    std::fputs("through the stream", tmp.fp);
    std::fflush(tmp.fp);
    EXPECT_EQ(ft::read_file(name), "through the stream");

    ferry_file_free(&tmp);
    EXPECT_EQ(tmp.fp, nullptr);
    EXPECT_EQ(tmp.path, nullptr);
    EXPECT_FALSE(ft::file_exists(name));
    EXPECT_EQ(ft::count_open_fds(), fds_before);
}

TEST(Endpoint, TemporaryFileWithoutMemoryForItsNameClosesTheStream)
{
    const int fds_before = ft::count_open_fds();
    ferry_file_t tmp;
    std::memset(&tmp, 0, sizeof tmp);
    g_fail_strdup = true;
    EXPECT_EQ(ferry_file_open_tmp(&tmp), ENOMEM);
    g_fail_strdup = false;
    EXPECT_EQ(tmp.fp, nullptr);
    EXPECT_EQ(tmp.path, nullptr);
    EXPECT_EQ(ft::count_open_fds(), fds_before);
}

} // namespace
