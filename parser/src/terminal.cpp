// The question lock and line editor handle of the process, and the hidden
// reader: a password is read here, byte by byte, in a guarded terminal
// session whose settings have no echo and no signal keys.
#include "terminal.h"

#include <cerrno>
#include <cstdio>

#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include "contended_lock.h"
#include "tty_guard.h"

namespace ferry_terminal
{
namespace
{

pthread_mutex_t question_lock = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
zt_getline_data_t *line_editor = nullptr; // guarded by question_lock

// No echo and no signal keys: control-C and control-Z reach the reader as
// bytes and cancel the question instead of killing or stopping the process
// with the echo still off.
void make_quiet(struct termios &t)
{
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    t.c_iflag &= ~static_cast<tcflag_t>(INLCR | IGNCR);
    t.c_iflag |= ICRNL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

bool is_continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

bool is_signal_key(const struct termios &kept, unsigned char c)
{
    for (int key : {VINTR, VSUSP, VQUIT}) {
        cc_t mapped = kept.c_cc[key];
        if (mapped != _POSIX_VDISABLE && c == mapped)
            return true;
    }
    return false;
}

// A hidden line in a guarded session: the caller's settings and handlers are
// back when the reader goes, on every way out.
class hidden_reader
{
  public:
    int open() { return session_.enter(); }

    // Returns 0, EINTR (cancelled: *by_key says whether a key did it rather
    // than a signal) or the errno of a failed read.
    int read_line(char *line, size_t max_chars, bool *by_key)
    {
        const struct termios &kept = session_.saved();
        size_t n = 0;
        int rc = 0;
        for (;;) {
            unsigned char c = 0;
            const tty_guard::input got = session_.next_byte(&c, -1);
            if (got == tty_guard::input::signalled) {
                rc = EINTR; // a signal took the terminal back
                break;
            }
            if (got == tty_guard::input::failed) {
                rc = errno;
                break;
            }
            if (got != tty_guard::input::byte || c == '\n')
                break;
            // Control-C and control-Z cancel, and so do the keys this terminal
            // has for interrupting, suspending or quitting when mapped elsewhere.
            if (c == 0x03 || c == 0x1a || is_signal_key(kept, c)) {
                *by_key = true;
                rc = EINTR;
                break;
            }
            if (c == 0x04 && n == 0)
                break; // end of input on an empty line
            if (c == 0x04)
                continue;
            if (c == kept.c_cc[VERASE] || c == 0x7f || c == 0x08) {
                while (n > 0 && is_continuation(static_cast<unsigned char>(line[n - 1])))
                    n--;
                if (n > 0)
                    n--;
                continue;
            }
            if (c == kept.c_cc[VKILL]) {
                n = 0;
                continue;
            }
            line[n++] = static_cast<char>(c);
            if (n == max_chars)
                break; // the rest stays unread
        }
        line[rc == 0 ? n : 0] = '\0';
        return rc;
    }

  private:
    tty_guard::session session_{make_quiet};
};

} // namespace

turn::turn(const char *func, int line) : error_(contended_lock(&question_lock, func, line)) {}

turn::~turn()
{
    if (error_ == 0)
        pthread_mutex_unlock(&question_lock);
}

zt_getline_data_t *turn::editor()
{
    if (error_ != 0)
        return nullptr;
    if (line_editor == nullptr)
        line_editor = getline_init();
    return line_editor;
}

int turn::read_hidden(const char *prompt, char *line, size_t max_chars)
{
    line[0] = '\0';
    if (error_ != 0)
        return error_;
    hidden_reader reader;
    int rc = reader.open();
    if (rc != 0)
        return rc;
    fputs(prompt, stdout);
    fflush(stdout);
    bool by_key = false;
    rc = reader.read_line(line, max_chars, &by_key);
    if (rc == 0 || by_key) {
        fputs("\n", stdout); // the Enter was not echoed
        fflush(stdout);
    }
    return rc;
}

} // namespace ferry_terminal
