// Helpers shared by the URL model tests: a record as one readable line, an
// owned record and string, and report lines with the source line masked.
#pragma once

#include <unistd.h>

#include <string>

#include "ferry.h"
#include "ferry_internal.h"

namespace ut
{

inline std::string text_of(const dyn_str_t &s)
{
    return s.str != nullptr ? std::string(s.str, s.len) : std::string();
}

// The protocol's scheme name as the protocol table has it.
inline std::string protocol_name(int protocol)
{
    if (protocol == FERRY_PROTOCOL_UNKNOWN)
        return "unknown";
    return protocol > 0 && protocol < FERRY_PROTOCOL_COUNT ? ferry_protocol_scheme(protocol)
                                                          : "bad" + std::to_string(protocol);
}

// "protocol|user|password|host|port|vrf|path"
inline std::string describe(const ferry_parsed_url_t &u)
{
    return protocol_name(u.protocol) + "|" + text_of(u.username) + "|" + text_of(u.password) + "|" + text_of(u.host) +
           "|" + text_of(u.port) + "|" + text_of(u.vrfname) + "|" + text_of(u.filepath);
}

// A record released at the end of the scope.
struct url_rec {
    ferry_parsed_url_t u;
    url_rec() { ferry_parsed_url_init(&u); }
    explicit url_rec(ferry_protocol_t p)
    {
        ferry_parsed_url_init(&u);
        u.protocol = p;
    }
    ~url_rec() { ferry_parsed_url_free(&u); }
    url_rec(const url_rec &) = delete;
    url_rec &operator=(const url_rec &) = delete;
    ferry_parsed_url_t *operator&() { return &u; }
    ferry_parsed_url_t *operator->() { return &u; }
};

struct str_rec {
    dyn_str_t s;
    str_rec() { dyn_str_zero_init(&s); }
    ~str_rec() { dyn_str_free(&s); }
    str_rec(const str_rec &) = delete;
    str_rec &operator=(const str_rec &) = delete;
    dyn_str_t *operator&() { return &s; }
    std::string text() const { return text_of(s); }
};

// The long report prefix with the reporting line replaced by N, so tests
// compare whole lines without depending on source line numbers.
inline std::string long_prefix(const std::string &func)
{
    return "ERROR(libferry) (" + std::to_string(getpid()) + ")(" + func + "@N): ";
}

inline std::string mask_lines(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] != '@')
            continue;
        size_t j = i + 1;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9')
            ++j;
        if (j > i + 1 && text.compare(j, 3, "): ") == 0) {
            out += 'N';
            i = j - 1;
        }
    }
    return out;
}

} // namespace ut
