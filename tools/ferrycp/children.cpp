// The clean end of a copy: no process the copy started outlives ferrycp.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ferrycp_parts.h"

namespace ferrycp
{
namespace
{

// The processes whose parent is this one, read from /proc/PID/stat (the
// parent is the second field after the command name in parentheses).
std::vector<pid_t> children()
{
    std::vector<pid_t> out;
    const pid_t self = getpid();
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return out;
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self)
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        FILE *f = std::fopen(path, "re");
        if (f == nullptr)
            continue;
        char buf[512];
        size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = '\0';
        const char *close_paren = std::strrchr(buf, ')');
        char state = 0;
        long ppid = 0;
        if (close_paren != nullptr && std::sscanf(close_paren + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
            out.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
    return out;
}

} // namespace

void end_descendants()
{
    // This process is a child subreaper: the children of an ended child are
    // handed to it and show up in the next round.
    for (int round = 0; round < 200; ++round) {
        std::vector<pid_t> kids = children();
        if (kids.empty())
            return;
        for (pid_t k : kids)
            kill(k, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        usleep(5000);
    }
}

} // namespace ferrycp
