// What ferrycp writes on standard error: its own lines, and the progress line
// that the copy's progress callback draws on a terminal.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ferrycp_parts.h"

namespace ferrycp
{
namespace
{

constexpr int64_t REDRAW_NS = 250'000'000; // four lines a second at most
// Back to column one, then erase to the end of the line. Being an array, it counts its terminating
// zero in sizeof, so the writes take one less.
const char erase_line[] = "\r\033[K";

// Continues after short writes and interruptions. Any other failure drops the rest without telling
// the caller.
void write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// The monotonic clock keeps rates and redraw times right when the system time is changed.
int64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string human_bytes(int64_t n)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(n);
    int u = 0;
    // 1536 becomes "1.5 KiB". The bound on u stops at TiB, so larger amounts stay in that unit.
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
    else
        std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

std::string clock_text(long long seconds)
{
    char buf[32];
    // 125 seconds give "02:05" and 3725 give "1:02:05".
    if (seconds >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    else
        std::snprintf(buf, sizeof buf, "%02lld:%02lld", seconds / 60, seconds % 60);
    return buf;
}

} // namespace

// Control bytes and DEL become \xNN, so an escape byte shows as \x1b and cannot steer the
// terminal. Bytes from 0x80 up pass unchanged, which keeps UTF-8 names readable.
std::string printable(const std::string &text)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7f) {
            out += ch;
            continue;
        }
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 0x0f];
    }
    return out;
}

// With 1 MiB of 4 MiB done after 2 seconds the rate is 512 KiB/s, and the 3 MiB left need 6
// seconds: "1.0 MiB / 4.0 MiB  25%  512.0 KiB/s  00:06 left". A total of zero or less counts as
// unknown and leaves only amount and rate.
std::string progress_text(int64_t done, int64_t total, double seconds)
{
    // Too short a time gives no usable rate; the first line drawn, at 0 seconds, therefore ends in
    // "--:-- left".
    const double rate = seconds > 0.05 ? static_cast<double>(done) / seconds : 0.0;
    const std::string rate_text = human_bytes(static_cast<int64_t>(rate)) + "/s";
    if (total <= 0)
        return human_bytes(done) + "  " + rate_text;
    // Capped so that a source that grew does not show more than 100%.
    const int64_t shown = done < total ? done : total;
    std::string text = human_bytes(shown) + " / " + human_bytes(total) + "  " +
                       std::to_string(shown * 100 / total) + "%  " + rate_text;
    if (shown >= total)
        return text + "  " + clock_text(0) + " left";
    if (rate > 0)
        return text + "  " + clock_text(static_cast<long long>(static_cast<double>(total - shown) / rate + 0.5)) +
               " left";
    return text + "  --:-- left";
}

console::console(int err_fd, bool draw) : err_fd_(err_fd), draw_(draw) {}

// Static to fit the library's callback; self is the console passed as progress_arg.
int console::on_progress(void *self, int64_t done, int64_t total)
{
    static_cast<console *>(self)->draw(done, total);
    return 0;
}

void console::draw(int64_t done, int64_t total)
{
    if (!draw_ || done <= 0)
        return;
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t t = now_ns();
    // Time runs from the first bytes, so waiting for a connection does not lower the rate.
    if (first_ns_ < 0)
        first_ns_ = t;
    // The line that reaches a known total is always drawn, once.
    const bool completes = total > 0 && done >= total && !drew_total_;
    if (!completes && last_ns_ >= 0 && t - last_ns_ < REDRAW_NS)
        return;
    drew_total_ = drew_total_ || completes;
    last_ns_ = t;
    // The erase after the text removes what remains of a longer earlier line.
    const std::string line = std::string("\r") + progress_text(done, total, static_cast<double>(t - first_ns_) / 1e9) +
                             "\033[K";
    write_all(err_fd_, line.data(), line.size());
    shown_ = true;
}

void console::say(const std::string &line)
{
    std::lock_guard<std::mutex> lock(mu_);
    // A progress line still on the terminal is removed first, or the message would be written into
    // it.
    if (shown_) {
        write_all(err_fd_, erase_line, sizeof erase_line - 1);
        shown_ = false;
    }
    // The newline is added after printable, which would otherwise turn it into \x0a.
    const std::string text = printable(line) + "\n";
    write_all(err_fd_, text.data(), text.size());
}

void console::erase_now()
{
    // Called from the signal clean-up, which must not wait for a lock a
    // stopped thread may hold: the erase is one write either way.
    if (draw_)
        write_all(err_fd_, erase_line, sizeof erase_line - 1);
}

void console::end_progress()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (shown_) {
        write_all(err_fd_, erase_line, sizeof erase_line - 1);
        shown_ = false;
    }
}

} // namespace ferrycp
