// The parsed URL record: its life cycle, the scheme lookup (over the
// protocol table), the setters (with the host splitter that peels a port and
// a VRF off a host text), and the check of a remote record's fields before a
// transport uses them.
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "ferry_control_chars.h"
#include "ferry_reporting.h"
#include "ferry_url_model.h"
#include "ferry_protocols.h"

extern "C" {

// The C library's assertion report (file, line, function, condition, then
// abort). Declared here because <assert.h> hides it when NDEBUG is defined,
// and the setters' assertion holds in every build.
[[noreturn]] void __assert_fail(const char *assertion, const char *file, unsigned int line,
                                const char *function) noexcept;
}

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
    if (text == nullptr)
        return 0;
    const int protocol = ferry_protocol_value(url);
    if (!ferry_over_limit(protocol, column, std::strlen(text)))
        return 0;
    const size_t max = static_cast<size_t>(ferry_protocol_row_of(protocol).limits.max[static_cast<size_t>(column)]);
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

// ---- checks of a remote record ---------------------------------------------

bool name_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

// A field's text for a report: bytes that could end or forge a log line, and
// everything outside printable ASCII, are shown as \xNN.
std::string shown(std::string_view text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c > 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            static constexpr char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0x0f];
        }
    }
    return out;
}

std::string_view view(const dyn_str_t &field)
{
    return field.len == 0 ? std::string_view() : std::string_view(field.str, field.len);
}

bool valid_port(std::string_view port)
{
    if (port.empty() || port.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// A name as Linux accepts it for a network interface (and so for a VRF).
bool valid_interface_name(std::string_view name)
{
    if (name.empty() || name.size() > 15 || name == "." || name == "..")
        return false;
    for (unsigned char c : name)
        if (ferry_is_control(c) || c == ' ' || c == '/' || c == ':' || c == 0xa0)
            return false;
    return true;
}

// A host name or an IPv4 address: letters, digits, '-', '_', '.', not
// beginning with '-' (which a command line would take for an option) and not
// "." or "..".
bool valid_host_name(std::string_view host)
{
    if (host.empty() || host.front() == '-' || host == "." || host == "..")
        return false;
    for (unsigned char c : host)
        if (!name_char(c))
            return false;
    return true;
}

// [IPv6 address] or [IPv6 address%zone].
bool valid_bracketed_ipv6(std::string_view host)
{
    if (host.size() < 4 || host.front() != '[' || host.back() != ']')
        return false;
    std::string_view inner = host.substr(1, host.size() - 2);
    const size_t percent = inner.find('%');
    if (percent != std::string_view::npos) {
        std::string_view zone = inner.substr(percent + 1);
        if (!valid_interface_name(zone))
            return false;
        for (unsigned char c : zone)
            if (!name_char(c))
                return false;
        inner = inner.substr(0, percent);
    }
    if (inner.empty() || inner.size() >= INET6_ADDRSTRLEN)
        return false;
    char text[INET6_ADDRSTRLEN];
    std::memcpy(text, inner.data(), inner.size());
    text[inner.size()] = '\0';
    unsigned char address[16];
    return inet_pton(AF_INET6, text, address) == 1;
}

// The first "." or ".." segment of a path (the record holds it decoded, so an
// escaped dot or slash counts as what it stands for), or an empty view. A
// server, a mounted file system or libcurl would resolve such a segment and
// reach another file than the one named.
std::string_view dot_segment(std::string_view path)
{
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        if (segment == "." || segment == "..")
            return segment;
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return {};
}

// A transport that moves one file needs its name: an empty path, or one
// ending in '/', names a directory (as the prompter reads it too), which FTP
// would answer with a listing. HTTP(S) names a resource, and "/" is one.
bool names_no_file(const ferry_parsed_url_t *url, std::string_view path)
{
    return ferry_protocol_row_of(ferry_protocol_value(url)).names_file && (path.empty() || path.back() == '/');
}

} // namespace

extern "C" {

int ferry_check_remote_url(const ferry_parsed_url_t *url)
{
    const char *bad = strerror(EINVAL);
    const std::string_view host = view(url->host), port = view(url->port), vrf = view(url->vrfname);
    if (!valid_host_name(host) && !valid_bracketed_ipv6(host)) {
        FERRY_REPORT("host (%s) is not a host name, IPv4 or bracketed IPv6 address: %s", shown(host).c_str(), bad);
        return EINVAL;
    }
    if (!port.empty() && !valid_port(port)) {
        FERRY_REPORT("port (%s) is not a number from 1 to 65535: %s", shown(port).c_str(), bad);
        return EINVAL;
    }
    if (!vrf.empty() && !valid_interface_name(vrf)) {
        FERRY_REPORT("vrf (%s) is not an interface name: %s", shown(vrf).c_str(), bad);
        return EINVAL;
    }
    if (ferry_has_control(view(url->username))) {
        FERRY_REPORT("username (%s) holds a control character: %s", shown(view(url->username)).c_str(), bad);
        return EINVAL;
    }
    if (ferry_has_control(view(url->password))) {
        FERRY_REPORT("password holds a control character: %s", bad);
        return EINVAL;
    }
    const std::string_view path = view(url->filepath);
    const std::string_view dots = dot_segment(path);
    if (!dots.empty()) {
        FERRY_REPORT("path (%s) holds the segment \"%.*s\": %s", shown(path).c_str(), static_cast<int>(dots.size()),
                     dots.data(), bad);
        return EINVAL;
    }
    if (names_no_file(url, path)) {
        dyn_str_t text;
        dyn_str_zero_init(&text);
        // Shown as typed (decoded), the password masked.
        const bool composed = ferry_parsed_url_to_url(url, &text, nullptr, 1, 0, 1) == 0 && text.str != nullptr;
        FERRY_REPORT("no file named in %s: %s", composed ? shown(view(text)).c_str() : "the url", bad);
        dyn_str_free(&text);
        return EINVAL;
    }
    return 0;
}

const char *ferry_protocol_scheme(int protocol)
{
    const std::string_view scheme = ferry_protocol_row_of(protocol).scheme;
    // Every scheme name is a literal, so its view ends at a zero byte.
    return scheme.empty() ? "<unknown_protocol>" : scheme.data();
}

const char *ferry_protocol_mount_dir(int protocol)
{
    return ferry_protocol_row_of(protocol).mount_dir;
}

const char *ferry_vrf_in_effect(const ferry_parsed_url_t *url)
{
    const dyn_str_t &vrf = url->vrfname;
    return vrf.len != 0 && vrf.str != nullptr && !ferry_vrf_is_default(vrf.str) ? vrf.str : nullptr;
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
        if (++text_len > FERRY_LONGEST_SCHEME)
            return FERRY_PROTOCOL_UNKNOWN;
    }
    for (size_t i = FERRY_PROTOCOL_UNKNOWN + 1; i < std::size(ferry_protocols); ++i) {
        const ferry_protocol_row &row = ferry_protocols[i];
        const std::string_view name = row.scheme;
        if (text_len > name.size() || (text_len < len && text_len != name.size()))
            continue;
        size_t k = 0; // names are a few bytes: compared in place, no library call
        while (k < text_len && scheme[k] == name[k])
            ++k;
        if (k == text_len)
            return row.protocol;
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
