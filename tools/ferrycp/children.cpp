// The clean end of a copy: no process the copy started outlives ferrycp, and
// an interrupted copy leaves no temporary file behind.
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

// The names of the temporary files of a copy: ".ferry-" and 6 (ferrycp's
// own) or 10 (the library's) letters or digits.
static bool temporary_name(const std::string &name)
{
    static const char prefix[] = ".ferry-";
    const size_t plen = sizeof prefix - 1;
    if (name.compare(0, plen, prefix) != 0 || (name.size() != plen + 6 && name.size() != plen + 10))
        return false;
    for (size_t i = plen; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

// Whether this process's descriptor fd (its name in /proc/self/fd) is open
// for writing, as /proc/self/fdinfo tells.
static bool open_for_writing(const char *fd)
{
    FILE *f = std::fopen((std::string("/proc/self/fdinfo/") + fd).c_str(), "re");
    if (f == nullptr)
        return false;
    unsigned long flags = 0;
    char line[128];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr)
        found = std::sscanf(line, "flags: %lo", &flags) == 1;
    std::fclose(f);
    return found && (flags & O_ACCMODE) != O_RDONLY;
}

void remove_open_temporaries()
{
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string name = std::string("/proc/self/fd/") + e->d_name;
        char buf[4096];
        ssize_t n = readlink(name.c_str(), buf, sizeof buf - 1);
        if (n <= 0)
            continue;
        std::string target(buf, static_cast<size_t>(n));
        size_t slash = target.rfind('/');
        if (target[0] != '/' || slash == std::string::npos || !temporary_name(target.substr(slash + 1)))
            continue;
        static const char deleted[] = " (deleted)";
        if (target.size() > sizeof deleted - 1 &&
            target.compare(target.size() - (sizeof deleted - 1), std::string::npos, deleted) == 0)
            continue;
        // Only a file being written is a temporary: a source that happens to
        // carry such a name is only read.
        if (!open_for_writing(e->d_name))
            continue;
        unlink(target.c_str());
    }
    closedir(d);
}

} // namespace ferrycp
