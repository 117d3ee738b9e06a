// The URL composer: a record back to URL text (optionally percent-encoded,
// with the password masked, with or without the VRF), the path below a
// transport's mount directory, host[:port][;vrf], and a node's scp URL.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "ferry_reporting.h"
#include "ferry_url_model.h"
#include "ferry_protocols.h"
#include "nodeid.h"
#include "url_mask.h"

namespace
{

// A byte table: ASCII letters, digits and the bytes of extra. Fixed,
// independent of the locale.
constexpr std::array<bool, 256> alnum_and(std::string_view extra)
{
    std::array<bool, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c)
        t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c)
        t[c] = true;
    for (int c = '0'; c <= '9'; ++c)
        t[c] = true;
    for (char c : extra)
        t[static_cast<unsigned char>(c)] = true;
    return t;
}

// The characters written as they are.
constexpr std::array<bool, 256> kSafe = alnum_and("$+-._");

constexpr char kHexDigits[] = "0123456789abcdef";

// Appends text with every byte outside the safe set escaped. A secret field
// (the password) never shows its bytes in a failure report: the report
// names a '*' in their place.
int encode_field(const char *text, dyn_str_t *out, int collapse_slashes, bool secret)
{
    if (text == nullptr)
        return 0;
    unsigned char prev = 0;
    bool have_prev = false;
    for (const char *p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool skip = collapse_slashes && have_prev && prev == '/' && c == '/';
        prev = c;
        have_prev = true;
        if (skip)
            continue;
        if (kSafe[c]) {
            int rc = dyn_str_append_char(out, c);
            if (rc != 0) {
                FERRY_REPORT_AS("ferry_append_encoded_url_field", "failed to add safe char: %c: %s",
                                secret ? '*' : static_cast<int>(c), std::strerror(rc));
                return rc;
            }
            continue;
        }
        const char escape[4] = {'%', kHexDigits[c >> 4], kHexDigits[c & 0x0f], '\0'};
        int rc = dyn_str_append_len(out, escape, 3);
        if (rc != 0) {
            FERRY_REPORT_AS("ferry_append_encoded_url_field", "failed to add non-safe char: %s: %s",
                            secret ? "*" : escape, std::strerror(rc));
            return rc;
        }
    }
    return 0;
}

// The bytes the parser takes as data where they stand: the port and the VRF
// are written as they are, so a record whose port or VRF holds any other byte
// would read back differently (or not at all) from its encoded URL.
constexpr std::array<bool, 256> kVerbatim = alnum_and("?=&$-_.+!*'(),");

bool verbatim(const dyn_str_t &field)
{
    for (size_t i = 0; i < field.len; ++i)
        if (!kVerbatim[static_cast<unsigned char>(field.str[i])])
            return false;
    return true;
}

// A mount path must name one file of one server's directory:
// <mount dir><authority>/<path>, the authority not empty, neither part "." or
// "..", and no other '/' (the encoder writes '/' inside a field as %2f; the
// port and the VRF are checked before they get here).
bool one_file_below(std::string_view composed, std::string_view mount_dir)
{
    if (composed.substr(0, mount_dir.size()) != mount_dir)
        return false;
    const std::string_view rest = composed.substr(mount_dir.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos)
        return false;
    const std::string_view authority = rest.substr(0, slash), path = rest.substr(slash + 1);
    for (std::string_view part : {authority, path})
        if (part == "." || part == "..")
            return false;
    return !authority.empty();
}

int append_field(const dyn_str_t &field, dyn_str_t *out, int encode, bool secret = false)
{
    if (encode)
        return encode_field(field.str, out, 0, secret);
    return dyn_str_append_str(out, field.str);
}

// with_path false stops after the slash that ends the authority (a file
// URL, being its bare path, then writes nothing).
int compose(const ferry_parsed_url_t *url, dyn_str_t *out, const char *prefix, int mask_password, int encode,
            int with_vrf, bool with_path = true)
{
    if (url->protocol == FERRY_PROTOCOL_FILE)
        return with_path ? dyn_str_append_str(out, url->filepath.str) : 0; // a file URL is its bare path
    if (encode && (!verbatim(url->port) || (with_vrf && !verbatim(url->vrfname))))
        return EINVAL;

    int rc;
    if (prefix != nullptr) {
        if ((rc = dyn_str_append_str(out, prefix)) != 0)
            return rc;
    } else {
        if ((rc = dyn_str_append_str(out, ferry_protocol_scheme(url->protocol))) != 0)
            return rc;
        if ((rc = dyn_str_append_str(out, "://")) != 0)
            return rc;
    }
    if (url->username.len != 0) {
        if ((rc = append_field(url->username, out, encode)) != 0)
            return rc;
        if (url->password.len != 0) {
            if ((rc = dyn_str_append_char(out, ':')) != 0)
                return rc;
            rc = mask_password ? dyn_str_append_char(out, url_mask::mask)
                               : append_field(url->password, out, encode, true);
            if (rc != 0)
                return rc;
        }
        if ((rc = dyn_str_append_char(out, '@')) != 0)
            return rc;
    }
    if (url->host.len != 0 && (rc = append_field(url->host, out, encode)) != 0)
        return rc;
    if (url->port.len != 0) {
        if ((rc = dyn_str_append_char(out, ':')) != 0)
            return rc;
        if ((rc = dyn_str_append_str(out, url->port.str)) != 0)
            return rc;
    }
    if (with_vrf && url->vrfname.len != 0) {
        if ((rc = dyn_str_append_char(out, ';')) != 0)
            return rc;
        if ((rc = dyn_str_append_str(out, url->vrfname.str)) != 0)
            return rc;
    }
    if ((rc = dyn_str_append_char(out, '/')) != 0 || !with_path)
        return rc;
    if (encode)
        return encode_field(url->filepath.str, out, 1, false);
    return dyn_str_append_str(out, url->filepath.str);
}

bool contains(const dyn_str_t &field, char c)
{
    return field.len != 0 && std::memchr(field.str, c, field.len) != nullptr;
}

} // namespace

extern "C" {

int ferry_append_encoded_url_field(const char *text, dyn_str_t *out, int collapse_slashes)
{
    return encode_field(text, out, collapse_slashes, false);
}

int ferry_parsed_url_to_url(const ferry_parsed_url_t *url, dyn_str_t *out, const char *prefix, int mask_password,
                            int encode, int with_vrf)
{
    dyn_str_clear(out);
    if (ferry_over_limits(url))
        return EINVAL;
    int rc = compose(url, out, prefix, mask_password, encode, with_vrf);
    if (rc != 0)
        dyn_str_clear(out);
    return rc;
}

int url_to_path(const ferry_parsed_url_t *url, dyn_str_t *out, int vrf_allowed)
{
    const char *mount_dir = ferry_protocol_row_of(ferry_protocol_value(url)).mount_dir;
    const int with_vrf = vrf_allowed && ferry_vrf_in_effect(url) != nullptr ? 1 : 0;
    int rc = ferry_parsed_url_to_url(url, out, mount_dir, 0, 1, with_vrf);
    if (rc != 0) {
        FERRY_REPORT("failed to convert url to path: %s", std::strerror(rc));
        return rc;
    }
    if (mount_dir != nullptr && !one_file_below(std::string_view(out->str, out->len), mount_dir)) {
        dyn_str_clear(out);
        rc = EINVAL;
        FERRY_REPORT("url does not name one file below %s: %s", mount_dir, std::strerror(rc));
    }
    return rc;
}

int ferry_request_url_base(const ferry_parsed_url_t *url, dyn_str_t *out)
{
    dyn_str_clear(out);
    int rc = ferry_over_limits(url) ? EINVAL : compose(url, out, nullptr, 0, 1, 0, false);
    if (rc != 0) {
        dyn_str_clear(out);
        FERRY_REPORT_AS("url_to_path", "failed to convert url to path: %s", std::strerror(rc));
    }
    return rc;
}

int ferry_mount_path(const ferry_parsed_url_t *url, dyn_str_t *out)
{
    const char *mount_dir = ferry_protocol_row_of(ferry_protocol_value(url)).mount_dir;
    if (mount_dir == nullptr)
        return EINVAL;
    const int with_vrf = ferry_vrf_in_effect(url) != nullptr ? 1 : 0;
    int rc = ferry_parsed_url_to_url(url, out, mount_dir, 0, 1, with_vrf);
    if (rc == 0 && !one_file_below(std::string_view(out->str, out->len), mount_dir))
        rc = EINVAL;
    if (rc != 0)
        dyn_str_clear(out);
    return rc;
}

int ferry_parsed_url_join_hostname(const ferry_parsed_url_t *url, dyn_str_t *out, int with_vrf)
{
    dyn_str_clear(out);
    if (url->host.len == 0)
        return 0;
    int rc;
    // A bare IPv6 address gets its brackets back so that the port stays apart.
    if (contains(url->host, ':') && url->port.len != 0 && !contains(url->host, '[')) {
        if ((rc = dyn_str_append_char(out, '[')) != 0 || (rc = dyn_str_append_str(out, url->host.str)) != 0 ||
            (rc = dyn_str_append_char(out, ']')) != 0)
            return rc;
    } else if ((rc = dyn_str_append_str(out, url->host.str)) != 0) {
        return rc;
    }
    if (url->port.len != 0) {
        if ((rc = dyn_str_append_char(out, ':')) != 0 || (rc = dyn_str_append_str(out, url->port.str)) != 0)
            return rc;
    }
    if (with_vrf && url->vrfname.len != 0) {
        if ((rc = dyn_str_append_char(out, ';')) != 0 || (rc = dyn_str_append_str(out, url->vrfname.str)) != 0)
            return rc;
    }
    return 0;
}

int ferry_convert_nodeid_to_url(int nodeid, dyn_str_t *out)
{
    uint32_t address = 0;
    cerr_t err = nodeid_to_InternalEtherIPAddr(nodeid, &address);
    if (err != 0) {
        FERRY_REPORT("failed to convert nodeid %d to ip addr: %s", nodeid, cerr_strerror(err));
        // The low bits carry the errno value; a platform error without one
        // must still not read as success.
        int rc = err & 0x1ff;
        return rc != 0 ? rc : EINVAL;
    }
    if (address == 0) {
        FERRY_REPORT("failed to convert nodeid %d to ip addr for unknown reason", nodeid);
        return EINVAL;
    }
    char text[24];
    std::snprintf(text, sizeof(text), "scp://%d.%d.%d.%d/", static_cast<int>((address >> 24) & 0xff),
                  static_cast<int>((address >> 16) & 0xff), static_cast<int>((address >> 8) & 0xff),
                  static_cast<int>(address & 0xff));
    return dyn_str_append_str(out, text);
}

} // extern "C"
