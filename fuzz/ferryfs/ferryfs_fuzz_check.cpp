// Names below the ferryfs mount point as the kernel could hand them over.
#include "ferryfs_fuzz_check.h"

#include <cstdlib>
#include <string>

#include "ferryfs_path.h"

namespace
{

void require(bool ok)
{
    if (!ok)
        std::abort();
}

// Every byte of a URL given to libcurl is visible ASCII other than the few
// that would end or split it.
bool plain_url(const std::string &url)
{
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7f || c == '@' || c == '#' || c == '?' || c == '\\')
            return false;
    return true;
}

bool no_control(const std::string &s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

std::string encode(const std::string &s)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

} // namespace

void ferryfs_fuzz_check(const uint8_t *data, size_t size)
{
    // The kernel hands over no NUL bytes; the text ends at the first.
    std::string path(reinterpret_cast<const char *>(data), size);
    path = "/" + path.substr(0, path.find('\0'));
    ferryfs::target_t t;
    if (ferryfs::parse_path(path, t) != 0 || t.kind != ferryfs::node_kind_t::file)
        return;
    // Every field that reaches the server, or a log line, as accepted: the
    // credentials, host and VRF without a control byte, the remote path
    // without a line end (which would split an FTP command) and without a
    // dot segment (which would name another file than the one written).
    require(!t.host.empty());
    require(no_control(t.user) && no_control(t.password) && no_control(t.host) && no_control(t.vrf));
    require(t.has_user || t.user.empty());
    require(t.has_password || t.password.empty());
    require(!t.has_password || t.has_user);
    require(!t.path.empty() && t.path.back() != '/');
    require(t.path.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
    require(ferryfs::dot_segment(t.path).empty());
    require(plain_url(ferryfs::curl_url(t)));

    // The same target written with every byte escaped reads back the same.
    std::string again = t.protocol == ferryfs::protocol_t::ftp ? "/ftp/" : "/tftp/";
    if (t.has_user) {
        again += encode(t.user);
        if (t.has_password)
            again += ":" + encode(t.password);
        again += "@";
    }
    again += encode(t.host);
    if (t.port != 0)
        again += ":" + std::to_string(t.port);
    if (!t.vrf.empty())
        again += ";" + t.vrf;
    again += "/" + encode(t.path);
    ferryfs::target_t u;
    require(ferryfs::parse_path(again, u) == 0);
    require(u.user == t.user && u.password == t.password && u.host == t.host && u.port == t.port && u.vrf == t.vrf &&
            u.path == t.path && u.protocol == t.protocol);
}
