#include "url_mask.h"

namespace url_mask
{

password_span find_password_at(std::string_view text, size_t authority)
{
    password_span none;
    if (authority > text.size())
        return none;
    // No URL the parser accepts has a raw '@' after its authority, so the
    // last '@' of the text ends the user information: in a text that fails
    // to parse (a password holding '/' or '@'), everything up to it counts,
    // and no part of such a password is left in view.
    const std::string_view rest = text.substr(authority);
    const size_t at = rest.rfind('@');
    if (at == std::string_view::npos)
        return none;
    const size_t colon = rest.substr(0, at).find(':');
    if (colon == std::string_view::npos)
        return none;
    return password_span{true, authority + colon + 1, authority + at};
}

password_span find_password(std::string_view text)
{
    const size_t rest = text.find_first_not_of('/');
    if (rest == std::string_view::npos)
        return {};
    const size_t scheme_end = text.find_first_of(":/", rest);
    if (scheme_end == std::string_view::npos || text[scheme_end] != ':')
        return {};
    size_t authority = scheme_end + 1;
    if (text.substr(authority, 2) == "//")
        authority += 2;
    return find_password_at(text, authority);
}

std::string masked(std::string_view text)
{
    const password_span pw = find_password(text);
    if (!pw.found)
        return std::string(text);
    std::string out(text.substr(0, pw.begin));
    out += mask;
    out += text.substr(pw.end);
    return out;
}

} // namespace url_mask
