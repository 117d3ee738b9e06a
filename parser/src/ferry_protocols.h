// The protocols libferry knows, one row each: the scheme name, the length
// limits of the record's fields, what the prompter always asks for, the
// directory a mounted transport is reached through, whether the path names
// one file, and the transport that moves the files (ferry_transport.h).
//
// Everything that depends on the protocol reads this table: the scheme
// lookup, the composer, the limit checks, the prompter, the dispatcher, the
// words for a result and the copy's outcome. Nothing else tells protocols
// apart.
//
// Adding a protocol:
//   1. its enumerator in ferry.h, before FERRY_PROTOCOL_COUNT (raised by one);
//   2. its row below, in value order;
//   3. for a new kind of transfer, a transport: one source file that defines
//      ferry_transport_<name> (a ferry_transport, ferry_transport.h) and its
//      line in parser/CMakeLists.txt; the row points at it, and its
//      declaration stands with the others above the rows;
//   4. its tests. Tests, ferrycp and the fuzz checks read names, counts and
//      mount directories from this table (ferry_protocol_scheme,
//      ferry_protocol_mount_dir, FERRY_PROTOCOL_COUNT).
//
// A row is made by a constructor that takes every field, so a row that
// forgets one does not compile; the checks at the end make sure that there
// is exactly one row per protocol value, in value order.
#ifndef FERRY_PROTOCOLS_H
#define FERRY_PROTOCOLS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "ferry_url_model.h"
#include "ferry_transport.h"

// Maxima in bytes of the record's text fields, in field order; 0 means no
// limit.
struct ferry_field_limits {
    std::array<uint64_t, 6> max;
    constexpr ferry_field_limits(uint64_t username, uint64_t password, uint64_t host, uint64_t port, uint64_t vrfname,
                                 uint64_t filepath)
        : max{username, password, host, port, vrfname, filepath}
    {
    }
};

inline constexpr ferry_field_limits FERRY_NO_LIMITS{0, 0, 0, 0, 0, 0};

struct ferry_protocol_row {
    ferry_protocol_t protocol;
    std::string_view scheme; // empty for the unknown protocol
    ferry_field_limits limits;
    uint32_t prompt_flags;            // ask bits the prompter always adds
    uint32_t prompt_flags_after_host; // ask bits added once the host had to be asked
    const char *mount_dir;            // directory below which the location is reached, or null
    bool names_file;                  // the path names one file (not "" nor ending in '/')
    const ferry_transport *transport; // null: recognised, never transferred

    constexpr ferry_protocol_row(ferry_protocol_t protocol_, std::string_view scheme_, ferry_field_limits limits_,
                                 uint32_t prompt_flags_, uint32_t prompt_flags_after_host_, const char *mount_dir_,
                                 bool names_file_, const ferry_transport *transport_)
        : protocol(protocol_), scheme(scheme_), limits(limits_), prompt_flags(prompt_flags_),
          prompt_flags_after_host(prompt_flags_after_host_), mount_dir(mount_dir_), names_file(names_file_),
          transport(transport_)
    {
    }
};

namespace ferry_protocol_detail
{
constexpr uint32_t ASK_HOST = FERRY_FLAG_ASK_HOST;
constexpr uint32_t ASK_USER = FERRY_FLAG_ASK_USERNAME;
constexpr uint32_t ASK_PASSWORD = FERRY_FLAG_ASK_PASSWORD;
constexpr uint32_t ASK_FILE = FERRY_FLAG_ASK_FILENAME;
constexpr ferry_field_limits HTTP_LIMITS{127, 127, 0, 0, 31, 0};
} // namespace ferry_protocol_detail

// The transports the rows point at (each defined in its own source file).
FERRY_TRANSPORT_DECL(ferry_transport_local);
FERRY_TRANSPORT_DECL(ferry_transport_mounted_ftp);
FERRY_TRANSPORT_DECL(ferry_transport_mounted_tftp);
FERRY_TRANSPORT_DECL(ferry_transport_http);
FERRY_TRANSPORT_DECL(ferry_transport_scp);

// clang-format off
inline constexpr ferry_protocol_row ferry_protocols[] = {
    {FERRY_PROTOCOL_UNKNOWN, "", FERRY_NO_LIMITS, 0, 0, nullptr, true, nullptr},
    {FERRY_PROTOCOL_FILE, "file", FERRY_NO_LIMITS,
     ferry_protocol_detail::ASK_FILE, 0, nullptr, true, &ferry_transport_local},
    {FERRY_PROTOCOL_RCP, "rcp", FERRY_NO_LIMITS,
     ferry_protocol_detail::ASK_HOST | ferry_protocol_detail::ASK_USER | ferry_protocol_detail::ASK_FILE, 0,
     nullptr, true, nullptr},
    {FERRY_PROTOCOL_FTP, "ftp", FERRY_NO_LIMITS,
     ferry_protocol_detail::ASK_HOST | ferry_protocol_detail::ASK_USER | ferry_protocol_detail::ASK_PASSWORD |
         ferry_protocol_detail::ASK_FILE, 0,
     "/mnt/fuse/ftp/", true, &ferry_transport_mounted_ftp},
    {FERRY_PROTOCOL_TFTP, "tftp", FERRY_NO_LIMITS,
     ferry_protocol_detail::ASK_HOST | ferry_protocol_detail::ASK_FILE, 0,
     "/mnt/fuse/tftp/", true, &ferry_transport_mounted_tftp},
    // An HTTP(S) path names a resource, and "/" is one.
    {FERRY_PROTOCOL_HTTP, "http", ferry_protocol_detail::HTTP_LIMITS,
     ferry_protocol_detail::ASK_HOST | ferry_protocol_detail::ASK_FILE, 0, nullptr, false, &ferry_transport_http},
    {FERRY_PROTOCOL_HTTPS, "https", ferry_protocol_detail::HTTP_LIMITS,
     ferry_protocol_detail::ASK_HOST | ferry_protocol_detail::ASK_FILE, 0, nullptr, false, &ferry_transport_http},
    // The user name and password of scp join the questions only when the
    // host itself had to be asked.
    {FERRY_PROTOCOL_SCP, "scp", FERRY_NO_LIMITS,
     ferry_protocol_detail::ASK_HOST | ferry_protocol_detail::ASK_FILE,
     ferry_protocol_detail::ASK_USER | ferry_protocol_detail::ASK_PASSWORD, nullptr, true, &ferry_transport_scp},
    {FERRY_PROTOCOL_SFTP, "sftp", FERRY_NO_LIMITS,
     ferry_protocol_detail::ASK_HOST | ferry_protocol_detail::ASK_FILE,
     ferry_protocol_detail::ASK_USER | ferry_protocol_detail::ASK_PASSWORD, nullptr, true, nullptr},
};
// clang-format on

namespace ferry_protocol_detail
{
constexpr bool rows_in_value_order()
{
    for (size_t i = 0; i < std::size(ferry_protocols); ++i)
        if (static_cast<size_t>(ferry_protocols[i].protocol) != i)
            return false;
    return true;
}

constexpr bool schemes_named()
{
    for (size_t i = 0; i < std::size(ferry_protocols); ++i)
        if (ferry_protocols[i].scheme.empty() != (i == FERRY_PROTOCOL_UNKNOWN))
            return false;
    return true;
}

constexpr bool mount_dirs_well_formed()
{
    for (const ferry_protocol_row &row : ferry_protocols) {
        if (row.mount_dir != nullptr) {
            std::string_view dir(row.mount_dir);
            if (dir.empty() || dir.front() != '/' || dir.back() != '/')
                return false;
        }
    }
    return true;
}

constexpr size_t longest_scheme()
{
    size_t n = 0;
    for (const ferry_protocol_row &row : ferry_protocols)
        n = row.scheme.size() > n ? row.scheme.size() : n;
    return n;
}
} // namespace ferry_protocol_detail

static_assert(std::size(ferry_protocols) == FERRY_PROTOCOL_COUNT, "one row per protocol value");
static_assert(ferry_protocol_detail::rows_in_value_order(), "rows stand in protocol value order");
static_assert(ferry_protocol_detail::schemes_named(), "every known protocol has a scheme name");
static_assert(ferry_protocol_detail::mount_dirs_well_formed(), "a mount dir is absolute and ends in '/'");

// The longest scheme name: a longer scheme text names no protocol.
inline constexpr size_t FERRY_LONGEST_SCHEME = ferry_protocol_detail::longest_scheme();

// The row of a protocol value as held in a record (any 32-bit value a C
// caller stored there); values outside the table get the unknown row.
constexpr const ferry_protocol_row &ferry_protocol_row_of(int protocol)
{
    return protocol > FERRY_PROTOCOL_UNKNOWN && protocol < FERRY_PROTOCOL_COUNT
               ? ferry_protocols[protocol]
               : ferry_protocols[FERRY_PROTOCOL_UNKNOWN];
}

// The protocol value a record holds, as the 32-bit integer it is stored in:
// callers written in C may store any value there.
inline int ferry_protocol_value(const ferry_parsed_url_t *url)
{
    int value;
    static_assert(sizeof value == sizeof url->protocol);
    std::memcpy(&value, &url->protocol, sizeof value);
    return value;
}

// The transport of a record's protocol, or null when none moves its files.
inline const ferry_transport *ferry_transport_of(const ferry_parsed_url_t *url)
{
    return ferry_protocol_row_of(ferry_protocol_value(url)).transport;
}

// True when a text of len bytes exceeds the protocol's maximum for field.
constexpr bool ferry_over_limit(int protocol, int field, size_t len)
{
    const uint64_t max = ferry_protocol_row_of(protocol).limits.max[static_cast<size_t>(field)];
    return max != 0 && len > max;
}

// True when the record's user name, password or VRF is over its protocol's
// limit: the check at the end of a parse and before composing.
inline bool ferry_over_limits(const ferry_parsed_url_t *url)
{
    const auto &max = ferry_protocol_row_of(ferry_protocol_value(url)).limits.max;
    auto over = [](uint64_t limit, size_t len) { return limit != 0 && len > limit; };
    return over(max[FERRY_FIELD_USERNAME], url->username.len) || over(max[FERRY_FIELD_PASSWORD], url->password.len) ||
           over(max[FERRY_FIELD_VRFNAME], url->vrfname.len);
}

#endif
