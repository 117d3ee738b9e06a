// The pieces of ferrycp beside its main flow: what a failed copy's result
// means, the filter between the library's
// output and the terminal, and the clean end on a signal.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ferrycp
{

// How a copy reaches its remote side; it decides how a result is read.
enum class route { local, http, scp };

// The cause of a failed copy in plain words, from ferry()'s result on the
// given route and the library's last report lines (the only place the HTTP
// status and the words of scp's own messages can be read).
std::string failure_reason(int rc, route r, const std::vector<std::string> &library_lines);

// ---- output ----------------------------------------------------------------

// text with its control bytes (below 0x20, and 0x7f) shown as \xNN: a name
// or URL in a message never reaches the terminal raw (an ESC there would
// move the cursor or change the colours).
std::string printable(const std::string &text);

// Stands between the library and the terminal while a copy runs: the
// library's standard output and error go into a pipe; a reader forwards its
// report lines to the real standard error, drops the once-a-second progress
// marks where they would only be noise, and keeps the last lines so the final
// line can name the cause. A progress line is drawn on a terminal.
class console
{
  public:
    console(int err_fd, bool quiet);
    ~console();
    console(const console &) = delete;
    console &operator=(const console &) = delete;

    // Puts descriptors 1 and 2 on the pipe; false (errno set) when it cannot.
    bool begin();
    // Puts them back and waits until everything read has been handled.
    void end();

    // Progress: the file whose size tells the bytes written so far is
    // found by watch (see progress_watch), total is -1 when unknown.
    struct progress_watch {
        int fd = -1;      // a descriptor of the file itself, or
        std::string dir;  // the directory that holds the destination
        std::string dest; // and its path
    };
    void start_progress(const progress_watch &w, long long total);
    void stop_progress();

    // ferrycp's own line on the real standard error (erases the progress line).
    void say(const std::string &line);
    // Erases the progress line without waiting for anyone (signal clean-up).
    void erase_now();

    std::vector<std::string> library_lines();
    bool progress_enabled() const { return progress_enabled_; }

  private:
    void read_loop(int fd);
    void handle_line(const std::string &line);
    void write_err(const std::string &text);
    void progress_loop(progress_watch w, long long total);

    int err_fd_;
    bool quiet_;
    bool progress_enabled_;
    int saved_out_ = -1, saved_err_ = -1;
    int pipe_read_ = -1;
    std::thread reader_;
    std::atomic<bool> closing_{false};
    std::atomic<bool> drop_marks_{true};
    std::mutex mu_; // the real standard error and the fields below
    std::deque<std::string> lines_;
    bool progress_shown_ = false;
    std::thread progress_;
    std::mutex progress_mu_;
    std::condition_variable progress_cv_;
    bool progress_stop_ = false;
};

// ---- signals and children ----------------------------------------------------

// Ends every descendant of this process (children, and their children once
// they are reparented to this process) and reaps them.
void end_descendants();

} // namespace ferrycp
