// The filter between the library's output and the terminal, and the progress
// line. The library marks a running HTTP transfer with a '!' a second and
// ends it with a blank line or two (the device prints them so); on a file, a
// pipe or with -q they are only noise, and where ferrycp draws its own
// progress line they would break it.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "ferrycp_parts.h"

namespace ferrycp
{
namespace
{

constexpr size_t kept_lines = 32;
const char success_text[] = "Copy is Sucessfull";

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

std::string human_bytes(long long n)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(n);
    int u = 0;
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%lld B", n);
    else
        std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

std::string clock_text(long long seconds)
{
    char buf[32];
    if (seconds >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    else
        std::snprintf(buf, sizeof buf, "%02lld:%02lld", seconds / 60, seconds % 60);
    return buf;
}

std::string link_of(const std::string &proc_name)
{
    char buf[4096];
    ssize_t n = readlink(proc_name.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    std::string s(buf, static_cast<size_t>(n));
    static const char deleted[] = " (deleted)";
    if (s.size() > sizeof deleted - 1 && s.compare(s.size() - (sizeof deleted - 1), std::string::npos, deleted) == 0)
        s.resize(s.size() - (sizeof deleted - 1));
    return s;
}

// Whether the file a descriptor names is where the copy's bytes go: the
// destination itself, or a temporary file beside it (a ".ferry-" name, or an
// unnamed O_TMPFILE one that /proc shows as "#inode").
bool is_destination_file(const std::string &target, const console::progress_watch &w)
{
    if (target == w.dest)
        return true;
    size_t slash = target.rfind('/');
    if (slash == std::string::npos || target.compare(0, slash, w.dir) != 0 || slash != w.dir.size())
        return false;
    return target.compare(slash + 1, 7, ".ferry-") == 0 || target[slash + 1] == '#';
}

} // namespace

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

console::console(int err_fd, bool quiet)
    : err_fd_(err_fd), quiet_(quiet), progress_enabled_(!quiet && isatty(err_fd) == 1)
{
    drop_marks_ = !progress_enabled_;
}

console::~console()
{
    stop_progress();
    end();
}

bool console::begin()
{
    std::fflush(stdout);
    std::fflush(stderr);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return false;
    saved_out_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    saved_err_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_out_ < 0 || saved_err_ < 0 || dup2(p[1], STDOUT_FILENO) < 0 || dup2(p[1], STDERR_FILENO) < 0) {
        int err = errno;
        close(p[0]);
        close(p[1]);
        end();
        errno = err;
        return false;
    }
    close(p[1]);
    pipe_read_ = p[0];
    closing_ = false;
    reader_ = std::thread(&console::read_loop, this, pipe_read_);
    return true;
}

void console::end()
{
    std::fflush(stdout);
    std::fflush(stderr);
    if (saved_out_ >= 0) {
        dup2(saved_out_, STDOUT_FILENO);
        close(saved_out_);
        saved_out_ = -1;
    }
    if (saved_err_ >= 0) {
        dup2(saved_err_, STDERR_FILENO);
        close(saved_err_);
        saved_err_ = -1;
    }
    closing_ = true;
    if (reader_.joinable())
        reader_.join();
    if (pipe_read_ >= 0) {
        close(pipe_read_);
        pipe_read_ = -1;
    }
}

void console::read_loop(int fd)
{
    std::string line;
    char buf[4096];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        int ready = poll(&pfd, 1, 100);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            // Nothing more once the library's side is put back; a process
            // that still holds the pipe must not keep ferrycp waiting.
            if (closing_)
                break;
            continue;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (line.empty() && c == '!') {
                if (!drop_marks_)
                    write_err("!");
            } else if (c == '\n') {
                if (!line.empty())
                    handle_line(line);
                else if (!drop_marks_)
                    write_err("\n");
                line.clear();
            } else {
                line += c;
            }
        }
    }
    if (!line.empty())
        handle_line(line);
}

void console::handle_line(const std::string &line)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(line);
        if (lines_.size() > kept_lines)
            lines_.pop_front();
    }
    if (quiet_ && line.compare(0, sizeof success_text - 1, success_text) == 0)
        return;
    write_err(printable(line) + "\n");
}

void console::write_err(const std::string &text)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (progress_shown_) {
        write_all(err_fd_, "\r\033[K", 4);
        progress_shown_ = false;
    }
    write_all(err_fd_, text.data(), text.size());
}

void console::say(const std::string &line)
{
    write_err(printable(line) + "\n");
}

void console::erase_now()
{
    // Called from the signal clean-up, which must not wait for a lock a
    // stopped thread may hold: the erase is one write either way.
    if (progress_enabled_)
        write_all(err_fd_, "\r\033[K", 4);
}

std::vector<std::string> console::library_lines()
{
    std::lock_guard<std::mutex> lock(mu_);
    return {lines_.begin(), lines_.end()};
}

void console::start_progress(const progress_watch &w, long long total)
{
    if (!progress_enabled_ || (w.fd < 0 && w.dest.empty()))
        return;
    drop_marks_ = true;
    progress_stop_ = false;
    progress_ = std::thread(&console::progress_loop, this, w, total);
}

void console::stop_progress()
{
    if (!progress_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(progress_mu_);
        progress_stop_ = true;
    }
    progress_cv_.notify_all();
    progress_.join();
    std::lock_guard<std::mutex> lock(mu_);
    if (progress_shown_) {
        write_all(err_fd_, "\r\033[K", 4);
        progress_shown_ = false;
    }
}

void console::progress_loop(progress_watch w, long long total)
{
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    std::string found_name, found_target; // the /proc/self/fd entry being watched
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(progress_mu_);
            if (progress_cv_.wait_for(lock, std::chrono::milliseconds(250), [this] { return progress_stop_; }))
                return;
        }
        struct stat st;
        bool have = false;
        if (w.fd >= 0) {
            have = fstat(w.fd, &st) == 0;
        } else {
            if (found_name.empty() || link_of(found_name) != found_target) {
                found_name.clear();
                if (DIR *d = opendir("/proc/self/fd")) {
                    while (dirent *e = readdir(d)) {
                        if (e->d_name[0] == '.')
                            continue;
                        std::string name = std::string("/proc/self/fd/") + e->d_name;
                        std::string target = link_of(name);
                        if (!target.empty() && is_destination_file(target, w)) {
                            found_name = name;
                            found_target = target;
                            break;
                        }
                    }
                    closedir(d);
                }
            }
            have = !found_name.empty() && stat(found_name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        }
        const double elapsed = std::chrono::duration<double>(clock::now() - start).count();
        if (!have || elapsed < 1.0)
            continue;
        const long long bytes = static_cast<long long>(st.st_size);
        const double rate = bytes / elapsed;
        std::string text = human_bytes(bytes) + "  " + human_bytes(static_cast<long long>(rate)) + "/s  " +
                           clock_text(static_cast<long long>(elapsed));
        if (total > 0) {
            long long pct = bytes >= total ? 100 : bytes * 100 / total;
            text += "  " + std::to_string(pct) + "%";
            if (rate > 0 && bytes < total)
                text += "  ETA " + clock_text(static_cast<long long>((total - bytes) / rate + 0.5));
        }
        std::lock_guard<std::mutex> lock(mu_);
        std::string out = "\r" + text + "\033[K";
        write_all(err_fd_, out.data(), out.size());
        progress_shown_ = true;
    }
}

} // namespace ferrycp
