/*
 * Runs a function in a forked child on a pseudo-terminal while the parent plays the user on the
 * master side. Output travels through read_some into out_, and expect searches it from mark_,
 * which moves past each match so that no text is matched twice. wait reaps the child and sets pid_
 * to -1, which tells the destructor that nothing is left to kill. The parent keeps slave_ open
 * throughout, so settings can be read or changed even after the child has ended.
 */
#include "pty_child.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace ft
{

PtyChild::PtyChild(const std::function<int()> &body)
{
    struct winsize ws = {24, 80, 0, 0};
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0)
        throw std::runtime_error("openpty failed");
    initial_ = settings();
    // Output still buffered at the fork would be copied into the child and written twice.
    fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        close(master_);
        if (login_tty(slave_) != 0)
            _exit(120);
        int rc = body();
        fflush(nullptr);
        // _exit skips the exit handlers and static destructors inherited from the test process.
        _exit(rc);
    }
    // The parent keeps its own handle to the child's side, so the terminal's
    // settings can still be read after the child is gone.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtyChild::~PtyChild()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(master_);
    close(slave_);
}

bool PtyChild::read_some(int timeout_ms)
{
    struct pollfd pfd = {master_, POLLIN, 0};
    int r = poll(&pfd, 1, timeout_ms);
    // While the parent holds slave_, the child's exit causes no hang-up on the master, so the end
    // of output shows as a time-out.
    if (r <= 0)
        return false;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0)
        return false;
    out_.append(buf, static_cast<size_t>(n));
    return true;
}

bool PtyChild::expect(const std::string &text, int timeout_ms, std::string *before)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Searching again from mark_ finds text that was split over two reads.
        size_t at = out_.find(text, mark_);
        if (at != std::string::npos) {
            if (before != nullptr)
                *before = out_.substr(mark_, at - mark_);
            mark_ = at + text.size();
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !read_some(static_cast<int>(left.count())))
            return false;
    }
}

void PtyChild::send(const std::string &keys)
{
    size_t off = 0;
    while (off < keys.size()) {
        ssize_t n = write(master_, keys.data() + off, keys.size() - off);
        if (n <= 0)
            throw std::runtime_error("write to the terminal failed");
        off += static_cast<size_t>(n);
    }
}

int PtyChild::wait(int timeout_ms)
{
    int status = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pid_ > 0) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        // Draining while waiting matters: a child blocked on a full terminal buffer would never
        // exit.
        read_some(20);
    }
    // Collects the remaining output until the terminal has been quiet for 50 ms.
    while (read_some(50)) {
    }
    return status;
}

void PtyChild::change_settings(const struct termios &t) const
{
    if (tcsetattr(slave_, TCSANOW, &t) != 0)
        throw std::runtime_error("tcsetattr failed");
}

struct termios PtyChild::settings() const
{
    struct termios t;
    memset(&t, 0, sizeof t);
    if (tcgetattr(slave_, &t) != 0)
        throw std::runtime_error("tcgetattr failed");
    return t;
}

bool same_settings(const struct termios &a, const struct termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

std::string escaped(const std::string &text)
{
    std::string out;
    // As unsigned char, bytes from 0x80 up are not below 0x20, so UTF-8 passes unchanged while a
    // line feed becomes \x0a.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace ft
