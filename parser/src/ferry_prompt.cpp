// Asking the user at the terminal for the URL fields a transfer needs and the
// URL leaves out: host, user name, password and file name. Each question is
// asked in a turn at the terminal (one question of the process at a time):
// visible ones through the platform's line editor, a hidden one (a password)
// through the turn's hidden reader with the terminal's echo off.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "ferry_prompt_internal.h"
#include "ferry_reporting.h"
#include "ferry_url_model.h"
#include "ferry_protocols.h"
#include "terminal.h"
#include "zt_getline.h"
#include "zt_util.h"

namespace
{

// Kept as the device has them: an answer of up to 8095 characters is taken,
// a longer one refused (visible) or cut (hidden, the rest left unread); held
// by the "8095 characters" rows in tests/prompt/test_prompt_seams.cpp and by
// Prompt.LongHiddenLineIsCutAndTheRestLeftUnread.
constexpr size_t answer_max_chars = 8095; // longest answer taken
constexpr size_t text_buf_size = 8097;    // defaults and visible answers
constexpr size_t hostname_size = 8096;    // size asked of zt_gethostname
constexpr size_t anon_password_size = 1024;
constexpr size_t answer_capacity = 1024;

// ---- visible input --------------------------------------------------------

// Trims the editor's line in place and copies the answer (or default_text for
// an empty one) into answer, a buffer of text_buf_size bytes.
int take_visible_answer(char *line, const char *default_text, char *answer)
{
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

// Reads one visible line through the process's line editor into answer (a
// buffer of text_buf_size bytes); an empty line takes default_text.
int get_visible_input(const char *prompt, const char *default_text, char *answer)
{
    FERRY_TERMINAL_TURN(turn);
    if (turn.error() != 0)
        return turn.error();
    zt_getline_data_t *editor = turn.editor();
    if (editor == nullptr)
        return EINVAL;
    uint8_t status = ZT_GETLINE_OK;
    char *line = zt_getline(editor, prompt, nullptr, &status);
    if (line == nullptr)
        return EINVAL;
    if (status != ZT_GETLINE_OK || strchr(line, 0x1a) != nullptr || strchr(line, 0x03) != nullptr)
        return EINTR;
    return take_visible_answer(line, default_text, answer);
}

// Asks with the echo off; line is a buffer of answer_max_chars + 1 bytes.
int read_hidden_input(const char *prompt, char *line)
{
    FERRY_TERMINAL_TURN(turn);
    return turn.read_hidden(prompt, line, answer_max_chars);
}

// ---- helpers of the field questions -------------------------------------

// The user name the protocol's transport offers (FTP's "anonymous"), or null.
const char *default_user(ferry_protocol_t protocol)
{
    const ferry_transport *transport = ferry_protocol_row_of(protocol).transport;
    return transport != nullptr ? transport->default_user : nullptr;
}

size_t field_limit(ferry_protocol_t protocol, int field)
{
    return static_cast<size_t>(ferry_protocol_row_of(protocol).limits.max[static_cast<size_t>(field)]);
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

namespace
{

using field_setter = int (*)(ferry_parsed_url_t *, const char *);

// The state of one round of questions about one URL.
struct questions {
    ferry_parsed_url_t *url = nullptr;
    ferry_protocol_t protocol = FERRY_PROTOCOL_UNKNOWN;
    unsigned int want = 0; // ask bits; asking for the host may add more
    dyn_str_t answer{};    // the last answer
    const char *prefix = "", *sep = "";
    char label[64];
    char defaults[text_buf_size];

    // "Source ", "Destination " or "Source/Destination " in front of field.
    const char *labelled(const char *field)
    {
        snprintf(label, sizeof label, "%s%s%s", prefix, sep, field);
        return label;
    }
};

// Asks one field and stores the answer with set; the first failure of either
// is returned.
int ask_field(questions &q, const char *label, const char *default_text, int hidden, int limit_field, int allow_empty,
              field_setter set)
{
    const size_t max_len = limit_field < 0 ? 0 : field_limit(q.protocol, limit_field);
    int rc = prompt_url_field(label, default_text, &q.answer, hidden, max_len, allow_empty);
    if (rc != 0)
        return rc;
    return set(q.url, q.answer.str);
}

int ask_host(questions &q)
{
    if (!(q.want & FERRY_FLAG_ASK_HOST) || q.url->host.len != 0)
        return 0;
    // A host that had to be asked for may bring further questions with it.
    q.want |= ferry_protocol_row_of(q.protocol).prompt_flags_after_host;
    return ask_field(q, "Host name or IP address", nullptr, 0, -1, 0, ferry_parsed_url_set_host);
}

int ask_username(questions &q)
{
    if (q.url->username.len != 0 || !(q.want & FERRY_FLAG_ASK_USERNAME))
        return 0;
    q.defaults[0] = '\0';
    const char *aaa_user = getenv("AAA_USER");
    size_t aaa_len = aaa_user != nullptr ? strlen(aaa_user) : 0;
    const char *offered = default_user(q.protocol);
    if (offered != nullptr)
        __strcpy_to_buf(text_buf_size, q.defaults, offered);
    else if (aaa_len >= 1 && aaa_len <= hostname_size)
        __strncpy_to_buf(text_buf_size, q.defaults, aaa_user, aaa_len + 1);
    else
        zt_gethostname(q.defaults, hostname_size);
    return ask_field(q, q.labelled("username"), q.defaults, 0, FERRY_FIELD_USERNAME, 0, ferry_parsed_url_set_username);
}

int ask_password(questions &q)
{
    // A password of "*" in a URL stands for one to be asked for.
    ferry_parsed_url_t *url = q.url;
    if (url->password.len == 1 && strcmp(url->password.str, "*") == 0)
        dyn_str_clear(&url->password);
    if (url->username.len == 0 || !(q.want & FERRY_FLAG_ASK_PASSWORD) || url->password.len != 0)
        return 0;
    const char *label = q.labelled("password");
    const char *offered = default_user(q.protocol);
    if (offered == nullptr || strcmp(url->username.str, offered) != 0)
        return ask_field(q, label, nullptr, 1, FERRY_FIELD_PASSWORD, 1, ferry_parsed_url_set_password);

    // The transport's default user (anonymous FTP) offers user@host, visibly.
    char host[hostname_size];
    host[0] = '\0';
    zt_gethostname(host, sizeof host);
    char anon[anon_password_size];
    // A longer text is cut to fit: it is only an offered default.
    if (snprintf(anon, sizeof anon, "%s@%s", url->username.str, host) >= int(sizeof anon))
        anon[sizeof anon - 1] = '\0';
    return ask_field(q, label, anon, 0, FERRY_FIELD_PASSWORD, 1, ferry_parsed_url_set_password);
}

int ask_filename(questions &q)
{
    const dyn_str_t &path = q.url->filepath;
    if ((path.len != 0 && path.str[path.len - 1] != '/') || !(q.want & FERRY_FLAG_ASK_FILENAME))
        return 0;
    if (q.protocol == FERRY_PROTOCOL_FILE)
        snprintf(q.defaults, sizeof q.defaults, "/");
    else
        snprintf(q.defaults, sizeof q.defaults, "/%s:", ferry_protocol_scheme(q.protocol));
    return ask_field(q, q.labelled("filename"), q.defaults, 0, FERRY_FIELD_FILEPATH, 0, ferry_parsed_url_set_filepath);
}

} // namespace

extern "C" int ferry_parsed_url_prompt_missing_fields(ferry_parsed_url_t *parsed_url, unsigned int flags)
{
    if (!isatty(fileno(stdin)))
        return (errno == EINVAL || errno == ENOTTY) ? 0 : errno;
    if (parsed_url == nullptr || parsed_url->protocol < 0 || parsed_url->protocol >= FERRY_PROTOCOL_COUNT)
        return EINVAL;

    questions q;
    int rc = dyn_str_init(&q.answer, answer_capacity);
    if (rc != 0)
        return rc;
    q.url = parsed_url;
    q.protocol = parsed_url->protocol;
    q.want = flags | ferry_protocol_row_of(q.protocol).prompt_flags;

    // A failing question or setter ends the round; what was stored stays.
    rc = ask_host(q);
    if (rc == 0) {
        const bool source = q.want & FERRY_FLAG_SOURCE, destination = q.want & FERRY_FLAG_DESTINATION;
        q.prefix = source && destination ? "Source/Destination" : source ? "Source" : destination ? "Destination" : "";
        q.sep = *q.prefix != '\0' ? " " : "";
    }
    for (int (*step)(questions &) : {ask_username, ask_password, ask_filename}) {
        if (rc != 0)
            break;
        rc = step(q);
    }
    if (q.answer.str != nullptr)
        explicit_bzero(q.answer.str, q.answer.len); // the last answer may be a password
    dyn_str_free(&q.answer);
    return rc;
}
