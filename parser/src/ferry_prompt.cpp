// Asking the user at the terminal for the URL fields a transfer needs and the
// URL leaves out: host, user name, password and file name. Visible questions
// go through the platform's line editor, serialised process-wide; a hidden
// question (a password) reads the line itself with the terminal's echo off.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include "contended_lock.h"
#include "ferry_internal.h"
#include "ferry_protocols.h"
#include "zt_getline.h"
#include "zt_util.h"

namespace
{

constexpr size_t answer_max_chars = 8095; // longest answer taken
constexpr size_t hidden_line_size = 8096; // hidden input line buffer
constexpr size_t text_buf_size = 8097;    // defaults and visible answers
constexpr size_t hostname_size = 8096;    // size asked of zt_gethostname
constexpr size_t anon_password_size = 1024;
constexpr size_t answer_capacity = 1024;

// ---- visible input --------------------------------------------------------

pthread_mutex_t visible_input_lock = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
zt_getline_data_t *getline_data = nullptr; // created on first use, kept for the process

// The part of get_visible_input that runs with visible_input_lock held.
int read_visible_locked(const char *prompt, const char *default_text, char *answer)
{
    if (getline_data == nullptr) {
        getline_data = getline_init();
        if (getline_data == nullptr)
            return EINVAL;
    }
    uint8_t status = 1;
    char *line = zt_getline(getline_data, prompt, nullptr, &status);
    if (line == nullptr)
        return EINVAL;
    if (status != 1 || strchr(line, 0x1a) != nullptr || strchr(line, 0x03) != nullptr)
        return EINTR;

    // Only a completed line loses its trailing white space; leading white
    // space goes in any case.
    char *nl = strchr(line, '\n');
    if (nl != nullptr) {
        *nl = '\0';
        while (nl > line && isspace(static_cast<unsigned char>(nl[-1])))
            *--nl = '\0';
    }
    while (*line != '\0' && isspace(static_cast<unsigned char>(*line)))
        line++;

    const char *text = line;
    if (*text == '\0') {
        if (default_text == nullptr)
            return EINVAL;
        text = default_text;
    }
    size_t len = strlen(text);
    if (len > answer_max_chars)
        return EINVAL;
    __memcpy_to_buf(text_buf_size, answer, text, len + 1);
    return 0;
}

// Reads one visible line through the shared line editor into answer (a
// buffer of text_buf_size bytes); an empty line takes default_text.
int get_visible_input(const char *prompt, const char *default_text, char *answer)
{
    int rc = CONTENDED_LOCK(&visible_input_lock);
    if (rc != 0)
        return rc;
    rc = read_visible_locked(prompt, default_text, answer);
    pthread_mutex_unlock(&visible_input_lock);
    return rc;
}

// ---- hidden input -------------------------------------------------------
// The terminal is switched to no echo and no signal keys, so that control-C
// and control-Z reach the reader as bytes and cancel the question instead of
// killing or stopping the process with the echo still off. Any signal that
// would end or stop the process while the settings are changed first gets
// them back (guard handler), then is raised again under the caller's own
// disposition; the caller's handlers are put back when the question ends.

constexpr int guarded_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGALRM, SIGUSR1, SIGUSR2, SIGPIPE};
constexpr size_t n_guarded = std::size(guarded_signals);

// Serialises hidden questions of different threads over the guard state.
pthread_mutex_t hidden_input_lock = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
struct termios kept_settings;
volatile sig_atomic_t settings_changed = 0;
struct sigaction caller_action[n_guarded];
volatile sig_atomic_t guard_installed[n_guarded];

void put_back_caller_handlers()
{
    for (size_t i = 0; i < n_guarded; i++) {
        if (guard_installed[i]) {
            sigaction(guarded_signals[i], &caller_action[i], nullptr);
            guard_installed[i] = 0;
        }
    }
}

extern "C" void ferry_hidden_input_on_signal(int sig)
{
    int saved_errno = errno;
    if (settings_changed) {
        tcsetattr(STDIN_FILENO, TCSANOW, &kept_settings);
        settings_changed = 0;
    }
    put_back_caller_handlers();
    raise(sig); // delivered under the caller's disposition once this returns
    // cppcheck-suppress unreachableCode ; raise returns: the signal is blocked in its own handler
    errno = saved_errno;
}

sigset_t guarded_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : guarded_signals)
        sigaddset(&set, sig);
    return set;
}

void install_guard()
{
    struct sigaction ours;
    memset(&ours, 0, sizeof ours);
    ours.sa_handler = ferry_hidden_input_on_signal;
    ours.sa_mask = guarded_set();
    ours.sa_flags = 0; // no SA_RESTART: the read must not go on with the echo back on
    for (size_t i = 0; i < n_guarded; i++) {
        struct sigaction old;
        if (sigaction(guarded_signals[i], nullptr, &old) != 0)
            continue;
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN)
            continue;
        caller_action[i] = old;
        guard_installed[i] = 1;
        sigaction(guarded_signals[i], &ours, nullptr);
    }
}

void restore_terminal()
{
    sigset_t set = guarded_set(), old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    if (settings_changed) {
        tcsetattr(STDIN_FILENO, TCSANOW, &kept_settings);
        settings_changed = 0;
    }
    put_back_caller_handlers();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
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

// The reading part of read_hidden_input, with the terminal quiet. Returns 0,
// EINTR for a cancellation (*cancelled set) or a read error.
int read_quiet_line(char *line, const struct termios &kept, bool *cancelled)
{
    size_t n = 0;
    int rc = 0;
    for (;;) {
        if (!settings_changed) {
            rc = EINTR; // a signal took the terminal back
            break;
        }
        unsigned char c;
        ssize_t r = read(STDIN_FILENO, &c, 1);
        if (r < 0) {
            if (errno == EAGAIN)
                continue;
            rc = errno;
            break;
        }
        if (r == 0 || c == '\n')
            break;
        // Control-C and control-Z cancel, and so do the keys this terminal
        // has for interrupting, suspending or quitting when mapped elsewhere.
        if (c == 0x03 || c == 0x1a || is_signal_key(kept, c)) {
            *cancelled = true;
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
        if (n == answer_max_chars)
            break; // the rest stays unread
    }
    line[n] = '\0';
    return rc;
}

// Asks with the echo off; line is a buffer of hidden_line_size bytes.
int read_hidden_input(const char *prompt, char *line)
{
    line[0] = '\0';
    int rc = CONTENDED_LOCK(&hidden_input_lock);
    if (rc != 0)
        return rc;
    struct termios kept;
    if (tcgetattr(STDIN_FILENO, &kept) != 0) {
        rc = errno;
        pthread_mutex_unlock(&hidden_input_lock);
        return rc;
    }
    struct termios quiet = kept;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    quiet.c_iflag &= ~static_cast<tcflag_t>(INLCR | IGNCR);
    quiet.c_iflag |= ICRNL;
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;

    kept_settings = kept;
    install_guard();
    settings_changed = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
        rc = errno;
        restore_terminal();
        pthread_mutex_unlock(&hidden_input_lock);
        return rc;
    }

    fputs(prompt, stdout);
    fflush(stdout);
    bool cancelled = false;
    rc = read_quiet_line(line, kept, &cancelled);
    if (rc == 0 || cancelled) {
        fputs("\n", stdout); // the Enter was not echoed
        fflush(stdout);
    }
    restore_terminal();
    pthread_mutex_unlock(&hidden_input_lock);
    return rc;
}

// ---- helpers of the field questions -------------------------------------

size_t field_limit(ferry_protocol_t protocol, int field)
{
    return static_cast<size_t>(ferry_url_limits[protocol][field]);
}

} // namespace

extern "C" int prompt_url_field(const char *label, const char *default_text, dyn_str_t *answer, int hidden,
                                size_t max_len, int allow_empty)
{
    if (label == nullptr)
        return EINVAL;
    std::string prompt;
    try {
        prompt =
            std::string(label) + " (control-c to cancel): [" + (default_text != nullptr ? default_text : "") + "]?";
    } catch (...) {
        return ENOMEM;
    }

    char text[text_buf_size];
    text[0] = '\0';
    int rc = hidden ? read_hidden_input(prompt.c_str(), text) : get_visible_input(prompt.c_str(), default_text, text);
    if (rc == EINTR) {
        fputs("Copy operation cancelled\n", stdout);
        fflush(stdout);
    } else if (rc == 0) {
        size_t len = strlen(text);
        if (len == 0 && !allow_empty) {
            fprintf(stderr, "%s not specified\n", label);
            rc = EINVAL;
        } else if (max_len != 0 && len > max_len) {
            fprintf(stderr, "%s has max length of %zu bytes\n", label, max_len);
            rc = EINVAL;
        } else {
            dyn_str_clear(answer);
            if (len != 0)
                rc = dyn_str_append_str(answer, text);
        }
    }
    explicit_bzero(text, sizeof text); // may hold a password
    return rc;
}

extern "C" int ferry_parsed_url_prompt_missing_fields(ferry_parsed_url_t *parsed_url, unsigned int flags)
{
    if (!isatty(fileno(stdin)))
        return (errno == EINVAL || errno == ENOTTY) ? 0 : errno;
    if (parsed_url == nullptr || parsed_url->protocol < 0 || parsed_url->protocol >= FERRY_PROTOCOL_COUNT)
        return EINVAL;

    dyn_str_t answer;
    int rc = dyn_str_init(&answer, answer_capacity);
    if (rc != 0)
        return rc;

    const ferry_protocol_t protocol = parsed_url->protocol;
    unsigned int want = flags | ferry_protocol_prompt_flags[protocol];
    char defaults[text_buf_size];

    // A failing question or setter ends the call; what was stored stays.
    auto run = [&]() -> int {
        if ((want & FERRY_FLAG_ASK_HOST) && parsed_url->host.len == 0) {
            int r = prompt_url_field("Host name or IP address", nullptr, &answer, 0, 0, 0);
            if (r != 0)
                return r;
            want |= ferry_protocol_row_of(protocol).prompt_flags_after_host;
            r = ferry_parsed_url_set_host(parsed_url, answer.str);
            if (r != 0)
                return r;
        }

        const bool source = want & FERRY_FLAG_SOURCE, destination = want & FERRY_FLAG_DESTINATION;
        const char *prefix = source && destination ? "Source/Destination"
                             : source              ? "Source"
                             : destination         ? "Destination"
                                                   : "";
        const char *sep = *prefix != '\0' ? " " : "";
        char label[64];

        if (parsed_url->username.len == 0 && (want & FERRY_FLAG_ASK_USERNAME)) {
            defaults[0] = '\0';
            const char *aaa_user = getenv("AAA_USER");
            size_t aaa_len = aaa_user != nullptr ? strlen(aaa_user) : 0;
            if (protocol == FERRY_PROTOCOL_FTP)
                __strcpy_to_buf(text_buf_size, defaults, "anonymous");
            else if (aaa_len >= 1 && aaa_len <= hostname_size)
                __strncpy_to_buf(text_buf_size, defaults, aaa_user, aaa_len + 1);
            else
                zt_gethostname(defaults, hostname_size);
            snprintf(label, sizeof label, "%s%susername", prefix, sep);
            int r = prompt_url_field(label, defaults, &answer, 0, field_limit(protocol, FERRY_FIELD_USERNAME), 0);
            if (r != 0)
                return r;
            r = ferry_parsed_url_set_username(parsed_url, answer.str);
            if (r != 0)
                return r;
        }

        // A password of "*" in a URL stands for one to be asked for.
        if (parsed_url->password.len == 1 && strcmp(parsed_url->password.str, "*") == 0)
            dyn_str_clear(&parsed_url->password);

        if (parsed_url->username.len != 0 && (want & FERRY_FLAG_ASK_PASSWORD) && parsed_url->password.len == 0) {
            snprintf(label, sizeof label, "%s%spassword", prefix, sep);
            const size_t limit = field_limit(protocol, FERRY_FIELD_PASSWORD);
            int r;
            if (protocol == FERRY_PROTOCOL_FTP && strcmp(parsed_url->username.str, "anonymous") == 0) {
                char host[hostname_size];
                host[0] = '\0';
                zt_gethostname(host, sizeof host);
                char anon[anon_password_size];
                // A longer text is cut to fit: it is only an offered default.
                if (snprintf(anon, sizeof anon, "%s@%s", parsed_url->username.str, host) >= int(sizeof anon))
                    anon[sizeof anon - 1] = '\0';
                r = prompt_url_field(label, anon, &answer, 0, limit, 1);
            } else {
                r = prompt_url_field(label, nullptr, &answer, 1, limit, 1);
            }
            if (r != 0)
                return r;
            r = ferry_parsed_url_set_password(parsed_url, answer.str);
            if (r != 0)
                return r;
        }

        const dyn_str_t &path = parsed_url->filepath;
        if ((path.len == 0 || path.str[path.len - 1] == '/') && (want & FERRY_FLAG_ASK_FILENAME)) {
            if (protocol == FERRY_PROTOCOL_FILE)
                snprintf(defaults, sizeof defaults, "/");
            else
                snprintf(defaults, sizeof defaults, "/%s:", ferry_protocol_scheme(protocol));
            snprintf(label, sizeof label, "%s%sfilename", prefix, sep);
            int r = prompt_url_field(label, defaults, &answer, 0, field_limit(protocol, FERRY_FIELD_FILEPATH), 0);
            if (r != 0)
                return r;
            r = ferry_parsed_url_set_filepath(parsed_url, answer.str);
            if (r != 0)
                return r;
        }
        return 0;
    };

    rc = run();
    if (answer.str != nullptr)
        explicit_bzero(answer.str, answer.len); // the last answer may be a password
    dyn_str_free(&answer);
    return rc;
}
