// The retry policy's waits and Retry-After, and the name of a kept partial
// download, which must not depend on (or show) the URL's password.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "ferry_http_partial.h"
#include "ferry_retry.h"

namespace
{

TEST(FerryRetry, WaitsGrowToTheCapAndHonourRetryAfter)
{
    struct row {
        int n;
        double jitter;
        int64_t retry_after, want;
    } rows[] = {
        {1, 0.0, -1, 1000},      {1, 0.999, -1, 751},  {2, 0.0, -1, 2000},   {3, 0.5, -1, 3500},
        {7, 0.0, -1, 60000},     {40, 0.0, -1, 60000}, {1, 0.0, 2000, 2000}, {5, 0.0, 2000, 16000},
        {1, 0.0, 600000, 60000}, {1, 7.0, -1, 1000}, // a jitter out of range counts as none
    };
    for (const row &r : rows)
        EXPECT_EQ(ferry_retry::wait_ms(r.n, r.jitter, r.retry_after), r.want)
            << r.n << " " << r.jitter << " " << r.retry_after;
}

TEST(FerryRetry, RetryAfterAsSecondsOrDate)
{
    const time_t now = 1700000000; // Tue, 14 Nov 2023 22:13:20 GMT
    struct row {
        const char *value;
        int64_t want;
    } rows[] = {
        {"2", 2000},
        {" 0 ", 0},
        {"3600", 60000},
        {"99999999999999999999", -1},
        {"2s", -1},
        {"", -1},
        {"Tue, 14 Nov 2023 22:13:30 GMT", 10000},
        {"Tue, 14 Nov 2023 22:13:00 GMT", 0},
        {"Tue, 14 Nov 2023 22:13:30", -1},
    };
    for (const row &r : rows)
        EXPECT_EQ(ferry_retry::retry_after_ms(r.value, now), r.want) << "'" << r.value << "'";
    EXPECT_EQ(ferry_retry::retry_after_ms(nullptr, now), -1);
}

TEST(FerryPartial, NameLeavesThePasswordOut)
{
    struct row {
        const char *url, *want;
    } rows[] = {
        {"http://op:secret@h:8080/f", "http://op@h:8080/f"},
        {"https://op:@h/f", "https://op@h/f"},
        {"http://op:a:b@h/f?q=1", "http://op@h/f?q=1"},
        {"http://op@h/f", "http://op@h/f"},
        {"http://h/a:b@c", "http://h/a:b@c"}, // an '@' of the path is no user information
        {"http://h", "http://h"},
    };
    for (const row &r : rows)
        EXPECT_EQ(ferry_url_without_password(r.url), r.want) << r.url;

    const std::string a = ferry_partial_name("http://op:secret@h/f");
    EXPECT_EQ(a, ferry_partial_name("http://op:other@h/f"));
    EXPECT_NE(a, ferry_partial_name("http://op:secret@h/g"));
    EXPECT_NE(a, ferry_partial_name("http://ops:secret@h/f"));
    EXPECT_EQ(a.rfind(".ferry-partial-", 0), 0u);
    EXPECT_EQ(a.size(), std::string(".ferry-partial-").size() + 16);
    EXPECT_EQ(a.find("secret"), std::string::npos);
}

} // namespace
