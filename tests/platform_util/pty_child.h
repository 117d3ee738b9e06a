// A child process on a pseudo-terminal of its own, driven from the parent the
// way a person at a terminal would: wait for text, type keys, send signals,
// and look at the terminal's settings from outside.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <string>

namespace ft
{

class PtyChild
{
  public:
    // Forks; the child gets the terminal as its controlling terminal and as
    // descriptors 0, 1 and 2, runs body, flushes stdio and exits with its result.
    explicit PtyChild(const std::function<int()> &body);
    ~PtyChild();
    PtyChild(const PtyChild &) = delete;
    PtyChild &operator=(const PtyChild &) = delete;

    // Reads output until text appears after the previous match; false on
    // time-out or when the child's side is gone. before (if given) receives
    // the output between the previous match and this one.
    bool expect(const std::string &text, int timeout_ms = 5000, std::string *before = nullptr);
    // Everything the child wrote since the previous match (or the start).
    std::string since_last_match() const { return out_.substr(mark_); }
    void send(const std::string &keys);
    // Waits for the child and reads what is left; returns the wait status.
    int wait(int timeout_ms = 10000);
    pid_t pid() const { return pid_; }
    // The terminal's settings as the child's side has them now, and as they
    // were before the child started.
    struct termios settings() const;
    // Changes the terminal's settings as a program on it would.
    void change_settings(const struct termios &t) const;
    const struct termios &initial_settings() const { return initial_; }
    const std::string &output() const { return out_; }

  private:
    bool read_some(int timeout_ms);
    int master_ = -1, slave_ = -1;
    pid_t pid_ = -1;
    struct termios initial_ {
    };
    std::string out_;
    size_t mark_ = 0;
};

// The settings that matter to a user, compared field by field.
bool same_settings(const struct termios &a, const struct termios &b);
// Text with control bytes shown as \xNN, for readable results.
std::string escaped(const std::string &text);

} // namespace ft
