// Command runner for scp: runs a command line through /bin/sh, either attached
// to the caller's terminal or on a pseudo-terminal of its own where it answers
// ssh's password prompt. See sshpass.h for the contract and the result values.
#include "sshpass.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

extern char **environ;

namespace
{

constexpr const char *SHELL_PATH = "/bin/sh";
// A partial line longer than this is no prompt; it is relayed as it stands.
constexpr size_t MAX_PENDING = 4096;
// How long an ended command gets between SIGTERM and SIGKILL.
constexpr int TERM_GRACE_MS = 1000;
// Poll period while the command runs; only matters when a descendant keeps
// the terminal open after the command itself has ended.
constexpr int POLL_MS = 200;

// Closes a descriptor at scope exit.
struct fd_guard {
    int fd = -1;
    explicit fd_guard(int f) : fd(f) {}
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    void reset()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

int result_of_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status) == 0 ? 0 : SSHPASS_EXITED_BASE + WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return SSHPASS_SIGNALED_BASE + WTERMSIG(status);
    return EIO;
}

// Waits for pid; on success stores its status. Returns 0 or errno.
int wait_for(pid_t pid, int *status)
{
    for (;;) {
        if (waitpid(pid, status, 0) == pid)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

// In the child after a failed exec: hand errno to the parent and leave.
[[noreturn]] void child_fail(int errpipe)
{
    int e = errno;
    ssize_t ignored = write(errpipe, &e, sizeof e);
    (void)ignored;
    _exit(127);
}

// In the child, first thing: the command ends with the process that started
// it, however that one ends (SIGTERM, so that scp still ends its ssh).
// False (errno set) when that cannot be arranged or the parent is gone.
bool end_with_parent(pid_t parent)
{
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
        return false;
    if (getppid() != parent) {
        errno = ESRCH;
        return false;
    }
    return true;
}

// Reads the exec error a child may have sent (0 when the exec succeeded: the
// pipe was closed by it without data).
int read_exec_error(int fd)
{
    int e = 0;
    for (;;) {
        ssize_t n = read(fd, &e, sizeof e);
        if (n == (ssize_t)sizeof e)
            return e != 0 ? e : EIO;
        if (n < 0 && errno == EINTR)
            continue;
        return 0;
    }
}

// Starts "sh -c command_line" in a child that ends with this process. In the
// child, prepare() readies its descriptors with async-signal-safe calls only
// and returns false (errno set) when it cannot. Returns 0 with the child in
// *pid_out, or the errno of a start that failed before the shell ran (the
// child then reaped).
template <typename Prepare> int start_shell(const char *command_line, Prepare prepare, pid_t *pid_out)
{
    int errpipe[2];
    if (pipe2(errpipe, O_CLOEXEC) != 0)
        return errno;
    fd_guard rd(errpipe[0]), wr(errpipe[1]);

    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(command_line), nullptr};
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        return errno;
    if (pid == 0) {
        if (!end_with_parent(parent) || !prepare())
            child_fail(errpipe[1]);
        execve(SHELL_PATH, argv, environ);
        child_fail(errpipe[1]);
    }
    wr.reset();
    int exec_err = read_exec_error(rd.fd);
    if (exec_err != 0) {
        int status = 0;
        wait_for(pid, &status);
        return exec_err;
    }
    *pid_out = pid;
    return 0;
}

bool cancel_set(const int *cancel)
{
    return cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0;
}

// Poll period of a cancellable wait.
constexpr int CANCEL_POLL_MS = 20;

int run_attached(const char *command_line, const int *cancel)
{
    pid_t pid = -1;
    if (int e = start_shell(command_line, [] { return true; }, &pid); e != 0)
        return e;
    int status = 0;
    if (cancel == nullptr) {
        if (int err = wait_for(pid, &status); err != 0)
            return err;
        return result_of_status(status);
    }
    // The command shares the caller's process group (it may ask at the
    // caller's terminal): a cancel ends its own process (the shell execs
    // scp, which ends its ssh), never the group.
    int ended_ms = -1;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return result_of_status(status);
        if (r < 0 && errno != EINTR)
            return errno;
        if (ended_ms < 0 && cancel_set(cancel)) {
            kill(pid, SIGTERM);
            ended_ms = 0;
        } else if (ended_ms >= 0 && (ended_ms += CANCEL_POLL_MS) >= TERM_GRACE_MS) {
            kill(pid, SIGKILL);
        }
        struct timespec ts = {0, CANCEL_POLL_MS * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
}

// Writes all of a buffer to fd; 0 or errno.
int write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        data += n;
        len -= (size_t)n;
    }
    return 0;
}

// Writes to the caller's standard output without letting a closed pipe end
// the process with SIGPIPE.
int relay_write(const char *data, size_t len)
{
    sigset_t pipe_set, old_set, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    int err = write_all(STDOUT_FILENO, data, len);
    if (err == EPIPE && !was_pending) {
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    return err;
}

enum class prompt_kind { none, password, passphrase, yes_no };

prompt_kind classify(const std::string &line)
{
    size_t end = line.size();
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t'))
        --end;
    if (end == 0)
        return prompt_kind::none;
    std::string lower(line, 0, end);
    for (char &c : lower)
        c = (char)std::tolower((unsigned char)c);
    auto ends_with = [&](const char *tail) {
        size_t n = strlen(tail);
        return lower.size() >= n && lower.compare(lower.size() - n, n, tail) == 0;
    };
    if (lower.find("passphrase") != std::string::npos && lower.back() == ':')
        return prompt_kind::passphrase;
    if (ends_with("password:"))
        return prompt_kind::password;
    if (lower.find("(yes/no") != std::string::npos && lower.back() == '?')
        return prompt_kind::yes_no;
    return prompt_kind::none;
}

// Ends the command's whole process group: SIGTERM, then SIGKILL after a grace.
void end_group(pid_t pid, int *status)
{
    kill(-pid, SIGTERM);
    for (int waited = 0; waited < TERM_GRACE_MS; waited += 20) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) {
            kill(-pid, SIGKILL); // descendants that ignored SIGTERM
            return;
        }
        if (r < 0 && errno != EINTR)
            return;
        struct timespec ts = {0, 20 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    kill(-pid, SIGKILL);
    wait_for(pid, status);
}

// The terminal the command gets: canonical input without echo, signals or
// editing characters (so that every byte of a password arrives as typed), and
// output passed through unchanged.
int prepare_terminal(int master)
{
    struct termios t;
    if (tcgetattr(master, &t) != 0)
        return errno;
    t.c_iflag &= ~(tcflag_t)(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
    t.c_oflag &= ~(tcflag_t)OPOST;
    t.c_lflag = ICANON;
    for (int i :
         {VINTR, VQUIT, VERASE, VKILL, VEOF, VEOL, VEOL2, VSTART, VSTOP, VSUSP, VREPRINT, VWERASE, VLNEXT, VDISCARD})
        t.c_cc[i] = _POSIX_VDISABLE;
    if (tcsetattr(master, TCSANOW, &t) != 0)
        return errno;
    return 0;
}

class pty_session
{
  public:
    pty_session(int master, pid_t pid, const char *password, const int *cancel)
        : master_(master), pid_(pid), password_(password), cancel_(cancel)
    {
    }

    // Relays output and answers prompts until the command has ended.
    int run()
    {
        char buf[4096];
        bool exited = false;
        int status = 0;
        for (;;) {
            if (!exited && cancel_set(cancel_)) {
                // The command's own session: its whole group is its own.
                end_group(pid_, &status);
                return result_of_status(status);
            }
            struct pollfd p = {master_, POLLIN, 0};
            int r = poll(&p, 1, exited ? 0 : cancel_ != nullptr ? CANCEL_POLL_MS : POLL_MS);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                int e = errno;
                end_group(pid_, &status);
                return e;
            }
            if (r == 0) {
                if (exited)
                    break; // ended, and nothing more to read
                pid_t w = waitpid(pid_, &status, WNOHANG);
                if (w == pid_) {
                    exited = true;
                } else if (w < 0 && errno != EINTR) {
                    int e = errno;
                    kill(-pid_, SIGKILL); // nothing of the command outlives the runner
                    return e;
                }
                continue;
            }
            ssize_t n = read(master_, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break; // EIO: every holder of the terminal has closed it
            bool go_on;
            try {
                go_on = take(buf, (size_t)n);
            } catch (...) {
                write_err_ = ENOMEM; // the line buffer could not grow
                go_on = false;
            }
            if (!go_on) {
                end_group(pid_, &status);
                return refused_ ? SSHPASS_ERR_PASSWORD : write_err_;
            }
        }
        flush_pending();
        if (!exited) {
            int e = wait_for(pid_, &status);
            if (e != 0)
                return e;
        }
        return result_of_status(status);
    }

  private:
    // Takes new output; false when the command must be ended.
    bool take(const char *data, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            pending_.push_back(data[i]);
            if (data[i] == '\n' || data[i] == '\r') {
                // A lone carriage return (ssh puts one before its prompt)
                // only moves the cursor: it is not relayed.
                if (!drop_line_ && pending_ != "\r")
                    relay(pending_);
                pending_.clear();
                drop_line_ = false;
            }
        }
        switch (classify(pending_)) {
        case prompt_kind::password:
            if (answered_) {
                refused_ = true;
                return false;
            }
            answered_ = true;
            if (!answer(password_) || !answer("\n"))
                return false;
            break;
        case prompt_kind::passphrase:
            if (!answer("\n"))
                return false;
            break;
        case prompt_kind::yes_no:
            if (!answer("no\n"))
                return false;
            break;
        case prompt_kind::none:
            if (pending_.size() > MAX_PENDING) {
                if (!drop_line_)
                    relay(pending_);
                pending_.clear();
            }
            return true;
        }
        // The prompt and the line end that follows the answer are not relayed.
        pending_.clear();
        drop_line_ = true;
        return true;
    }

    bool answer(const char *text)
    {
        write_err_ = write_all(master_, text, strlen(text));
        return write_err_ == 0;
    }

    void relay(const std::string &text)
    {
        if (relay_broken_ || text.empty())
            return;
        if (relay_write(text.data(), text.size()) != 0)
            relay_broken_ = true; // keep draining; the command must not block
    }

    void flush_pending()
    {
        if (!drop_line_)
            relay(pending_);
        pending_.clear();
    }

    int master_;
    pid_t pid_;
    const char *password_;
    const int *cancel_;
    std::string pending_;
    bool drop_line_ = false;
    bool answered_ = false;
    bool refused_ = false;
    bool relay_broken_ = false;
    int write_err_ = 0;
};

int run_on_pty(const char *command_line, const char *password, const int *cancel)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return errno;
    fd_guard mg(master);
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0)
        return errno != 0 ? errno : EIO;
    if (int e = prepare_terminal(master); e != 0)
        return e;

    pid_t pid = -1;
    const int e = start_shell(
        command_line,
        [&name] {
            if (setsid() < 0)
                return false;
            int slave = open(name, O_RDWR);
            if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0)
                return false;
            // Only the input comes from the terminal: what the command writes
            // to its standard output and error goes to the caller's own, as
            // when it runs attached, so scp shows its progress meter exactly
            // when the caller's output is a terminal.
            if (dup2(slave, STDIN_FILENO) < 0)
                return false;
            if (slave > STDERR_FILENO)
                close(slave);
            return true;
        },
        &pid);
    if (e != 0)
        return e;
    pty_session session(master, pid, password, cancel);
    return session.run();
}

} // namespace

extern "C" int parser_sshpass_cancellable(const char *command_line, const char *password, const int *cancel)
{
    if (command_line == nullptr)
        return EINVAL;
    if (password == nullptr)
        return run_attached(command_line, cancel);
    return run_on_pty(command_line, password, cancel);
}

extern "C" int parser_sshpass(const char *command_line, const char *password)
{
    return parser_sshpass_cancellable(command_line, password, nullptr);
}
