// The processes whose parent is this one, as /proc shows them.
#include "proc_children.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ferry_common
{

// Scans the numeric entries of /proc and keeps each process whose stat text names this one as
// parent; children starting or exiting meanwhile may be missed or stale.
std::vector<pid_t> children_of_self()
{
    std::vector<pid_t> out;
    const pid_t self = getpid();
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return out;
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // "self" converts to 0 and "12ab" stops at 'a', so both are skipped.
        if (pid <= 0 || *end != '\0' || pid == self)
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        FILE *f = std::fopen(path, "re");
        if (f == nullptr)
            continue;
        char buf[512];
        const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = '\0';
        // A command name may itself hold ')', so parsing starts after the last: "7 (a) b) S 5"
        // gives parent 5.
        const char *close_paren = std::strrchr(buf, ')');
        char state = 0;
        long ppid = 0;
        // The state is not tested, so unreaped zombies count too.
        if (close_paren != nullptr && std::sscanf(close_paren + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
            out.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
    return out;
}

} // namespace ferry_common
