// The file a running copy writes: the library's new file has no name until
// it is put in place, so it is found through the descriptors of the process
// that holds it.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace ferrycp_test
{

// Whether process pid holds open a file of directory dir (named or not)
// that has at least min_size bytes.
inline bool holds_file_in(pid_t pid, const std::string &dir, off_t min_size)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (d == nullptr)
        return false;
    bool found = false;
    while (dirent *e = readdir(d)) {
        const std::string fd = fds + "/" + e->d_name;
        char target[4096];
        ssize_t n = readlink(fd.c_str(), target, sizeof target - 1);
        struct stat st;
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(dir + "/", 0) == 0 &&
            stat(fd.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= min_size)
            found = true;
    }
    closedir(d);
    return found;
}

} // namespace ferrycp_test
