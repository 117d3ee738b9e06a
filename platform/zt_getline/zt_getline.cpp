// The terminal line editor. On a terminal a line is read in raw mode (no
// canonical processing, no echo, no signal keys) and edited here: insert at the
// cursor, backspace and delete, arrows, home and end, control-U. Control-C and
// control-Z arrive as bytes and abandon the line. The caller's terminal
// settings come back on every way out, also when a signal ends or stops the
// process in the middle of a line: a guard handler restores the terminal and
// re-raises the signal under the caller's own disposition.
// Off a terminal the prompt is printed and a plain line is read.
#include "zt_getline.h"

#include "tty_guard.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

struct zt_getline_data {
    // cppcheck-suppress unusedStructMember
    std::string line; // the text handed back, valid until the next call
};

namespace
{

// The terminal guard (saved settings, guard handlers, waking the reader) is
// the shared tty_guard session; raw mode is this editor's own.
void make_raw(struct termios &t)
{
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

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

// One byte from standard input through the session.
int next_byte(tty_guard::session &session, unsigned char *c, int timeout_ms)
{
    switch (session.next_byte(c, timeout_ms)) {
    case tty_guard::input::byte:
        return GOT_BYTE;
    case tty_guard::input::timed_out:
        return TIMED_OUT;
    case tty_guard::input::signalled:
        return SIGNALLED;
    case tty_guard::input::end:
    case tty_guard::input::failed:
        break;
    }
    return END;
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

// The final letter of a cursor key's sequence, the same after "ESC O" and
// "ESC [": right, left, home, end; up, down and the rest do nothing.
void cursor_key(editor &ed, unsigned char c)
{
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
    default:
        break;
    }
}

// Reads the rest of an escape sequence and applies it. Returns SIGNALLED when
// a signal interrupted the sequence.
int escape(tty_guard::session &session, editor &ed)
{
    unsigned char c;
    int r = next_byte(session, &c, 100);
    if (r != GOT_BYTE)
        return r;
    if (c == 'O') {
        r = next_byte(session, &c, 100);
        if (r != GOT_BYTE)
            return r;
        cursor_key(ed, c);
        return GOT_BYTE;
    }
    if (c != '[')
        return GOT_BYTE; // a meta key: ignored
    int param = 0;
    for (int i = 0; i < 16; i++) {
        r = next_byte(session, &c, 100);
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
        if (c != '~')
            cursor_key(ed, c);
        else if (param == 1 || param == 7)
            ed.home();
        else if (param == 4 || param == 8)
            ed.end();
        else if (param == 3)
            ed.del();
        return GOT_BYTE;
    }
    return GOT_BYTE;
}

// The raw-mode read of one line into buf. Returns false at end of input.
bool edit_line(tty_guard::session &session, const char *prompt, std::string &buf, uint8_t *status)
{
    editor ed(prompt, buf);
    write_all(prompt, strlen(prompt));
    for (;;) {
        unsigned char c;
        int r = next_byte(session, &c, -1);
        if (r == GOT_BYTE && c == 0x1b)
            r = escape(session, ed);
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
            tty_guard::session session(make_raw);
            if (session.enter() == 0) {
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
