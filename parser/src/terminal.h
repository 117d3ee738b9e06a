// The process's questions at the terminal. Every question the library asks
// (a URL field, visible or hidden, and the overwrite confirmation) is asked
// during a turn: the turn holds the one question lock of the process,
// so two questions never overlap and never save each other's terminal
// settings or signal handlers as "the caller's". The turn also owns the one
// line editor handle of the process.
#ifndef FERRY_TERMINAL_H
#define FERRY_TERMINAL_H

#include <cstddef>

#include "zt_getline.h"

namespace ferry_terminal
{

class turn
{
  public:
    // Waits for the question lock; a wait is announced to the contended-lock
    // registration under func and line (the asking step's name).
    turn(const char *func, int line);
    ~turn();
    turn(const turn &) = delete;
    turn &operator=(const turn &) = delete;

    // 0 when the turn is held, else the error that kept the lock from being
    // taken (nothing may be asked then).
    int error() const { return error_; }

    // The process's line editor handle, made on first use and kept; null when
    // it cannot be made.
    zt_getline_data_t *editor();

    // Shows prompt and reads a line with the echo off into line (max_chars
    // bytes and a terminating zero; longer input is left unread). Control-C,
    // control-Z and the terminal's own interrupt, suspend and quit keys cancel;
    // so does a signal that takes the terminal back. Returns 0, EINTR when
    // cancelled (the text read so far is dropped), or the errno of a failed
    // terminal call or read.
    int read_hidden(const char *prompt, char *line, size_t max_chars);

  private:
    int error_;
};

} // namespace ferry_terminal

#define FERRY_TERMINAL_TURN(name) ferry_terminal::turn name(__func__, __LINE__)

#endif
