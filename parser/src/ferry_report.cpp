// Error reporting: the one report function, the message record handed to the
// platform's error-message facility, and the reporting stream opener.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "ferry_call.h"
#include "ferry_internal.h"

namespace {
constexpr size_t REPORT_TEXT_SPACE = 2048; // text space; one more byte holds a final terminator
constexpr int REPORT_SEVERITY = 3;
} // namespace

extern "C" {

const nyx_msg_rec_t nyx_msg_rec_libferry_err_general = {
    0, "general: %s", 0, "LIBFERRY", "MGBL", "ERR_GENERAL", {0, 0, 3, 0, 0, 0, 0, 0}, 0, {109, 355, 0, 0},
};

static_assert(sizeof(nyx_msg_rec_t) == 72, "the message record is nine 8-byte slots");

const nyx_msg_rec_t *nyx_msg_rec_libferry_err_general_getfn(void)
{
    return &nyx_msg_rec_libferry_err_general;
}

void ferry_report_err(int to_stderr, int to_log, const char *func_name, int line, const char *fmt, ...)
{
    if (!to_stderr && !to_log)
        return;

    char buf[REPORT_TEXT_SPACE + 1];
    int n;
    if (func_name != nullptr)
        n = std::snprintf(buf, REPORT_TEXT_SPACE, "ERROR(libferry) (%d)(%s@%d): ", static_cast<int>(getpid()),
                          func_name, line);
    else
        n = std::snprintf(buf, REPORT_TEXT_SPACE, "ERROR(libferry): ");
    size_t prefix_len = n < 0 ? 0 : static_cast<size_t>(n);
    if (prefix_len > REPORT_TEXT_SPACE - 1)
        prefix_len = REPORT_TEXT_SPACE - 1;
    buf[prefix_len] = '\0';
    buf[REPORT_TEXT_SPACE] = '\0';

    va_list ap;
    va_start(ap, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started by va_start above
    std::vsnprintf(buf + prefix_len, REPORT_TEXT_SPACE - prefix_len, fmt, ap);
#pragma GCC diagnostic pop
    va_end(ap);
    buf[REPORT_TEXT_SPACE] = '\0';

    // ferry_copy keeps the cause for its outcome, and may want silence.
    ferry_call_note_report(buf + prefix_len);
    if (ferry_call_quiet())
        return;
    if (to_stderr)
        std::fprintf(stderr, "%s\n", buf);
    if (to_log)
        nyx_errmsg(nyx_msg_rec_libferry_err_general_getfn(), REPORT_SEVERITY, buf);
}

int fopen_wrapper(const char *path, const char *mode, FILE **out, const char *caller, int caller_line,
                  const char *display)
{
    FILE *fp = fopen64(path, mode);
    if (fp != nullptr) {
        *out = fp;
        return 0;
    }
    int err = errno;
    *out = nullptr;
    FERRY_REPORT("fopen(%s, %s) (%s@%d) failed: %s", display != nullptr ? display : path, mode, caller,
                 caller_line, std::strerror(err));
    return err;
}

} // extern "C"
