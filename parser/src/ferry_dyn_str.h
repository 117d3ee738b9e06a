// The owners of dynamic strings inside libferry: a string released at scope
// exit, and a path as reports show it (any password masked).
#ifndef FERRY_DYN_STR_H
#define FERRY_DYN_STR_H

#include "ferry_engine.h"

// A dynamic string released at scope exit; s starts zero-initialised.
struct ferry_str {
    dyn_str_t s;
    ferry_str() { dyn_str_zero_init(&s); }
    ~ferry_str() { dyn_str_free(&s); }
    ferry_str(const ferry_str &) = delete;
    ferry_str &operator=(const ferry_str &) = delete;
};

// A path or URL text as a report shows it: the password masked, "<stream>"
// for no path at all, or hidden when the masked form could not be built (the
// text itself may carry the password and is never shown).
struct ferry_shown_path {
    ferry_str text;
    const char *shown;
    explicit ferry_shown_path(const char *path)
    {
        if (path == nullptr)
            shown = "<stream>";
        else if (ferry_display_path(path, &text.s) == 0 && text.s.str != nullptr)
            shown = text.s.str;
        else
            shown = "<path not shown>";
    }
};

#endif
