// Small helpers shared by the openfile tests.
#pragma once

#include <cstdio>
#include <string>

#include "ferry.h"

namespace oft {

// Everything left to read on the stream.
inline std::string slurp(FILE *fp)
{
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        s.append(buf, n);
    return s;
}

// openfile with the caller's texts in writable copies, as C callers pass them.
inline int open_target(openfile_t *obj, const std::string &path, const char *mode, int flags = 0,
                       const char *vrf = nullptr)
{
    std::string p = path, m = mode, v = vrf ? vrf : "";
    return openfile(obj, p.data(), vrf ? v.data() : nullptr, m.data(), flags);
}

} // namespace oft
