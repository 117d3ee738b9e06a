// The URL parser: telling a URL from a local path, the state machine that
// splits a URL into the record's fields with percent-decoding, and the step
// that makes a local path absolute.
//
// Speed matters here (every endpoint is parsed): one pending buffer is made
// per parse, sized for the whole text, characters are classified by table and
// copied into it directly, and each field receives its text in one append.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "ferry_reporting.h"
#include "ferry_url_model.h"
#include "ferry_protocols.h"

namespace
{

enum parse_state_t {
    PARSE_SCHEME,
    PARSE_USER_OR_HOST,
    PARSE_PASSWORD_OR_PORT,
    PARSE_HOST,
    PARSE_PORT,
    PARSE_VRF,
    PARSE_PATH,
};

// What a byte of URL text is to the state machine. Fixed (the C locale's
// classes), so that the accepted syntax does not move with the locale.
enum char_class : uint8_t {
    CC_BAD = 0, // refused anywhere in a URL
    CC_PLAIN,   // letters, digits and the accepted punctuation: data
    CC_DELIM,   // '/', ';', '@'
    CC_COLON,   // ':' (data inside brackets)
    CC_OPEN,    // '['
    CC_CLOSE,   // ']'
    CC_PERCENT, // '%'
    CC_END,     // the terminating zero byte
};

constexpr std::array<uint8_t, 256> make_classes()
{
    std::array<uint8_t, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c)
        t[c] = CC_PLAIN;
    for (int c = 'A'; c <= 'Z'; ++c)
        t[c] = CC_PLAIN;
    for (int c = '0'; c <= '9'; ++c)
        t[c] = CC_PLAIN;
    for (char c : std::string_view("?=&$-_.+!*'(),"))
        t[static_cast<unsigned char>(c)] = CC_PLAIN;
    t['/'] = t[';'] = t['@'] = CC_DELIM;
    t[':'] = CC_COLON;
    t['['] = CC_OPEN;
    t[']'] = CC_CLOSE;
    t['%'] = CC_PERCENT;
    t[0] = CC_END;
    return t;
}
constexpr std::array<uint8_t, 256> kClass = make_classes();

// Value of a hexadecimal digit, or -1.
constexpr std::array<int8_t, 256> make_hex()
{
    std::array<int8_t, 256> t{};
    for (auto &v : t)
        v = -1;
    for (int c = '0'; c <= '9'; ++c)
        t[c] = static_cast<int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c)
        t[c] = static_cast<int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c)
        t[c] = static_cast<int8_t>(c - 'A' + 10);
    return t;
}
constexpr std::array<int8_t, 256> kHex = make_hex();

// Decodes the escape whose '%' is at p: the byte value, or -1 when two
// hexadecimal digits do not follow. A decoded zero byte is refused too: the
// fields are zero-terminated texts, and a zero inside one would silently cut
// it (a path "a%00b" would name the file "a").
inline int decode_escape(const char *p)
{
    int hi = kHex[static_cast<unsigned char>(p[1])];
    if (hi < 0)
        return -1; // p[2] is not read: p[1] may be the terminator
    int lo = kHex[static_cast<unsigned char>(p[2])];
    if (lo < 0)
        return -1;
    int value = hi * 16 + lo;
    return value == 0 ? -1 : value;
}

// The pending text is written directly: it was sized for the whole URL at the
// start, and no input byte yields more than one pending byte.
inline void pending_put(dyn_str_t *pending, char c)
{
    pending->str[pending->len++] = c;
}

inline void pending_empty(dyn_str_t *pending)
{
    pending->len = 0;
    pending->str[0] = '\0';
}

// F := P: the pending text goes to the field in one append of known length
// and is emptied.
inline int take(dyn_str_t *field, dyn_str_t *pending)
{
    int rc = dyn_str_append_len(field, pending->str, pending->len);
    pending_empty(pending);
    return rc;
}

// Moves the text of one field to another (a held user name that turned out
// to be the host, a held password that turned out to be the port).
inline int move_field(dyn_str_t *to, dyn_str_t *from)
{
    int rc = dyn_str_append_len(to, from->str, from->len);
    if (rc == 0)
        dyn_str_clear(from);
    return rc;
}

// The user name and password serve as holding places while the authority is
// read; once a VRF ends it without a host, they were the host and the port.
int resolve_held_fields(ferry_parsed_url_t *url)
{
    if (url->host.len != 0)
        return 0;
    if (url->username.len == 0)
        return EINVAL;
    int rc = move_field(&url->host, &url->username);
    if (rc != 0)
        return rc;
    if (url->password.len != 0) {
        if (url->port.len != 0)
            return EINVAL;
        rc = move_field(&url->port, &url->password);
    }
    return rc;
}

// ---- one function per state ----------------------------------------------
// Each is called at a delimiter ('\0' for the end of the text) with the text
// pending since the last one; it stores that text into the field the state
// and the delimiter decide and sets the next state. The caller moves the
// cursor past the delimiter.

int on_user_or_host(ferry_parsed_url_t *url, char delim, dyn_str_t *pending, parse_state_t *state)
{
    if (url->username.len != 0)
        return EINVAL;
    switch (delim) {
    case '\0':
    case '/': {
        if (url->password.len != 0 || url->host.len != 0)
            return EINVAL;
        int rc = take(&url->host, pending);
        if (rc == 0 && delim == '/')
            *state = PARSE_PATH;
        return rc;
    }
    case ':':
        *state = PARSE_PASSWORD_OR_PORT;
        return take(&url->username, pending);
    case ';':
        *state = PARSE_VRF; // the user name is held: it may be the host
        return take(&url->username, pending);
    default: // '@'
        *state = PARSE_HOST;
        return take(&url->username, pending);
    }
}

int on_password_or_port(ferry_parsed_url_t *url, char delim, dyn_str_t *pending, parse_state_t *state)
{
    if (url->password.len != 0)
        return EINVAL;
    switch (delim) {
    case '\0':
    case '/': {
        // No '@' came: the held user name was the host, and this its port.
        if (url->username.len == 0 || url->host.len != 0 || url->port.len != 0)
            return EINVAL;
        int rc = take(&url->port, pending);
        if (rc == 0)
            rc = move_field(&url->host, &url->username);
        if (rc == 0 && delim == '/')
            *state = PARSE_PATH;
        return rc;
    }
    case ':':
        return EINVAL;
    case ';':
        *state = PARSE_VRF; // the password is held: it may be the port
        return take(&url->password, pending);
    default: // '@'
        *state = PARSE_HOST;
        return take(&url->password, pending);
    }
}

int on_host(ferry_parsed_url_t *url, char delim, dyn_str_t *pending, parse_state_t *state)
{
    if (url->host.len != 0 || delim == '@')
        return EINVAL;
    if (delim == '/')
        *state = PARSE_PATH;
    else if (delim == ':')
        *state = PARSE_PORT;
    else if (delim == ';')
        *state = PARSE_VRF;
    return take(&url->host, pending);
}

int on_port(ferry_parsed_url_t *url, char delim, dyn_str_t *pending, parse_state_t *state)
{
    if (url->port.len != 0 || delim == ':' || delim == '@')
        return EINVAL;
    if (delim == '/')
        *state = PARSE_PATH;
    else if (delim == ';')
        *state = PARSE_VRF;
    return take(&url->port, pending);
}

int on_vrf(ferry_parsed_url_t *url, char delim, dyn_str_t *pending, parse_state_t *state)
{
    if (url->vrfname.len != 0 || delim == ';')
        return EINVAL;
    if (delim == '\0' || delim == '/') {
        int rc = resolve_held_fields(url);
        if (rc != 0)
            return rc;
    }
    if (delim == '/')
        *state = PARSE_PATH;
    else if (delim == ':')
        *state = PARSE_PASSWORD_OR_PORT;
    else if (delim == '@')
        *state = PARSE_HOST;
    return take(&url->vrfname, pending);
}

int on_path(ferry_parsed_url_t *url, char delim, dyn_str_t *pending)
{
    if (url->filepath.len != 0)
        return EINVAL;
    if (delim == '/') {
        pending_put(pending, '/'); // later slashes belong to the path
        return 0;
    }
    if (delim != '\0')
        return EINVAL;
    return take(&url->filepath, pending);
}

// The scheme state moves the cursor itself: past the ':' and a following
// "//", which belong to no field.
int on_scheme(ferry_parsed_url_t *url, const char **cursor, dyn_str_t *pending, parse_state_t *state)
{
    if (url->protocol != FERRY_PROTOCOL_UNKNOWN)
        return EINVAL;
    const char *p = *cursor;
    if (*p != '\0' && *p != ':')
        return EINVAL;
    url->protocol = ferry_scheme_lookup(pending->str, pending->len);
    pending_empty(pending);
    if (*p == '\0')
        return 0;
    ++p;
    if (p[0] == '/' && p[1] == '/')
        p += 2;
    *cursor = p;
    *state = PARSE_USER_OR_HOST;
    return 0;
}

// The transition at one delimiter (or the end of the text): hands the pending
// text to the state's function and moves the cursor past the delimiter.
int ferry_url_parse_step(ferry_parsed_url_t *url, parse_state_t *state, const char **cursor, dyn_str_t *pending)
{
    const char delim = **cursor;
    int rc;
    switch (*state) {
    case PARSE_SCHEME:
        return on_scheme(url, cursor, pending, state);
    case PARSE_USER_OR_HOST:
        rc = on_user_or_host(url, delim, pending, state);
        break;
    case PARSE_PASSWORD_OR_PORT:
        rc = on_password_or_port(url, delim, pending, state);
        break;
    case PARSE_HOST:
        rc = on_host(url, delim, pending, state);
        break;
    case PARSE_PORT:
        rc = on_port(url, delim, pending, state);
        break;
    case PARSE_VRF:
        rc = on_vrf(url, delim, pending, state);
        break;
    case PARSE_PATH:
    default:
        rc = on_path(url, delim, pending);
        break;
    }
    if (rc == 0 && delim != '\0')
        ++*cursor;
    return rc;
}

// The state machine over a text of text_len bytes, from the cursor cur in
// the given state. The full parse starts it behind a scheme it has already
// looked up (the scheme state would only find the same protocol again).
// path_at, when given, receives where the path starts in the text (the byte
// after the slash that ends the authority), or null when the text has none.
int run_machine(ferry_parsed_url_t *url, size_t text_len, parse_state_t state, const char *cur,
                ferry_protocol_t protocol, const char **path_at = nullptr)
{
    if (path_at != nullptr)
        *path_at = nullptr;
    dyn_str_t pending;
    int rc = dyn_str_init(&pending, 2 * text_len + 2);
    if (rc != 0)
        return rc;
    ferry_parsed_url_clear(url);
    url->protocol = protocol;

    bool in_brackets = false;
    // The write position and the cursor are kept in locals whose addresses
    // are never taken, so that they stay in registers through the byte loop
    // (stores through a char pointer could otherwise alias them, or the
    // record's length). They are synchronised around each step.
    char *w = pending.str;
    auto step = [&]() __attribute__((always_inline))
    {
        pending.len = static_cast<size_t>(w - pending.str);
        const char *at = cur;
        const parse_state_t before = state;
        int r = ferry_url_parse_step(url, &state, &at, &pending);
        cur = at;
        if (state == PARSE_PATH && before != PARSE_PATH && path_at != nullptr)
            *path_at = cur;
        w = pending.str + pending.len;
        return r;
    };
    for (;;) {
        // Runs of ordinary bytes are the bulk of a URL: copied in a tight loop.
        char c = *cur;
        while (kClass[static_cast<unsigned char>(c)] == CC_PLAIN) {
            *w++ = c;
            c = *++cur;
        }
        switch (kClass[static_cast<unsigned char>(c)]) {
        case CC_END:
            if (state == PARSE_PATH && url->filepath.str == nullptr) {
                // The path ends the text and the pending text holds nothing
                // else: its storage becomes the field's, saving a copy.
                *w = '\0';
                pending.len = static_cast<size_t>(w - pending.str);
                url->filepath = pending;
                dyn_str_zero_init(&pending);
            } else {
                rc = step();
            }
            goto done;
        case CC_COLON:
            if (in_brackets) {
                *w++ = c;
                ++cur;
                continue;
            }
            rc = step();
            break;
        case CC_DELIM:
            // A bracket left open ends with the host: its colons were data,
            // but nothing after the host is read as inside it (a ':' in the
            // path stays refused).
            in_brackets = false;
            rc = step();
            break;
        case CC_OPEN:
            if (state == PARSE_USER_OR_HOST)
                state = PARSE_HOST; // what is pending becomes part of the host
            else if (state != PARSE_HOST)
                rc = EINVAL;
            if (rc == 0) {
                *w++ = c;
                ++cur;
                in_brackets = true;
            }
            break;
        case CC_CLOSE:
            if (!in_brackets) {
                rc = EINVAL;
                break;
            }
            *w++ = c;
            ++cur;
            in_brackets = false;
            break;
        case CC_PERCENT: {
            int value = decode_escape(cur);
            if (value < 0) {
                rc = EINVAL;
                break;
            }
            *w++ = static_cast<char>(value);
            cur += 3;
            break;
        }
        default:
            rc = EINVAL;
            break;
        }
        if (rc != 0)
            break;
    }
done:
    // The pending text held every field in turn, the password among them.
    if (pending.str != nullptr)
        explicit_bzero(pending.str, 2 * text_len + 2);
    dyn_str_free(&pending);
    return rc;
}

// Steps shared by the full parse and the protocol detection: a text whose
// part before its first ':' names a protocol is a URL (leading slashes are
// skipped), anything else a local path, percent-decoded as a whole.
int parse_url_or_path(ferry_parsed_url_t *url, const char *text, ferry_protocol_t *named,
                      const char **path_at = nullptr)
{
    if (path_at != nullptr)
        *path_at = nullptr;
    const char *rest = text;
    while (*rest == '/')
        ++rest;
    // Only a ':' within the first bytes can end a scheme name: a longer text
    // before it names no protocol, so the rest is not searched.
    const char *colon = nullptr;
    for (size_t i = 0; i <= FERRY_LONGEST_SCHEME && rest[i] != '\0'; ++i) {
        if (rest[i] == ':') {
            colon = rest + i;
            break;
        }
    }
    ferry_protocol_t found = FERRY_PROTOCOL_UNKNOWN;
    if (colon != nullptr) {
        found = ferry_scheme_lookup(rest, static_cast<size_t>(colon - rest));
        url->protocol = found;
    }
    if (found != FERRY_PROTOCOL_UNKNOWN) {
        *named = found;
        // What the scheme state does at the ':' of a known scheme.
        const char *after = colon + 1;
        if (after[0] == '/' && after[1] == '/')
            after += 2;
        return run_machine(url, std::strlen(rest), PARSE_USER_OR_HOST, after, found, path_at);
    }
    *named = FERRY_PROTOCOL_FILE;
    url->protocol = FERRY_PROTOCOL_FILE;
    return ferry_percent_decode_append(&url->filepath, text);
}

// Owns an allocating libc result (realpath, getcwd) until the scope ends.
struct c_buffer {
    char *p = nullptr;
    ~c_buffer() { std::free(p); }
};

} // namespace

extern "C" {

int ferry_percent_decode_append(dyn_str_t *out, const char *text)
{
    if (text == nullptr || text[0] == '\0')
        return 0;
    // One append of the raw text, then decoding in place: the decoded text is
    // never longer than the raw one.
    size_t start = out->len;
    int rc = dyn_str_append_str(out, text);
    if (rc != 0)
        return rc;
    char *dst = out->str + start;
    const char *src = dst;
    while (*src != '\0') {
        if (*src != '%') {
            *dst++ = *src++;
            continue;
        }
        int value = decode_escape(src);
        if (value < 0) {
            rc = EINVAL; // what was decoded before the bad escape stays
            break;
        }
        *dst++ = static_cast<char>(value);
        src += 3;
    }
    *dst = '\0';
    dyn_str_recalc_len(out);
    return rc;
}

int ferry_basic_parse_url(ferry_parsed_url_t *url, const char *text)
{
    if (text == nullptr)
        return EINVAL;
    return run_machine(url, std::strlen(text), PARSE_SCHEME, text, FERRY_PROTOCOL_UNKNOWN);
}

int convert_to_abspath(ferry_parsed_url_t *url)
{
    const char *path = url->filepath.str;
    // Resolved into the frame: a path that resolves was looked up whole by
    // the kernel, so it fits PATH_MAX; the C library still hands back any
    // longer result on the heap, which is then released here. The frame
    // spares the allocating form's buffers on every local path.
    char buf[PATH_MAX];
    c_buffer heap;
    const char *resolved = realpath(path, buf);
    if (resolved != nullptr && resolved != buf)
        heap.p = const_cast<char *>(resolved);
    if (resolved != nullptr) {
        dyn_str_clear(&url->filepath);
        return dyn_str_append_str(&url->filepath, resolved);
    }
    int err = errno;
    if (err != ENOENT) {
        FERRY_REPORT("realpath(%s) failed -> %s", path, std::strerror(err));
        return err;
    }
    // A file that does not exist yet (a copy's destination): an absolute
    // path is kept, a relative one is joined to the working directory.
    if (path[0] == '/')
        return 0;
    // The directory into the same frame buffer; one too long for it is
    // taken in the allocating form, which has no limit of its own.
    errno = 0;
    const char *cwd = getcwd(buf, sizeof buf);
    if (cwd == nullptr && errno == ERANGE)
        cwd = heap.p = getcwd(nullptr, 0);
    if (cwd == nullptr) {
        err = errno != 0 ? errno : ENOENT;
        FERRY_REPORT("getcwd failed: %s", std::strerror(err));
        return err;
    }
    size_t cwd_len = std::strlen(cwd);
    size_t path_len = url->filepath.len;
    c_buffer joined;
    joined.p = static_cast<char *>(std::malloc(cwd_len + path_len + 2));
    if (joined.p == nullptr) {
        err = errno != 0 ? errno : ENOMEM;
        FERRY_REPORT("realloc of cwd failed: %s", std::strerror(err));
        return err;
    }
    std::memcpy(joined.p, cwd, cwd_len);
    joined.p[cwd_len] = '/';
    std::memcpy(joined.p + cwd_len + 1, path, path_len + 1);
    dyn_str_clear(&url->filepath);
    return dyn_str_append_str(&url->filepath, joined.p);
}

int ferry_parse_url_written(ferry_parsed_url_t *url, const char *text, ferry_written_path_t *written)
{
    written->path_at = written->path_len = written->query_at = 0;
    written->has_path = 0;
    if (text == nullptr)
        return EINVAL;
    ferry_protocol_t named;
    const char *path_at = nullptr;
    int rc = parse_url_or_path(url, text, &named, &path_at);
    if (ferry_over_limits(url))
        return EINVAL;
    if (rc != 0 || path_at == nullptr)
        return rc;
    // The machine took every byte from there to the end as the path's: a
    // '?' among them is written as itself (an escaped one reads %3f).
    const std::string_view path(path_at);
    written->has_path = 1;
    written->path_at = static_cast<size_t>(path_at - text);
    written->path_len = path.size();
    written->query_at = written->path_at + std::min(path.find('?'), path.size());
    return 0;
}

int ferry_parsed_url_parse(ferry_parsed_url_t *url, const char *text)
{
    ferry_written_path_t written;
    int rc = ferry_parse_url_written(url, text, &written);
    if (rc != 0 || url->filepath.len == 0)
        return rc;
    if (url->protocol == FERRY_PROTOCOL_FILE)
        return convert_to_abspath(url);
    return 0;
}

int ferry_detect_url_protocol(const char *text, ferry_protocol_t *protocol)
{
    if (text == nullptr || protocol == nullptr)
        return EINVAL;
    ferry_parsed_url_t url;
    ferry_parsed_url_zero_init(&url);
    ferry_protocol_t named;
    int rc = parse_url_or_path(&url, text, &named);
    *protocol = named;
    ferry_parsed_url_free(&url);
    return rc;
}

} // extern "C"
