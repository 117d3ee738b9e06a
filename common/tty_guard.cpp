// The guarded terminal session: saved settings, guard handlers and the wake-up
// pipe, shared with the guard handler through this file's globals.
#include "tty_guard.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iterator>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace tty_guard
{
namespace
{

// Signals whose default action ends or stops the process. Faults (SIGSEGV...)
// are left alone: they cannot be re-raised meaningfully from a handler.
constexpr int guarded[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGALRM, SIGUSR1, SIGUSR2, SIGPIPE};
constexpr size_t n_guarded = std::size(guarded);

static_assert(std::atomic<int>::is_always_lock_free, "the guard handler needs lock-free flags");
static_assert(n_guarded <= 32 && std::atomic<unsigned>::is_always_lock_free, "one bit per guarded signal");

// Shared with the handler. A flag is cleared with an exchange, so that of a
// handler and the session's end running at once only one acts on it.
std::mutex turns;
struct termios saved_settings;
std::atomic<int> settings_changed{0};
std::atomic<int> signalled{0};
std::atomic<int> handlers_running{0}; // guard handlers between entry and raise
std::atomic<unsigned> reraised{0};    // bits of guarded[]: sent again, maybe not yet taken
struct sigaction caller_action[n_guarded];
std::atomic<int> installed[n_guarded];
int wake_pipe[2] = {-1, -1}; // made by the first session, kept for the process

sigset_t guarded_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : guarded)
        sigaddset(&set, sig);
    return set;
}

void put_back_caller_handlers()
{
    for (size_t i = 0; i < n_guarded; i++)
        if (installed[i].exchange(0) != 0)
            sigaction(guarded[i], &caller_action[i], nullptr);
}

void put_back_settings()
{
    if (settings_changed.exchange(0) != 0)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
}

// A handler on another thread wakes the reader before it puts the caller's
// settings back: the reader waits for it to finish before changing the
// settings again or letting the next session save them.
void wait_for_handlers()
{
    while (handlers_running.load() != 0)
        sched_yield();
}

size_t index_of(int sig)
{
    for (size_t i = 0; i < n_guarded; i++)
        if (guarded[i] == sig)
            return i;
    return n_guarded;
}

// A signal the guard sent again is taken under the caller's disposition only
// once the handler that sent it has returned (or by another thread). Arming
// the guard before that would catch it a second time: the settings just made
// would be undone and the caller's handler delayed. So the guard waits for it
// to leave the pending set; a second at most, should the caller keep it
// blocked everywhere.
void wait_for_reraised()
{
    const unsigned bits = reraised.exchange(0);
    if (bits == 0)
        return;
    for (int tries = 0; tries < 1000; tries++) {
        sigset_t pending;
        if (sigpending(&pending) != 0)
            return;
        bool any = false;
        for (size_t i = 0; i < n_guarded; i++)
            if ((bits & (1u << i)) != 0 && sigismember(&pending, guarded[i]) == 1)
                any = true;
        if (!any)
            return;
        struct timespec ms = {0, 1000000L};
        nanosleep(&ms, nullptr);
    }
}

void drain_wake_pipe()
{
    char buf[16];
    while (read(wake_pipe[0], buf, sizeof buf) > 0) {
    }
}

} // namespace
} // namespace tty_guard

extern "C" void tty_guard_on_signal(int sig)
{
    using namespace tty_guard;
    const int saved_errno = errno;
    handlers_running.fetch_add(1);
    // The reader is woken first, then the echo comes back: whatever it reads
    // after the wake-up was typed while the session's settings held.
    signalled.store(1);
    if (wake_pipe[1] >= 0) {
        const char byte = 1;
        ssize_t ignored = write(wake_pipe[1], &byte, 1); // full pipe: already awake
        (void)ignored;
    }
    put_back_settings();
    put_back_caller_handlers();
    // Pending until this handler returns, then acted on as the caller chose.
    // Sent to the process, not to this thread, so that a thread arming the
    // guard again can see it pending and wait for it to be taken.
    const size_t i = index_of(sig);
    if (i < n_guarded)
        reraised.fetch_or(1u << i);
    kill(getpid(), sig);
    handlers_running.fetch_sub(1);
    // cppcheck-suppress unreachableCode ; kill returns: the signal is blocked in its own handler
    errno = saved_errno;
}

namespace tty_guard
{
namespace
{

void install_guard()
{
    struct sigaction ours;
    std::memset(&ours, 0, sizeof ours);
    ours.sa_handler = tty_guard_on_signal;
    ours.sa_mask = guarded_set();
    ours.sa_flags = 0; // no SA_RESTART: a waiting reader must come back
    for (size_t i = 0; i < n_guarded; i++) {
        struct sigaction old;
        if (sigaction(guarded[i], nullptr, &old) != 0)
            continue;
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN)
            continue; // an ignored signal cannot leave the terminal changed
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == tty_guard_on_signal)
            continue; // still ours from a session whose end raced a signal
        caller_action[i] = old;
        installed[i].store(1);
        sigaction(guarded[i], &ours, nullptr);
    }
}

} // namespace

session::~session()
{
    leave();
}

void session::leave()
{
    if (!active_)
        return;
    active_ = false;
    sigset_t set = guarded_set(), old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    wait_for_handlers();
    put_back_settings();
    put_back_caller_handlers();
    signalled.store(0);
    drain_wake_pipe();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

int session::enter()
{
    turn_ = std::unique_lock<std::mutex>(turns);
    if (tcgetattr(STDIN_FILENO, &saved_settings) != 0) {
        const int err = errno;
        turn_.unlock();
        return err;
    }
    if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int err = errno;
        turn_.unlock();
        return err;
    }
    active_ = true;
    const int rc = arm();
    if (rc != 0) {
        leave();
        turn_.unlock();
    }
    return rc;
}

int session::arm()
{
    wait_for_handlers();
    wait_for_reraised();
    drain_wake_pipe();
    signalled.store(0);
    install_guard();
    struct termios changed = saved_settings;
    adjust_(changed);
    // Marked first: a signal during the change finds something to put back.
    settings_changed.store(1);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &changed) != 0)
        return errno;
    return 0;
}

input session::next_byte(unsigned char *c, int timeout_ms)
{
    for (;;) {
        sigset_t set = guarded_set(), old;
        pthread_sigmask(SIG_BLOCK, &set, &old);
        if (signalled.load() != 0) {
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            return input::signalled;
        }
        struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
        struct timespec ts = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
        const int r = ppoll(fds, 2, timeout_ms < 0 ? nullptr : &ts, &old);
        const int err = errno;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (r < 0) {
            if (err == EINTR)
                continue;
            errno = err;
            return input::failed;
        }
        if (r == 0)
            return input::timed_out;
        // A wake-up wins over a byte that came with it: that byte may have
        // been typed after the echo was back.
        if (signalled.load() != 0 || (fds[1].revents & POLLIN) != 0)
            return input::signalled;
        const ssize_t n = read(STDIN_FILENO, c, 1);
        if (n == 1)
            return input::byte;
        if (n == 0)
            return input::end;
        if (errno == EINTR || errno == EAGAIN)
            continue;
        return input::failed;
    }
}

const struct termios &session::saved() const
{
    return saved_settings;
}

} // namespace tty_guard
