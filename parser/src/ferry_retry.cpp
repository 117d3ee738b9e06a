// The retry policy: which failures are transient and how long to wait.
#include "ferry_retry.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "httpc.h"

namespace ferry_retry
{

bool transient_http(int32_t result, int32_t status)
{
    switch (result) {
    case HTTPC_ERR_CONNECT:
    case HTTPC_ERR_TIMEOUT:
    case HTTPC_ERR_TRANSFER:
        return true;
    case HTTPC_RESPONSE:
        return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
    // Any other client result is final, and the status is not looked at.
    default:
        return false;
    }
}

bool transient_mounted(int err)
{
    return err == ECONNREFUSED || err == ECONNRESET || err == ENOTCONN || err == ETIMEDOUT || err == EIO ||
           err == EAGAIN;
}

int64_t wait_ms(int n, double jitter, int64_t retry_after_ms)
{
    int64_t base = FIRST_WAIT_MS;
    // Stopping at the cap keeps a large n from overflowing: n = 3 gives 4000, n = 7 or more stops
    // at 64000 and is cut to 60000.
    for (int i = 1; i < n && base < MAX_WAIT_MS; ++i)
        base *= 2;
    if (base > MAX_WAIT_MS)
        base = MAX_WAIT_MS;
    if (jitter < 0 || jitter >= 1)
        jitter = 0;
    // Jitter only shortens the wait, by less than a quarter: base 4000 with jitter 0.5 gives 3500.
    int64_t wait = base - static_cast<int64_t>(static_cast<double>(base) * 0.25 * jitter);
    // A retry_after_ms of -1 (no usable header) never wins here, so it needs no case of its own.
    if (retry_after_ms > wait)
        wait = retry_after_ms;
    return wait > MAX_WAIT_MS ? MAX_WAIT_MS : wait;
}

int64_t retry_after_ms(const char *value, time_t now)
{
    if (value == nullptr)
        return -1;
    while (*value == ' ' || *value == '\t')
        ++value;
    if (*value >= '0' && *value <= '9') {
        char *end = nullptr;
        // strtoll tells overflow through errno, which a success leaves untouched, so a stale value
        // must go first.
        errno = 0;
        long long s = std::strtoll(value, &end, 10);
        while (*end == ' ' || *end == '\t')
            ++end;
        if (errno != 0 || *end != '\0')
            return -1;
        // Compared in seconds, before multiplying, so a huge count cannot overflow.
        return s > MAX_WAIT_MS / 1000 ? MAX_WAIT_MS : s * 1000;
    }
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    const char *end = strptime(value, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (end == nullptr || *end != '\0')
        return -1;
    // The parsed fields are UTC; mktime would shift them by the local zone.
    const time_t at = timegm(&tm);
    if (at <= now)
        return 0;
    const int64_t ms = static_cast<int64_t>(at - now) * 1000;
    return ms > MAX_WAIT_MS ? MAX_WAIT_MS : ms;
}

} // namespace ferry_retry
