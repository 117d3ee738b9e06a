// How a password is shown wherever a path or URL is shown (reports, the
// composed display form, mounted paths, the copy command): the whole password
// becomes one '*'. The user information of a URL text runs from after
// "scheme:" and an optional "//" up to the last '@' of the text, and its
// password from its first ':' to that '@'. Since ':', '@' and '/' inside a
// user name or password are always written %XX, and no path holds a raw '@',
// that split is exact for every URL the system composes or parses; a typed
// text that fails to parse (a password with a raw '/', '@' or ':') is split
// the same way, so none of its password is shown whichever delimiters it
// holds.
#ifndef URL_MASK_H
#define URL_MASK_H

#include <cstddef>
#include <string>
#include <string_view>

namespace url_mask
{

// What stands for a password.
constexpr char mask = '*';

struct password_span {
    bool found = false; // a password is there (it may be empty: "user:@host")
    size_t begin = 0;   // its first byte
    size_t end = 0;     // one past its last byte
};

// The password of text whose authority starts at offset authority (a mounted
// path: the mount directory first, then the authority).
password_span find_password_at(std::string_view text, size_t authority);

// The password of a path or URL text. A URL is told from a local path as the
// parser tells it: after the leading slashes, a ':' that comes before any
// further '/'. A local path has none.
password_span find_password(std::string_view text);

// text with its password (if any) shown as the mask. Throws std::bad_alloc.
std::string masked(std::string_view text);

} // namespace url_mask

#endif
