// Names below the ferryfs mount point as the kernel could hand them over.
#include "ferryfs_fuzz_check.h"

#include <cstdlib>
#include <string>

#include "ferryfs_path.h"

namespace {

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
    require(!t.host.empty());
    require(plain_url(ferryfs::curl_url(t)));
    require(t.path.find_first_of("\r\n") == std::string::npos);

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
    require(u.user == t.user && u.password == t.password && u.host == t.host && u.port == t.port &&
            u.vrf == t.vrf && u.path == t.path && u.protocol == t.protocol);
}
