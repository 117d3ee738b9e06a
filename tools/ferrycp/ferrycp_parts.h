// The pieces of ferrycp beside its main flow: what it writes on standard
// error (its own lines and the progress line) and the clean end on a signal.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace ferrycp
{

// text with its control bytes (below 0x20, and 0x7f) shown as \xNN: a name
// or URL in a message never reaches the terminal raw (an ESC there would
// move the cursor or change the colours).
std::string printable(const std::string &text);

// The progress line as the copy's progress callback draws it, in one place:
// bytes, total, percentage, rate and time left when the total is known,
// bytes and rate when it is not. Nothing is drawn before the first byte (a
// question asked before it, ssh's password question among them, stays
// visible), at most a few times a second, and only on a terminal.
std::string progress_text(int64_t done, int64_t total, double seconds);

class console
{
  public:
    // err_fd: where the lines go; draw: whether a progress line is drawn.
    console(int err_fd, bool draw);
    console(const console &) = delete;
    console &operator=(const console &) = delete;

    // The copy's progress callback (any thread); never cancels.
    static int on_progress(void *self, int64_t done, int64_t total);
    // ferrycp's own line (erases the progress line first).
    void say(const std::string &line);
    // Erases the progress line without waiting for anyone (signal clean-up).
    void erase_now();
    // Erases the progress line once the copy has ended.
    void end_progress();

  private:
    void draw(int64_t done, int64_t total);

    int err_fd_;
    bool draw_;
    std::mutex mu_;
    bool shown_ = false;
    int64_t first_ns_ = -1; // when the first byte was seen
    int64_t last_ns_ = -1;  // when the line was last drawn
    bool drew_total_ = false;
};

// ---- signals and children ----------------------------------------------------

// Ends every descendant of this process (children, and their children once
// they are reparented to this process) and reaps them.
void end_descendants();

} // namespace ferrycp
