// How ferrycp words a failed copy's result: each route's values read in
// their own domain, so an HTTP client code or an scp runner value never turns
// into an unrelated errno text.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ferrycp_parts.h"

namespace
{

using ferrycp::failure_reason;
using ferrycp::route;

// What the library reports once the HTTP transfer has run.
const std::vector<std::string> http_ran = {
    "ERROR(libferry) (1)(https_response_data_cb@183): error occurred during copy operation: x",
    "ERROR(libferry) (1)(ferry_remote_http@281): ferry_http failed"};

TEST(FerrycpOutcome, HttpClientCodesAreNeverErrnoTexts)
{
    // The expected text sits beside each code, so a new client code needs its own row here; 13 has
    // no row and is covered only by the range loop below.
    struct row {
        int code;
        const char *reason;
    };
    for (const row &c :
         {row{9, "host not found"}, row{10, "connection refused"}, row{11, "certificate not trusted"},
          row{12, "timed out"}, row{14, "transfer broken off"}, row{15, "VRF not usable"}, row{16, "redirect refused"},
          row{17, "HTTP engine libcurl.so.4 could not be loaded"}})
        EXPECT_EQ(failure_reason(c.code, route::http, http_ran), c.reason) << c.code;
    // Codes 2 to 17 are also valid errno numbers: on Linux 12 is ENOMEM, yet over HTTP it must
    // read "timed out". Code 4 is EINTR there, which the local route words as "cancelled".
    for (int code = 2; code <= 17; ++code) {
        std::string r = failure_reason(code, route::http, http_ran);
        EXPECT_NE(r, std::strerror(code)) << code;
        EXPECT_NE(r, "cancelled") << code;
    }
}

TEST(FerrycpOutcome, HttpStatusAndWordsOfTheLibrary)
{
    std::vector<std::string> lines = http_ran;
    // The status line comes after two general failure lines, so the reason must be picked out from
    // among them.
    lines.push_back("ERROR(libferry) (1)(https_response_data_cb@190): HTTP response received: 404 Not Found");
    EXPECT_EQ(failure_reason(1, route::http, lines), "HTTP 404 Not Found");
    EXPECT_EQ(failure_reason(1, route::http,
                             {"ERROR(libferry) (1)(cb@1): HTTPC response: Failed to connect to 127.0.0.1 port 1: "
                              "Connection refused"}),
              "connection refused");
    // No status follows "HTTP response received" here, so the wording falls back to a general
    // refusal.
    EXPECT_EQ(failure_reason(1, route::http, {"ERROR(libferry) (1)(cb@1): error occurred: HTTP response received"}),
              "the server refused the request");
    EXPECT_EQ(failure_reason(1, route::http, {}), "transfer failed");
    // A local file that could not be opened before any request: errno.
    EXPECT_EQ(failure_reason(ENOENT, route::http, {"ERROR(libferry) (1)(ferry_open_files@100): failed to open src"}),
              std::strerror(ENOENT));
}

TEST(FerrycpOutcome, ScpRunnerValuesAndErrnoValues)
{
    // An exit status is carried as 0x100 plus the status, so 257 means 1; the largest, 0x100 + 255
    // = 0x1FF, stays below the signal values that start at 0x200.
    EXPECT_EQ(failure_reason(0x100 + 1, route::scp, {"scp: /x: No such file or directory"}),
              "scp exited with status 1");
    EXPECT_EQ(failure_reason(0x100 + 255, route::scp, {"ssh: connect to host h port 1: Connection refused"}),
              "connection refused (scp exited with status 255)");
    EXPECT_EQ(failure_reason(0x200 + 9, route::scp, {}), "scp was ended by signal 9");
    // Below 0x100 the scp value is a plain errno, but EACCES gets its own wording instead of
    // strerror's.
    EXPECT_EQ(failure_reason(EACCES, route::scp, {"ERROR(libferry) (1)(ferry_remote_scp@151): failed"}),
              "login refused");
    EXPECT_EQ(failure_reason(EINTR, route::local, {}), "cancelled");
    EXPECT_EQ(failure_reason(ENOSPC, route::local, {}), std::strerror(ENOSPC));
}

} // namespace
