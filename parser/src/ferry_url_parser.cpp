// The parsed URL record: protocols and their scheme names, the per-protocol
// length limits, the record's life cycle, the scheme lookup and the setters
// (with the host splitter that peels a port and a VRF off a host text).
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "ferry_internal.h"

extern "C" {

// The C library's assertion report (file, line, function, condition, then
// abort). Declared here because <assert.h> hides it when NDEBUG is defined,
// and the setters' assertion holds in every build.
[[noreturn]] void __assert_fail(const char *assertion, const char *file, unsigned int line,
                                const char *function) noexcept;

const char *const ferry_scheme_names[8] = {"file", "rcp", "ftp", "tftp", "http", "https", "scp", "sftp"};

// Maxima in bytes, one row per protocol value, columns in field order
// (username, password, host, port, vrfname, filepath); 0 means no limit.
const uint64_t ferry_url_limits[FERRY_PROTOCOL_COUNT][6] = {
    {0, 0, 0, 0, 0, 0},      // unknown
    {0, 0, 0, 0, 0, 0},      // file
    {0, 0, 0, 0, 0, 0},      // rcp
    {0, 0, 0, 0, 0, 0},      // ftp
    {0, 0, 0, 0, 0, 0},      // tftp
    {127, 127, 0, 0, 31, 0}, // http
    {127, 127, 0, 0, 31, 0}, // https
    {0, 0, 0, 0, 0, 0},      // scp
    {0, 0, 0, 0, 0, 0},      // sftp
};

} // extern "C"

namespace
{

// A setter on a record without a protocol is a caller's programming error; it
// stops the process in every build, NDEBUG or not.
#define FERRY_REQUIRE_PROTOCOL(parsed_url, signature)                                                                  \
    do {                                                                                                               \
        if (!((parsed_url)->protocol != FERRY_PROTOCOL_UNKNOWN))                                                       \
            __assert_fail("parsed_url->protocol != FERRY_PROTOCOL_UNKNOWN", "parser/src/ferry_url_parser.cpp",         \
                          __LINE__, signature);                                                                        \
    } while (0)

constexpr size_t kSchemeLengths[8] = {4, 3, 3, 4, 4, 5, 3, 4};
constexpr size_t kLongestScheme = 5;

bool has_limits(ferry_protocol_t protocol)
{
    return protocol == FERRY_PROTOCOL_HTTP || protocol == FERRY_PROTOCOL_HTTPS;
}

// Empties a field and gives it the new text. A text that lies inside the
// field's own storage (a caller handing back what it read) is moved in place
// instead, since emptying the field first would destroy it.
int replace_field(dyn_str_t *field, const char *text)
{
    auto at = reinterpret_cast<uintptr_t>(text);
    auto base = reinterpret_cast<uintptr_t>(field->str);
    if (text != nullptr && field->str != nullptr && at >= base && at <= base + field->len) {
        size_t n = std::strlen(text);
        std::memmove(field->str, text, n + 1);
        dyn_str_recalc_len(field);
        return 0;
    }
    dyn_str_clear(field);
    return dyn_str_append_str(field, text);
}

// The length limit of the username, password and vrfname setters. The
// reports go to standard error only; the password's text is never shown.
int check_limit(const ferry_parsed_url_t *url, int column, const char *text)
{
    if (text == nullptr || !has_limits(url->protocol))
        return 0;
    size_t max = static_cast<size_t>(ferry_url_limits[url->protocol][column]);
    if (max == 0 || std::strlen(text) <= max)
        return 0;
    switch (column) {
    case FERRY_FIELD_USERNAME:
        ferry_report_err(1, 0, nullptr, 0, "username (%s) exceeds max length (%zu)", text, max);
        break;
    case FERRY_FIELD_PASSWORD:
        ferry_report_err(1, 0, nullptr, 0, "password exceeds max length (%zu)", max);
        break;
    default:
        ferry_report_err(1, 0, nullptr, 0, "vrfname (%s) exceeds max length (%zu)", text, max);
        break;
    }
    return EINVAL;
}

} // namespace

extern "C" {

const char *ferry_protocol_scheme(int protocol)
{
    if (protocol < FERRY_PROTOCOL_FILE || protocol > FERRY_PROTOCOL_SFTP)
        return "<unknown_protocol>";
    return ferry_scheme_names[protocol - 1];
}

int ferry_vrf_is_default(const char *text)
{
    return text != nullptr && std::strcmp(text, "default") == 0;
}

void ferry_parsed_url_zero_init(ferry_parsed_url_t *url)
{
    url->protocol = FERRY_PROTOCOL_UNKNOWN;
    dyn_str_zero_init(&url->username);
    dyn_str_zero_init(&url->password);
    dyn_str_zero_init(&url->host);
    dyn_str_zero_init(&url->port);
    dyn_str_zero_init(&url->vrfname);
    dyn_str_zero_init(&url->filepath);
}

int ferry_parsed_url_init(ferry_parsed_url_t *url)
{
    ferry_parsed_url_zero_init(url);
    return 0;
}

void ferry_parsed_url_clear(ferry_parsed_url_t *url)
{
    url->protocol = FERRY_PROTOCOL_UNKNOWN;
    for (dyn_str_t *f : {&url->username, &url->password, &url->host, &url->port, &url->vrfname, &url->filepath})
        if (f->str != nullptr) // a field without storage is empty already
            dyn_str_clear(f);
}

void ferry_parsed_url_free(ferry_parsed_url_t *url)
{
    for (dyn_str_t *f : {&url->username, &url->password, &url->host, &url->port, &url->vrfname, &url->filepath})
        if (f->str != nullptr) // a field without storage holds nothing to release
            dyn_str_free(f);
}

ferry_protocol_t ferry_scheme_to_protocol(const char *scheme, size_t len)
{
    return ferry_scheme_lookup(scheme, len);
}

ferry_protocol_t ferry_scheme_lookup(const char *scheme, size_t len)
{
    // A prefix match in a fixed order: the first name that the scheme text
    // equals or begins is taken, so "h" is http and "s" is scp. Compared as
    // strncmp(scheme, name, len) would: a zero byte inside the first len
    // characters ends the scheme text there.
    if (len == 0)
        return FERRY_PROTOCOL_FILE;
    if (scheme == nullptr)
        return FERRY_PROTOCOL_UNKNOWN;
    // Length of the text within len, up to its first zero byte; a text
    // longer than every name cannot match.
    size_t text_len = 0;
    while (text_len < len && scheme[text_len] != '\0') {
        if (++text_len > kLongestScheme)
            return FERRY_PROTOCOL_UNKNOWN;
    }
    for (int i = 0; i < 8; ++i) {
        const size_t name_len = kSchemeLengths[i];
        if (text_len > name_len || (text_len < len && text_len != name_len))
            continue;
        const char *name = ferry_scheme_names[i];
        size_t k = 0;
        while (k < text_len && scheme[k] == name[k])
            ++k;
        if (k == text_len)
            return static_cast<ferry_protocol_t>(i + 1);
    }
    return FERRY_PROTOCOL_UNKNOWN;
}

int ferry_parsed_url_set_username(ferry_parsed_url_t *parsed_url, const char *username)
{
    FERRY_REQUIRE_PROTOCOL(parsed_url, "int ferry_parsed_url_set_username(ferry_parsed_url_t *, const char *)");
    int rc = check_limit(parsed_url, FERRY_FIELD_USERNAME, username);
    if (rc != 0)
        return rc;
    return replace_field(&parsed_url->username, username);
}

int ferry_parsed_url_set_password(ferry_parsed_url_t *parsed_url, const char *password)
{
    FERRY_REQUIRE_PROTOCOL(parsed_url, "int ferry_parsed_url_set_password(ferry_parsed_url_t *, const char *)");
    int rc = check_limit(parsed_url, FERRY_FIELD_PASSWORD, password);
    if (rc != 0)
        return rc;
    return replace_field(&parsed_url->password, password);
}

int ferry_parsed_url_set_port(ferry_parsed_url_t *parsed_url, const char *port)
{
    FERRY_REQUIRE_PROTOCOL(parsed_url, "int ferry_parsed_url_set_port(ferry_parsed_url_t *, const char *)");
    return replace_field(&parsed_url->port, port);
}

int ferry_parsed_url_set_filepath(ferry_parsed_url_t *parsed_url, const char *filepath)
{
    FERRY_REQUIRE_PROTOCOL(parsed_url, "int ferry_parsed_url_set_filepath(ferry_parsed_url_t *, const char *)");
    return replace_field(&parsed_url->filepath, filepath);
}

int ferry_parsed_url_set_vrfname(ferry_parsed_url_t *parsed_url, const char *vrf, int from_cli)
{
    FERRY_REQUIRE_PROTOCOL(parsed_url, "int ferry_parsed_url_set_vrfname(ferry_parsed_url_t *, const char *, int)");
    if (vrf != nullptr) {
        int rc = check_limit(parsed_url, FERRY_FIELD_VRFNAME, vrf);
        if (rc != 0)
            return rc;
        // A VRF given apart from the URL may override a URL's VRF that is
        // absent or "default", but must agree with any other.
        const dyn_str_t &current = parsed_url->vrfname;
        if (from_cli && parsed_url->protocol != FERRY_PROTOCOL_FILE && vrf[0] != '\0' && !ferry_vrf_is_default(vrf) &&
            current.len != 0 && !ferry_vrf_is_default(current.str) && std::strcmp(current.str, vrf) != 0) {
            ferry_report_err(1, 0, nullptr, 0,
                             "vrf in url (%s) is not default and does not match non-default vrf in cli (%s)",
                             current.str, vrf);
            return EINVAL;
        }
    }
    return replace_field(&parsed_url->vrfname, vrf);
}

// Splits the host text already stored in the record at its port (':') and
// VRF (';') separators; colons and semicolons inside square brackets belong
// to an IPv6 address. Reports every malformed host under its own name.
static int ferry_parsed_url_split_hostname(ferry_parsed_url_t *url)
{
    char *text = url->host.str;
    char *port_sep = nullptr;
    char *vrf_sep = nullptr;
    int depth = 0;
    for (char *p = text; *p != '\0'; ++p) {
        switch (*p) {
        case ':':
            if (depth > 0)
                break;
            if (port_sep != nullptr) {
                FERRY_REPORT("multiple ports: %s", text);
                return EINVAL;
            }
            port_sep = p;
            break;
        case ';':
            if (depth > 0)
                break;
            if (vrf_sep != nullptr) {
                FERRY_REPORT("multiple vrf: %s", text);
                return EINVAL;
            }
            vrf_sep = p;
            break;
        case '[':
            if (port_sep != nullptr || vrf_sep != nullptr) {
                FERRY_REPORT("found brackets after port/vrf: %s", text);
                return EINVAL;
            }
            ++depth;
            break;
        case ']':
            if (depth == 0) {
                FERRY_REPORT("not in brackets: %s", text);
                return EINVAL;
            }
            --depth;
            break;
        default:
            break;
        }
    }

    if (port_sep != nullptr)
        *port_sep = '\0';
    if (vrf_sep != nullptr)
        *vrf_sep = '\0';

    if (port_sep != nullptr) {
        const char *port = port_sep + 1;
        int rc = replace_field(&url->port, port);
        if (rc != 0) {
            FERRY_REPORT("unable to set port (%s): %s", port, std::strerror(rc));
            return rc;
        }
    }
    if (vrf_sep != nullptr) {
        const char *vrf = vrf_sep + 1;
        int rc = ferry_parsed_url_set_vrfname(url, vrf, 0);
        if (rc != 0) {
            FERRY_REPORT("unable to set vrf (%s): %s", vrf, std::strerror(rc));
            return rc;
        }
    }
    dyn_str_recalc_len(&url->host);
    return 0;
}

int ferry_parsed_url_set_host(ferry_parsed_url_t *parsed_url, const char *host)
{
    FERRY_REQUIRE_PROTOCOL(parsed_url, "int ferry_parsed_url_set_host(ferry_parsed_url_t *, const char *)");
    int rc = replace_field(&parsed_url->host, host);
    if (rc != 0)
        return rc;
    if (parsed_url->host.len == 0) {
        dyn_str_recalc_len(&parsed_url->host);
        return 0;
    }
    return ferry_parsed_url_split_hostname(parsed_url);
}

} // extern "C"
