// Error reporting: the one report function, the message record handed to the
// platform's error-message facility, and the reporting stream opener.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "ferry_call.h"
#include "ferry_control_chars.h"
#include "ferry_reporting.h"

namespace {
constexpr size_t REPORT_TEXT_SPACE = 2048; // text space; one more byte holds a final terminator
constexpr int REPORT_SEVERITY = 3;

// Copies the finished text into out (space bytes, terminator included) with
// every control byte shown as \xNN: a name in a message may hold any byte,
// and a raw one would reach the terminal (moving its cursor, changing its
// colours) or start a forged line in the log. A line feed that ends the text
// is the message format's own and stays. What does not fit is cut.
void escape_controls(const char *in, char *out, size_t space)
{
    static constexpr char digits[] = "0123456789abcdef";
    const size_t len = std::strlen(in);
    const size_t own_newline = len > 0 && in[len - 1] == '\n' ? len - 1 : len;
    size_t o = 0;
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (ferry_is_control(c) && i != own_newline) {
            if (o + 4 > space - 1)
                break;
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = digits[c >> 4];
            out[o++] = digits[c & 0x0f];
        } else {
            if (o + 1 > space - 1)
                break;
            out[o++] = static_cast<char>(c);
        }
    }
    out[o] = '\0';
}

bool needs_escape(const char *text)
{
    for (const char *p = text; *p != '\0'; ++p)
        if (ferry_is_control(static_cast<unsigned char>(*p)) && !(*p == '\n' && p[1] == '\0'))
            return true;
    return false;
}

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
    va_list ap;
    // Silence: the text is only kept as the call's cause, without the prefix
    // (which costs a system call) and unescaped (the outcome escapes it).
    if (ferry_call_quiet()) {
        va_start(ap, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started by va_start above
        std::vsnprintf(buf, REPORT_TEXT_SPACE, fmt, ap);
#pragma GCC diagnostic pop
        va_end(ap);
        buf[REPORT_TEXT_SPACE] = '\0';
        ferry_call_note_report(buf);
        return;
    }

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

    va_start(ap, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started by va_start above
    std::vsnprintf(buf + prefix_len, REPORT_TEXT_SPACE - prefix_len, fmt, ap);
#pragma GCC diagnostic pop
    va_end(ap);
    buf[REPORT_TEXT_SPACE] = '\0';

    char escaped[REPORT_TEXT_SPACE + 1];
    const char *text = buf;
    if (needs_escape(buf)) {
        escape_controls(buf, escaped, REPORT_TEXT_SPACE);
        text = escaped;
    }

    // ferry_copy keeps the cause for its outcome.
    ferry_call_note_report(buf + prefix_len); // escaped by the outcome itself
    if (to_stderr)
        std::fprintf(stderr, "%s\n", text);
    if (to_log)
        nyx_errmsg(nyx_msg_rec_libferry_err_general_getfn(), REPORT_SEVERITY, text);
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
