// Local destinations and their descriptions (see dest_state.h).
#include "dest_state.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "test_support.h"

namespace ct
{

// Creates a destination of a requested kind and renders whatever stands at a path as one line of
// text, so that the texts from before and after a copy can be compared. The description examines
// the name itself and, for a symbolic link, calls itself on the target. Bytes of a regular file
// enter as size and hash; FIFOs and devices are described without being opened.
const char *kind_name(dest_kind kind)
{
    switch (kind) {
    case dest_kind::absent:
        return "absent";
    case dest_kind::bytes:
        return "regular file";
    case dest_kind::link:
        return "symbolic link";
    case dest_kind::dangling:
        return "dangling symbolic link";
    case dest_kind::hardlinked:
        return "file with two names";
    case dest_kind::fifo:
        return "FIFO";
    case dest_kind::device:
        return "device node";
    }
    // Reached for a value outside the enumeration; with no default label, compilers can warn when
    // a new kind lacks a case.
    return "?";
}

// For the links, the FIFO and the device the name must still be free: an existing entry makes the
// call fail and the result "". The regular file kind overwrites what it finds.
std::string make_dest(const std::string &dir, const std::string &name, dest_kind kind)
{
    std::string path = dir + "/" + name;
    switch (kind) {
    case dest_kind::absent:
        unlink(path.c_str());
        return path;
    case dest_kind::bytes:
        ft::write_file(path, "precious config of " + name + "\n");
        // The mode at creation depends on the umask; chmod sets it exactly.
        chmod(path.c_str(), 0640);
        return path;
    case dest_kind::link:
        ft::write_file(path + ".target", "the link's precious target\n");
        chmod((path + ".target").c_str(), 0604);
        // The link holds the bare name, which resolves from the link's own directory, so it works
        // for a relative dir too.
        if (symlink((name + ".target").c_str(), path.c_str()) != 0)
            return "";
        return path;
    case dest_kind::dangling:
        // A target left by an earlier link of the same name would keep this one from dangling.
        unlink((path + ".target").c_str());
        if (symlink((name + ".target").c_str(), path.c_str()) != 0)
            return "";
        return path;
    case dest_kind::fifo:
        // Opening it for writing would wait for a reader: a copy that
        // opened it too early hangs instead of passing.
        if (mkfifo(path.c_str(), 0640) != 0)
            return "";
        return path;
    case dest_kind::hardlinked:
        ft::write_file(path, "precious data under two names\n");
        chmod(path.c_str(), 0640);
        if (link(path.c_str(), (path + ".other").c_str()) != 0)
            return "";
        return path;
    case dest_kind::device:
        // The null device's numbers: writing to it, had it happened, is harmless.
        if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
            return "";
        return path;
    }
    return "";
}

std::string dest_state(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "absent";
    // The inode number reveals a file replaced by one with equal bytes, and the link count reveals
    // a lost second name.
    std::string s = "mode " + std::to_string(st.st_mode) + " owner " + std::to_string(st.st_uid) + ":" +
                    std::to_string(st.st_gid) + " inode " + std::to_string(st.st_ino) + " links " +
                    std::to_string(st.st_nlink);
    if (S_ISREG(st.st_mode)) {
        std::string bytes = ft::read_file(path);
        s += " size " + std::to_string(bytes.size()) + " hash " + std::to_string(std::hash<std::string>{}(bytes));
    } else if (S_ISLNK(st.st_mode)) {
        char target[4096];
        // readlink adds no terminator, so the string is built from the returned length.
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        std::string to(target, n > 0 ? static_cast<size_t>(n) : 0);
        // A relative target is taken from the link's directory: "/t/d" pointing to "d.target"
        // gives "/t/d.target". With no slash in path, rfind's npos plus 1 wraps to 0 and the
        // prefix is empty.
        std::string full = to.empty() || to[0] == '/' ? to : path.substr(0, path.rfind('/') + 1) + to;
        s += " -> " + to + " [" + dest_state(full) + "]";
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        s += " device " + std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev));
    }
    return s;
}

std::vector<std::string> dir_names(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    // readdir promises no order, so sorting makes two listings comparable.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace ct
