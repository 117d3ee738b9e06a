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

// The target compiles the report function without the copy call it serves:
// no call asks for the cause, and every report is formatted and escaped but
// not written (thousands of refused inputs a second would only fill stderr).
extern "C" void ferry_call_note_report(const char *text)
{
    (void)text;
}

extern "C" int ferry_call_quiet(void)
{
    return 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ferry_url_fuzz_check(data, size);
    return 0;
}
