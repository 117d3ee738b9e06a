// Reading the names below the mount point back into a transfer target, and
// writing that target as a URL for libcurl and for log lines.
#include "ferryfs_path.h"

#include <cerrno>
#include <cstring>
#include <strings.h>

namespace ferryfs {

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_alnum(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A host name or IPv4 address, or an IPv6 literal in brackets (with an
// optional zone). Anything else cannot be reached and is refused here so that
// it never becomes part of a URL.
bool valid_host(const std::string &h)
{
    if (h.empty())
        return false;
    if (h.front() == '[') {
        if (h.size() < 4 || h.back() != ']')
            return false;
        bool zone = false;
        bool colon = false;
        for (size_t i = 1; i + 1 < h.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(h[i]);
            if (zone) {
                if (!is_alnum(c) && c != '.' && c != '_' && c != '-')
                    return false;
            } else if (c == '%') {
                zone = true;
                if (i + 2 >= h.size())
                    return false;
            } else if (c == ':') {
                colon = true;
            } else if (!std::strchr("0123456789abcdefABCDEF.", c)) {
                return false;
            }
        }
        return colon;
    }
    if (h.front() == '-' || h.front() == '.')
        return false;
    for (unsigned char c : h)
        if (!is_alnum(c) && c != '.' && c != '-' && c != '_')
            return false;
    return true;
}

bool parse_port(std::string_view s, unsigned &port)
{
    if (s.empty() || s.size() > 5)
        return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 65535)
        return false;
    port = v;
    return true;
}

// A control byte in a user name or password would go to the server as it
// is, in the USER or PASS command: a line end there starts a command of the
// name's own choosing.
bool has_control(const std::string &s)
{
    for (const char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    return false;
}

int parse_authority(std::string_view auth, target_t &t)
{
    if (auth.empty() || auth == "." || auth == "..")
        return EINVAL;
    std::string_view hostpart = auth;
    const size_t at = auth.find('@');
    if (at != std::string_view::npos) {
        if (auth.find('@', at + 1) != std::string_view::npos)
            return EINVAL;
        std::string_view userinfo = auth.substr(0, at);
        hostpart = auth.substr(at + 1);
        const size_t colon = userinfo.find(':');
        const std::string_view user = userinfo.substr(0, colon);
        if (!percent_decode(user, t.user, ":@;") || t.user.empty() || has_control(t.user))
            return EINVAL;
        t.has_user = true;
        if (colon != std::string_view::npos) {
            if (!percent_decode(userinfo.substr(colon + 1), t.password, ":@;") || t.password.empty() ||
                has_control(t.password))
                return EINVAL;
            t.has_password = true;
        }
    }
    const size_t semi = hostpart.find(';');
    if (semi != std::string_view::npos) {
        const std::string_view vrf = hostpart.substr(semi + 1);
        if (vrf.empty() || vrf.find(';') != std::string_view::npos)
            return EINVAL;
        // An interface name: no control character (it is named in log lines).
        if (has_control(std::string(vrf)))
            return EINVAL;
        // The composer leaves the default instance out; named, it is the same.
        if (vrf != "default")
            t.vrf.assign(vrf);
        hostpart = hostpart.substr(0, semi);
    }
    const size_t colon = hostpart.find(':');
    if (colon != std::string_view::npos) {
        if (!parse_port(hostpart.substr(colon + 1), t.port))
            return EINVAL;
        hostpart = hostpart.substr(0, colon);
    }
    if (!percent_decode(hostpart, t.host, ":@;") || !valid_host(t.host))
        return EINVAL;
    return 0;
}

int parse_remote_path(std::string_view name, target_t &t)
{
    if (name.empty() || name == "." || name == "..")
        return EINVAL;
    if (!percent_decode(name, t.path))
        return EINVAL;
    // Line ends would end an FTP command early and let the rest of the name
    // be read as a command of its own.
    if (t.path.find_first_of("\r\n") != std::string::npos)
        return EINVAL;
    // The path is left in `t` for the log line that names the segment.
    if (!dot_segment(t.path).empty())
        return EINVAL;
    if (t.path.back() == '/')
        return EISDIR;
    return 0;
}

// Bytes a URL may carry as they are; '/' stays a separator in a path.
bool url_plain(unsigned char c, bool keep_slash)
{
    return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
}

void append_url_encoded(std::string &out, std::string_view s, bool keep_slash)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : s) {
        if (url_plain(c, keep_slash)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
}

void append_host_port(std::string &out, const target_t &t)
{
    for (char c : t.host) {
        if (c == '%')
            out += "%25"; // an IPv6 zone separator, as URLs write it
        else
            out.push_back(c);
    }
    if (t.port != 0) {
        out.push_back(':');
        out += std::to_string(t.port);
    }
}

void append_remote_path(std::string &out, const target_t &t)
{
    out.push_back('/');
    std::string_view p = t.path;
    if (!p.empty() && p.front() == '/') {
        out += "%2F";
        p.remove_prefix(1);
    }
    append_url_encoded(out, p, true);
}

const char *scheme(protocol_t p)
{
    return p == protocol_t::tftp ? "tftp://" : "ftp://";
}

} // namespace

target_t::~target_t()
{
    wipe(user);
    wipe(password);
}

void wipe(std::string &s)
{
    if (!s.empty())
        explicit_bzero(s.data(), s.size());
    s.clear();
}

__attribute__((noinline)) void scrub_stack()
{
    char below[128 * 1024];
    explicit_bzero(below, sizeof below);
    __asm__ __volatile__("" : : "r"(below) : "memory");
}

bool percent_decode(std::string_view in, std::string &out, std::string_view forbidden)
{
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '%') {
            if (i + 2 >= in.size())
                return false;
            const int hi = hex_value(in[i + 1]);
            const int lo = hex_value(in[i + 2]);
            if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
                return false;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '\0' || forbidden.find(c) != std::string_view::npos) {
            return false;
        } else {
            out.push_back(c);
        }
    }
    return true;
}

int parse_path(std::string_view path, target_t &t)
{
    t = target_t();
    if (path.empty() || path.front() != '/')
        return EINVAL;
    path.remove_prefix(1);
    if (path.empty()) {
        t.kind = node_kind_t::root;
        return 0;
    }
    std::string_view parts[3];
    size_t n = 0;
    while (n < 3) {
        const size_t slash = path.find('/');
        parts[n++] = path.substr(0, slash);
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
        if (n == 3)
            return ENOENT; // nothing lives below a remote file
    }
    if (parts[0] == "ftp")
        t.protocol = protocol_t::ftp;
    else if (parts[0] == "tftp")
        t.protocol = protocol_t::tftp;
    else
        return ENOENT;
    t.kind = node_kind_t::tree;
    if (n == 1)
        return 0;
    if (int rc = parse_authority(parts[1], t); rc != 0)
        return rc;
    t.kind = node_kind_t::authority;
    if (n == 2)
        return 0;
    if (int rc = parse_remote_path(parts[2], t); rc != 0)
        return rc;
    t.kind = node_kind_t::file;
    return 0;
}

std::string_view dot_segment(std::string_view path)
{
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view seg = path.substr(0, slash);
        if (seg == "." || seg == "..")
            return seg;
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return {};
}

std::string curl_url(const target_t &t)
{
    std::string out = scheme(t.protocol);
    append_host_port(out, t);
    append_remote_path(out, t);
    return out;
}

std::string display_url(const target_t &t)
{
    std::string out = scheme(t.protocol);
    if (t.has_user) {
        append_url_encoded(out, t.user, false);
        if (t.has_password)
            out += ":*";
        out.push_back('@');
    }
    append_host_port(out, t);
    if (!t.vrf.empty()) {
        out.push_back(';');
        out += t.vrf;
    }
    out.push_back('/');
    append_url_encoded(out, t.path, true);
    return out;
}

} // namespace ferryfs
