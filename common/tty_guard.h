// A guarded terminal session on standard input, shared by the line editor and
// by libferry's hidden-input reader (each links its own copy).
//
// While a session is active the terminal runs with settings the caller chose
// (raw, no echo, ...). Any signal that would end or stop the process first
// gets the caller's settings back and then acts under the caller's own
// disposition: a guard handler restores the terminal, puts the caller's
// handlers back and raises the signal again. A signal taken by any thread of
// the process also wakes the thread waiting for input (through a pipe) before
// the terminal gets its echo back, so that no key typed after that point is
// read as part of the session's line.
//
// One session is active at a time in each program copy of this code; a
// session waits for the one before it.
#ifndef TTY_GUARD_H
#define TTY_GUARD_H

#include <termios.h>

#include <mutex>

namespace tty_guard
{

enum class input {
    byte,      // one byte was read
    timed_out, // nothing came within the time asked for
    end,       // end of input
    failed,    // the read failed; errno says why
    signalled, // a guarded signal arrived: the terminal has its settings back
};

class session
{
  public:
    // adjust turns the caller's settings into the session's.
    using adjust_fn = void (*)(struct termios &);

    explicit session(adjust_fn adjust) : adjust_(adjust) {}
    // Puts the caller's settings and signal handlers back when active.
    ~session();
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    // Waits for the session before this one, saves the terminal's settings,
    // installs the guard and changes the settings. 0, or the errno of the
    // failed terminal call (nothing is left changed then).
    int enter();
    // After a signal took the terminal back (and perhaps stopped the process
    // and let it go on), changes the settings again from the saved ones.
    int arm();
    // One byte from standard input; timeout_ms < 0 waits without limit.
    // The guarded signals are let through only while the thread sleeps, so
    // one that arrives between the check and the wait is not missed.
    input next_byte(unsigned char *c, int timeout_ms);
    // The settings the terminal had before the session.
    const struct termios &saved() const;

  private:
    void leave();

    adjust_fn adjust_;
    std::unique_lock<std::mutex> turn_;
    bool active_ = false;
};

} // namespace tty_guard

#endif
