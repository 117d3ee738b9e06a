/*
 * When a failed copy is tried again, and how long it waits first: the
 * transient failures of each route, the growing wait with its jitter, and an
 * HTTP Retry-After read as a wait. Pure functions; the call state
 * (ferry_call.h) keeps the count and does the waiting.
 */
#ifndef FERRY_RETRY_H
#define FERRY_RETRY_H

#include <cstdint>
#include <ctime>

namespace ferry_retry
{

constexpr int64_t FIRST_WAIT_MS = 1000;
constexpr int64_t MAX_WAIT_MS = 60000;

// An HTTP(S) transfer that ended with the client's result and the server's
// status (0: none): a refused or broken connection, a time-out or stall, or
// one of 408, 429, 500, 502, 503, 504.
bool transient_http(int32_t result, int32_t status);

// A mounted FTP/TFTP transfer that failed with err: a refused, reset or
// dropped connection, a time-out, or EIO, which is how the mount shows an
// FTP 4xx answer and a data connection that broke.
bool transient_mounted(int err);

// The wait before retry number n (1 for the first retry): 1 s, 2 s, 4 s ...
// up to MAX_WAIT_MS, each drawn from its upper three quarters (jitter in
// [0, 1) from the caller), and never shorter than retry_after_ms (a
// server's Retry-After) nor longer than MAX_WAIT_MS.
int64_t wait_ms(int n, double jitter, int64_t retry_after_ms);

// A Retry-After value (delta-seconds or an HTTP date) as milliseconds from
// now; -1 when it is neither.
int64_t retry_after_ms(const char *value, time_t now);

} // namespace ferry_retry

#endif
