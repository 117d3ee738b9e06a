// libFuzzer target for the URL model: arbitrary text through the parser,
// the composer under every flag and the host splitter, plus the round trip.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "nyx.h"
#include "url_fuzz_check.h"

// Malformed inputs are reported, thousands per second; the facility would
// file each one with the system logger. The harness takes them instead.
extern "C" int nyx_errmsg(const nyx_msg_rec_t *rec, int severity, ...)
{
    (void)rec;
    (void)severity;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ferry_url_fuzz_check(data, size);
    return 0;
}
