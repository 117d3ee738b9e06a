// The URL composer: a record back to URL text (optionally percent-encoded,
// with the password masked, with or without the VRF), the path below a
// transport's mount directory, host[:port][;vrf], and a node's scp URL.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ferry_internal.h"
#include "nodeid.h"
#include "url_mask.h"

namespace
{

// The characters written as they are: ASCII letters, digits and "$+-._".
// Fixed, independent of the locale.
constexpr std::array<bool, 256> make_safe()
{
    std::array<bool, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c)
        t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c)
        t[c] = true;
    for (int c = '0'; c <= '9'; ++c)
        t[c] = true;
    t['$'] = t['+'] = t['-'] = t['.'] = t['_'] = true;
    return t;
}
constexpr std::array<bool, 256> kSafe = make_safe();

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
                ferry_report_err(1, 1, "ferry_append_encoded_url_field", __LINE__, "failed to add safe char: %c: %s",
                                 secret ? '*' : static_cast<int>(c), std::strerror(rc));
                return rc;
            }
            continue;
        }
        const char escape[4] = {'%', kHexDigits[c >> 4], kHexDigits[c & 0x0f], '\0'};
        int rc = dyn_str_append_str(out, escape);
        if (rc != 0) {
            ferry_report_err(1, 1, "ferry_append_encoded_url_field", __LINE__, "failed to add non-safe char: %s: %s",
                             secret ? "*" : escape, std::strerror(rc));
            return rc;
        }
    }
    return 0;
}

bool over_limits(const ferry_parsed_url_t *url)
{
    if (url->protocol != FERRY_PROTOCOL_HTTP && url->protocol != FERRY_PROTOCOL_HTTPS)
        return false;
    const uint64_t *max = ferry_url_limits[url->protocol];
    return url->username.len > max[FERRY_FIELD_USERNAME] || url->password.len > max[FERRY_FIELD_PASSWORD] ||
           url->vrfname.len > max[FERRY_FIELD_VRFNAME];
}

int append_field(const dyn_str_t &field, dyn_str_t *out, int encode, bool secret = false)
{
    if (encode)
        return encode_field(field.str, out, 0, secret);
    return dyn_str_append_str(out, field.str);
}

int compose(const ferry_parsed_url_t *url, dyn_str_t *out, const char *prefix, int mask_password, int encode,
            int with_vrf)
{
    if (url->protocol == FERRY_PROTOCOL_FILE)
        return dyn_str_append_str(out, url->filepath.str); // a file URL is its bare path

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
    if ((rc = dyn_str_append_char(out, '/')) != 0)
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
    if (over_limits(url))
        return EINVAL;
    int rc = compose(url, out, prefix, mask_password, encode, with_vrf);
    if (rc != 0)
        dyn_str_clear(out);
    return rc;
}

int url_to_path(const ferry_parsed_url_t *url, dyn_str_t *out, int vrf_allowed)
{
    const char *prefix = nullptr;
    if (url->protocol == FERRY_PROTOCOL_FTP)
        prefix = "/mnt/fuse/ftp/";
    else if (url->protocol == FERRY_PROTOCOL_TFTP)
        prefix = "/mnt/fuse/tftp/";
    const int with_vrf = vrf_allowed && !ferry_vrf_is_default(url->vrfname.str) ? 1 : 0;
    int rc = ferry_parsed_url_to_url(url, out, prefix, 0, 1, with_vrf);
    if (rc != 0)
        FERRY_REPORT("failed to convert url to path: %s", std::strerror(rc));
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
