// The names below the mount point and what they stand for. Below ftp/ and
// tftp/ the first component is an authority, [user[:password]@]host[:port][;vrf]
// with user, password and host percent-encoded, and the second is the remote
// path, percent-encoded with every '/' written as %2f. Nothing else exists.
#pragma once

#include <string>
#include <string_view>

namespace ferryfs {

enum class protocol_t { none, ftp, tftp };

// What one name below the mount point designates.
enum class node_kind_t {
    root,      // the mount point itself
    tree,      // ftp/ or tftp/
    authority, // ftp/<authority>
    file,      // ftp/<authority>/<remote path>
};

struct target_t {
    node_kind_t kind = node_kind_t::root;
    protocol_t protocol = protocol_t::none;
    bool has_user = false;
    std::string user;
    bool has_password = false;
    std::string password;
    std::string host; // as written, an IPv6 literal with its brackets
    unsigned port = 0; // 0: the protocol's own
    std::string vrf;   // empty: the default routing instance
    std::string path;  // decoded remote path; a leading '/' makes it absolute

    target_t() = default;
    target_t(const target_t &) = default;
    target_t &operator=(const target_t &) = default;
    ~target_t(); // wipes the credentials
};

// Decodes %XX escapes (either case of hex digit). A '%' without two hex
// digits after it, an escaped NUL, or a raw byte listed in `forbidden` is
// refused. Returns false on refusal; `out` is then unspecified.
bool percent_decode(std::string_view in, std::string &out, std::string_view forbidden = {});

// Reads one path as the kernel hands it over ("/", "/ftp", "/ftp/a/b").
// Returns 0 and fills `t`, or an errno value: ENOENT for a name that does not
// exist at its level (a third level, a tree other than ftp/tftp), EINVAL for
// an authority or a remote path the composer cannot have written, or that
// holds a control byte in a credential or a dot segment (the decoded remote
// path is then left in `t.path`; see dot_segment).
int parse_path(std::string_view path, target_t &t);

// The first "." or ".." segment of a decoded remote path, or an empty view.
// Such a segment would name another file than the one written (the server,
// or a URL library, resolves it), so a path holding one is refused.
std::string_view dot_segment(std::string_view path);

// The URL libcurl is given: scheme, host, port and the remote path encoded
// for a URL ("%2F" at the start of an absolute path). No credentials.
std::string curl_url(const target_t &t);

// The location as shown in log lines: a URL with the password as '*'.
std::string display_url(const target_t &t);

// Overwrites a string's bytes before it is released.
void wipe(std::string &s);

// Overwrites the stack below the caller's frame: the frames of the calls it
// made (parsing a name, libcurl's login) leave copies of the password there,
// which the thread's later calls may never reach.
void scrub_stack();

} // namespace ferryfs
