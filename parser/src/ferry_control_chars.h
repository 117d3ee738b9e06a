/* The one test for control characters: bytes below 0x20 and DEL, which could
 * end a request header line and start another, reach a device name, or move
 * a terminal's cursor from a report. A zero byte inside a counted text is
 * one too. */
#ifndef FERRY_CONTROL_CHARS_H
#define FERRY_CONTROL_CHARS_H

#include <string_view>

constexpr bool ferry_is_control(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

constexpr bool ferry_has_control(std::string_view text)
{
    for (const char c : text)
        if (ferry_is_control(static_cast<unsigned char>(c)))
            return true;
    return false;
}

#endif
