// The terminal line editor. On a terminal a line is read in raw mode (no
// canonical processing, no echo, no signal keys) and edited here: insert at the
// cursor, backspace and delete, arrows, home and end, control-U. Control-C and
// control-Z arrive as bytes and abandon the line. The caller's terminal
// settings come back on every way out, also when a signal ends or stops the
// process in the middle of a line: a guard handler restores the terminal and
// re-raises the signal under the caller's own disposition.
// Off a terminal the prompt is printed and a plain line is read.
#include "zt_getline.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <string>

#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

struct zt_getline_data {
    // cppcheck-suppress unusedStructMember
    std::string line; // the text handed back, valid until the next call
};

namespace
{

// ---- the terminal guard -------------------------------------------------
// Signals whose default action ends or stops the process. Faults (SIGSEGV...)
// are left alone: they cannot be re-raised meaningfully from a handler.
constexpr int k_guarded[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGALRM, SIGUSR1, SIGUSR2, SIGPIPE};
constexpr size_t k_nguarded = std::size(k_guarded);

// Shared with the handler; one raw session at a time (g_session).
struct termios g_saved;
volatile sig_atomic_t g_raw_active = 0;
volatile sig_atomic_t g_signalled = 0;
struct sigaction g_caller_action[k_nguarded];
volatile sig_atomic_t g_installed[k_nguarded];
std::mutex g_session;

void put_back_caller_handlers()
{
    for (size_t i = 0; i < k_nguarded; i++) {
        if (g_installed[i]) {
            sigaction(k_guarded[i], &g_caller_action[i], nullptr);
            g_installed[i] = 0;
        }
    }
}

extern "C" void zt_getline_on_signal(int sig)
{
    int saved_errno = errno;
    if (g_raw_active) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
        g_raw_active = 0;
    }
    put_back_caller_handlers();
    g_signalled = 1;
    // Pending until this handler returns, then acted on as the caller chose.
    raise(sig);
    // cppcheck-suppress unreachableCode ; raise returns: the signal is blocked in its own handler
    errno = saved_errno;
}

sigset_t guarded_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : k_guarded)
        sigaddset(&set, sig);
    return set;
}

void install_guard()
{
    struct sigaction ours;
    memset(&ours, 0, sizeof ours);
    ours.sa_handler = zt_getline_on_signal;
    ours.sa_mask = guarded_set();
    ours.sa_flags = 0; // no SA_RESTART: a waiting read returns, so the line is redrawn
    for (size_t i = 0; i < k_nguarded; i++) {
        struct sigaction old;
        if (sigaction(k_guarded[i], nullptr, &old) != 0)
            continue;
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN)
            continue; // an ignored signal cannot leave the terminal raw
        g_caller_action[i] = old;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        g_installed[i] = 1;
        sigaction(k_guarded[i], &ours, nullptr);
    }
}

void make_raw(struct termios &t)
{
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

// Puts the terminal into raw mode; the destructor puts the caller's settings
// and signal handlers back.
class raw_session
{
  public:
    bool enter()
    {
        if (tcgetattr(STDIN_FILENO, &g_saved) != 0)
            return false;
        active_ = true;
        arm();
        return true;
    }
    // After a signal took the terminal back (and possibly stopped the
    // process), go raw again with the same saved settings.
    void arm()
    {
        g_signalled = 0;
        install_guard();
        g_raw_active = 1;
        struct termios raw = g_saved;
        make_raw(raw);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    ~raw_session()
    {
        if (!active_)
            return;
        sigset_t set = guarded_set(), old;
        pthread_sigmask(SIG_BLOCK, &set, &old);
        if (g_raw_active) {
            tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
            g_raw_active = 0;
        }
        put_back_caller_handlers();
        g_signalled = 0;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

  private:
    bool active_ = false;
};

// ---- output ---------------------------------------------------------------
void write_all(const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(STDOUT_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}
void write_all(const std::string &s)
{
    write_all(s.data(), s.size());
}

bool is_continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// Columns a text takes: one per character (UTF-8 continuation bytes take none).
size_t width(const std::string &s, size_t end)
{
    size_t w = 0;
    for (size_t i = 0; i < end; i++)
        w += is_continuation(static_cast<unsigned char>(s[i])) ? 0 : 1;
    return w;
}

size_t terminal_columns()
{
    struct winsize ws;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

// ---- input ----------------------------------------------------------------
enum { GOT_BYTE = 1, TIMED_OUT = 0, END = -1, SIGNALLED = -2 };

// One byte from standard input. The wait unblocks the guarded signals only
// while it sleeps, so a signal between the check and the wait is not missed.
int next_byte(unsigned char *c, int timeout_ms)
{
    for (;;) {
        sigset_t set = guarded_set(), old;
        pthread_sigmask(SIG_BLOCK, &set, &old);
        if (g_signalled) {
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            return SIGNALLED;
        }
        struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
        struct timespec ts = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
        int r = ppoll(&pfd, 1, timeout_ms < 0 ? nullptr : &ts, &old);
        int err = errno;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (r < 0) {
            if (err == EINTR)
                continue;
            return END;
        }
        if (r == 0)
            return TIMED_OUT;
        ssize_t n = read(STDIN_FILENO, c, 1);
        if (n == 1)
            return GOT_BYTE;
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return END;
    }
}

// ---- the editor -----------------------------------------------------------
class editor
{
  public:
    editor(const char *prompt, std::string &buf) : buf_(buf)
    {
        const char *nl = strrchr(prompt, '\n');
        tail_ = nl != nullptr ? nl + 1 : prompt;
    }

    // Redraws the prompt's last line and the text, wrapping over as many
    // rows as they need, and puts the cursor at pos_.
    void refresh()
    {
        size_t cols = terminal_columns();
        size_t plen = width(tail_, tail_.size());
        size_t total = plen + width(buf_, buf_.size());
        size_t cur = plen + width(buf_, pos_);
        std::string out;
        if (row_ > 0)
            out += "\x1b[" + std::to_string(row_) + "A";
        out += "\r\x1b[J";
        out += tail_;
        out += buf_;
        if (total > 0 && total % cols == 0)
            out += "\r\n"; // leave the pending-wrap column
        size_t end_row = total / cols, cur_row = cur / cols, cur_col = cur % cols;
        if (end_row > cur_row)
            out += "\x1b[" + std::to_string(end_row - cur_row) + "A";
        out += "\r";
        if (cur_col > 0)
            out += "\x1b[" + std::to_string(cur_col) + "C";
        row_ = cur_row;
        write_all(out);
    }

    // After the terminal was taken back by a signal: start again on a new row.
    void redraw_fresh()
    {
        write_all("\r\n", 2);
        row_ = 0;
        refresh();
    }

    void insert(unsigned char c)
    {
        buf_.insert(pos_, 1, static_cast<char>(c));
        pos_++;
        size_t cols = terminal_columns();
        size_t cur = width(tail_, tail_.size()) + width(buf_, pos_);
        if (pos_ == buf_.size() && cur % cols != 0) {
            write_all(reinterpret_cast<const char *>(&c), 1); // plain append: echo only
            row_ = cur / cols;
        } else {
            refresh();
        }
    }

    void left()
    {
        if (pos_ == 0)
            return;
        do
            pos_--;
        while (pos_ > 0 && is_continuation(static_cast<unsigned char>(buf_[pos_])));
        refresh();
    }
    void right()
    {
        if (pos_ == buf_.size())
            return;
        do
            pos_++;
        while (pos_ < buf_.size() && is_continuation(static_cast<unsigned char>(buf_[pos_])));
        refresh();
    }
    void home()
    {
        pos_ = 0;
        refresh();
    }
    void end()
    {
        pos_ = buf_.size();
        refresh();
    }
    void backspace()
    {
        if (pos_ == 0)
            return;
        size_t old = pos_;
        do
            pos_--;
        while (pos_ > 0 && is_continuation(static_cast<unsigned char>(buf_[pos_])));
        buf_.erase(pos_, old - pos_);
        refresh();
    }
    void del()
    {
        if (pos_ == buf_.size())
            return;
        size_t next = pos_ + 1;
        while (next < buf_.size() && is_continuation(static_cast<unsigned char>(buf_[next])))
            next++;
        buf_.erase(pos_, next - pos_);
        refresh();
    }
    void clear_line()
    {
        buf_.clear();
        pos_ = 0;
        refresh();
    }
    void kill_to_end()
    {
        buf_.erase(pos_);
        refresh();
    }
    // Leaves the cursor after the text and moves to a new row, showing mark.
    void finish(const char *mark)
    {
        if (pos_ != buf_.size())
            end();
        write_all(std::string(mark) + "\r\n");
    }

  private:
    std::string &buf_;
    std::string tail_;
    size_t pos_ = 0;
    size_t row_ = 0; // cursor row, counted from the prompt's row
};

// Reads the rest of an escape sequence and applies it. Returns SIGNALLED when
// a signal interrupted the sequence.
int escape(editor &ed)
{
    unsigned char c;
    int r = next_byte(&c, 100);
    if (r != GOT_BYTE)
        return r;
    if (c == 'O') {
        r = next_byte(&c, 100);
        if (r != GOT_BYTE)
            return r;
        switch (c) {
        case 'H':
            ed.home();
            break;
        case 'F':
            ed.end();
            break;
        case 'C':
            ed.right();
            break;
        case 'D':
            ed.left();
            break;
        default:
            break;
        }
        return GOT_BYTE;
    }
    if (c != '[')
        return GOT_BYTE; // a meta key: ignored
    int param = 0;
    for (int i = 0; i < 16; i++) {
        r = next_byte(&c, 100);
        if (r != GOT_BYTE)
            return r;
        if (c >= '0' && c <= '9') {
            param = param * 10 + (c - '0');
            continue;
        }
        if (c == ';')
            continue;
        if (c < 0x40 || c > 0x7e)
            continue;
        switch (c) {
        case 'C':
            ed.right();
            break;
        case 'D':
            ed.left();
            break;
        case 'H':
            ed.home();
            break;
        case 'F':
            ed.end();
            break;
        case '~':
            if (param == 1 || param == 7)
                ed.home();
            else if (param == 4 || param == 8)
                ed.end();
            else if (param == 3)
                ed.del();
            break;
        default:
            break; // up, down and the rest
        }
        return GOT_BYTE;
    }
    return GOT_BYTE;
}

// The raw-mode read of one line into buf. Returns false at end of input.
bool edit_line(raw_session &session, const char *prompt, std::string &buf, uint8_t *status)
{
    editor ed(prompt, buf);
    write_all(prompt, strlen(prompt));
    for (;;) {
        unsigned char c;
        int r = next_byte(&c, -1);
        if (r == GOT_BYTE && c == 0x1b)
            r = escape(ed);
        if (r == SIGNALLED) {
            session.arm();
            ed.redraw_fresh();
            continue;
        }
        if (r == END || r == TIMED_OUT) {
            if (r == END) {
                write_all("\r\n", 2);
                return false;
            }
            continue;
        }
        if (c == 0x1b)
            continue;
        switch (c) {
        case '\r':
        case '\n':
            ed.finish("");
            buf += '\n';
            *status = ZT_GETLINE_OK;
            return true;
        case 0x03:
            ed.finish("^C");
            buf += '\x03';
            *status = ZT_GETLINE_INTERRUPTED;
            return true;
        case 0x1a:
            ed.finish("^Z");
            buf += '\x1a';
            *status = ZT_GETLINE_SUSPENDED;
            return true;
        case 0x04: // end of input on an empty line, else delete
            if (buf.empty()) {
                write_all("\r\n", 2);
                return false;
            }
            ed.del();
            break;
        case 0x7f:
        case 0x08:
            ed.backspace();
            break;
        case 0x01:
            ed.home();
            break;
        case 0x05:
            ed.end();
            break;
        case 0x02:
            ed.left();
            break;
        case 0x06:
            ed.right();
            break;
        case 0x15:
            ed.clear_line();
            break;
        case 0x0b:
            ed.kill_to_end();
            break;
        default:
            if (c >= 0x20)
                ed.insert(c);
            break; // other control keys do nothing
        }
    }
}

// Off a terminal: print the prompt and read one plain line.
bool plain_line(const char *prompt, std::string &buf)
{
    fputs(prompt, stdout);
    fflush(stdout);
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&line, &cap, stdin);
    if (n < 0) {
        free(line);
        return false;
    }
    buf.assign(line, static_cast<size_t>(n));
    free(line);
    return true;
}

} // namespace

extern "C" zt_getline_data_t *getline_init(void)
{
    return new (std::nothrow) zt_getline_data;
}

// cppcheck-suppress constParameter ; the signature is the platform's
extern "C" char *zt_getline(zt_getline_data_t *gd, const char *prompt, void *reserved, uint8_t *status)
{
    if (gd == nullptr || reserved != nullptr)
        return nullptr;
    uint8_t local_status = ZT_GETLINE_OK;
    if (status == nullptr)
        status = &local_status;
    if (prompt == nullptr)
        prompt = "";
    try {
        gd->line.clear();
        fflush(stdout); // what the caller printed comes before the prompt
        if (isatty(STDIN_FILENO)) {
            std::lock_guard<std::mutex> lock(g_session);
            raw_session session;
            if (session.enter()) {
                if (!edit_line(session, prompt, gd->line, status))
                    return nullptr;
                return gd->line.data();
            }
        }
        if (!plain_line(prompt, gd->line))
            return nullptr;
        *status = ZT_GETLINE_OK;
        return gd->line.data();
    } catch (...) {
        return nullptr;
    }
}

extern "C" int yes_or_no(zt_getline_data_t *gd, const char *question, int default_yes, int repeat_on_empty)
{
    std::string prompt = std::string(question != nullptr ? question : "") + " [yes/no]: ";
    for (;;) {
        uint8_t status = ZT_GETLINE_OK;
        const char *line = zt_getline(gd, prompt.c_str(), nullptr, &status);
        if (line == nullptr || status != ZT_GETLINE_OK)
            return 0;
        std::string answer;
        for (const char *p = line; *p != '\0'; p++) {
            if (!isspace(static_cast<unsigned char>(*p)))
                answer += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
            else if (!answer.empty() && *p != '\n')
                answer += ' '; // inner white space keeps "y es" from passing as "yes"
        }
        while (!answer.empty() && answer.back() == ' ')
            answer.pop_back();
        if (answer.empty()) {
            if (!repeat_on_empty)
                return default_yes ? 1 : 0;
        } else if (answer == "y" || answer == "yes") {
            return 1;
        } else if (answer == "n" || answer == "no") {
            return 0;
        } else {
            fputs("Please answer yes or no.\n", stdout);
            fflush(stdout);
        }
    }
}
