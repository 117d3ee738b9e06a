// Helpers for the copy tests (see copy_test_util.h).
#include "copy_test_util.h"


#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <ostream>

#include "nyx_recorder.h"
#include "test_support.h"

namespace ct
{

// Makes endpoint records, turns what a call prints into comparable reports, and runs test bodies
// in forked children. reports_of empties the recorder, captures standard error while the function
// runs, then cuts the text into function and message pairs. run_in_child passes the child's
// failure text through a pipe and its skip through the exit status, and the parent merges both
// into a child_result.
std::ostream &operator<<(std::ostream &os, const report &r)
{
    return os << "{" << r.func << ": " << r.msg << "}";
}

std::vector<report> reports_of(const std::function<void()> &fn, std::string *raw, std::vector<std::string> *logged)
{
    ft::nyx_reset();
    ft::FdCapture err(2);
    fn();
    std::string out = err.stop();
    if (raw != nullptr)
        *raw = out;
    if (logged != nullptr) {
        logged->clear();
        for (const auto &c : ft::nyx_calls())
            logged->push_back(c.text);
    }

    // "ERROR(libferry) (<pid>)(<func>@<line>): <message>"
    std::vector<report> reports;
    // The process id is taken at call time, so the prefix also matches inside a forked child.
    const std::string head = "ERROR(libferry) (" + std::to_string(getpid()) + ")(";
    for (const std::string &line : ft::lines_of(out)) {
        if (line.empty())
            continue;
        // Foreign output is kept as an "<unparsed>" report, so a comparison with the expected list
        // fails instead of overlooking it.
        if (line.compare(0, head.size(), head) != 0) {
            reports.push_back({"<unparsed>", line});
            continue;
        }
        size_t at = line.find('@', head.size());
        size_t end = line.find("): ", head.size());
        if (at == std::string::npos || end == std::string::npos || at > end) {
            reports.push_back({"<unparsed>", line});
            continue;
        }
        // After the head, "ferry_local@17): write hit error" gives func "ferry_local" and msg
        // "write hit error"; the 3 skips "): ".
        reports.push_back({line.substr(head.size(), at - head.size()), line.substr(end + 3)});
    }
    return reports;
}

endpoint::endpoint(const std::string &path_text, FILE *fp) : text(path_text)
{
    ferry_file_zero_init(&file);
    // An empty text is passed as a null path, which is how a stream-only endpoint is made.
    rc = ferry_file_init(&file, text.empty() ? nullptr : text.data(), fp, 0);
}

endpoint::~endpoint()
{
    ferry_file_free(&file);
}

bool same_record(const ferry_file_t &a, const ferry_file_t &b)
{
    auto same_str = [](const dyn_str_t &x, const dyn_str_t &y) {
        // Compares the pointers, not the characters: a buffer swapped for one with equal text
        // counts as a change.
        return x.str == y.str && x.len == y.len && x.cap == y.cap;
    };
    const ferry_parsed_url_t &u = a.parsed_url, &v = b.parsed_url;
    return a.path == b.path && a.path_owned == b.path_owned && a.fp == b.fp && a.fp_owned == b.fp_owned &&
           u.protocol == v.protocol && same_str(u.username, v.username) && same_str(u.password, v.password) &&
           same_str(u.host, v.host) && same_str(u.port, v.port) && same_str(u.vrfname, v.vrfname) &&
           same_str(u.filepath, v.filepath);
}

ferry_file_t zero_endpoint()
{
    ferry_file_t f;
    ferry_file_zero_init(&f);
    return f;
}

namespace
{

// Exit status of a child whose mount setup failed. A body that returns or throws a std::exception
// ends in 0 or 1, so the two cannot be confused.
constexpr int SKIP_STATUS = 77;

std::string errno_text(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// Private mount namespace with the mount directories on a tmpfs. Returns ""
// or why it could not be made.
std::string enter_mount_ns()
{
    if (geteuid() != 0)
        return "needs root for a private mount namespace";
    if (unshare(CLONE_NEWNS) != 0)
        return errno_text("unshare(CLONE_NEWNS)");
    // Where / is a shared mount, the new namespace would still pass its mounts back to the host;
    // this must come before the first tmpfs.
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
        return errno_text("making / private");
    struct stat st;
    const bool has_fuse = stat("/mnt/fuse", &st) == 0 && S_ISDIR(st.st_mode);
    const char *target = has_fuse ? "/mnt/fuse" : "/mnt";
    // Without /mnt/fuse on the host the tmpfs covers /mnt, and the mkdir calls below create the
    // directories inside it. Otherwise /mnt/fuse already exists and its EEXIST is accepted.
    if (mount("tmpfs", target, "tmpfs", 0, "size=64m,mode=755") != 0)
        return errno_text(std::string("mounting a tmpfs on ") + target);
    for (const char *dir : {"/mnt/fuse", "/mnt/fuse/ftp", "/mnt/fuse/tftp"})
        if (mkdir(dir, 0755) != 0 && errno != EEXIST)
            return errno_text(std::string("mkdir ") + dir);
    return "";
}

void write_all(int fd, const std::string &text)
{
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n <= 0 && errno != EINTR)
            return;
        if (n > 0)
            off += static_cast<size_t>(n);
    }
}

} // namespace

std::string mount_tmpfs(const std::string &dir, const std::string &options)
{
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return errno_text("mounting a tmpfs on " + dir);
    return "";
}

child_result run_in_child(const std::function<std::string()> &body, bool mount_ns)
{
    child_result result;
    int fds[2];
    if (pipe(fds) != 0) {
        result.message = errno_text("pipe");
        return result;
    }
    // Text still buffered at the fork would exist in both processes and be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        result.message = errno_text("fork");
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (pid == 0) {
        close(fds[0]);
        std::string msg;
        int status = 0;
        if (mount_ns) {
            msg = enter_mount_ns();
            if (!msg.empty())
                status = SKIP_STATUS;
        }
        if (status == 0) {
            // An exception leaving the body would unwind into the child's copy of the test runner,
            // so it becomes a failure message here.
            try {
                msg = body();
            } catch (const std::exception &e) {
                msg = std::string("exception: ") + e.what();
            }
            status = msg.empty() ? 0 : 1;
        }
        write_all(fds[1], msg);
        close(fds[1]);
        std::fflush(stdout);
        std::fflush(stderr);
        // _exit skips the exit handlers and static destructors inherited from the test program; it
        // does not flush stdio either, hence the two flushes before it.
        _exit(status);
    }

    // While the parent held this write end open, the read loop would never see the end of the
    // pipe.
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    // The pipe is drained before waitpid: a message larger than the pipe's capacity would
    // otherwise block the child while the parent waits for it.
    while ((n = read(fds[0], buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        result.message.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == SKIP_STATUS) {
        result.skipped = true;
    } else if (!WIFEXITED(status)) {
        result.message += " (child ended by signal " + std::to_string(WTERMSIG(status)) + ")";
    } else if (WEXITSTATUS(status) != 0 && result.message.empty()) {
        // A body that calls exit(3) sends no text; it still needs a message, because an empty one
        // means that it passed.
        result.message = "child failed with status " + std::to_string(WEXITSTATUS(status));
    }
    return result;
}

std::vector<report> without_lines(std::vector<report> reports)
{
    // Every "@<digits>)" becomes "@N)".
    for (auto &r : reports) {
        std::string out;
        for (size_t i = 0; i < r.msg.size(); ++i) {
            size_t j = i + 1;
            while (r.msg[i] == '@' && j < r.msg.size() && r.msg[j] >= '0' && r.msg[j] <= '9')
                ++j;
            // "(open@123) failed" becomes "(open@N) failed", while "@12:" and "@x" stay as they
            // are. Setting i to j skips the digits and the bracket.
            if (r.msg[i] == '@' && j > i + 1 && j < r.msg.size() && r.msg[j] == ')') {
                out += "@N)";
                i = j;
            } else {
                out += r.msg[i];
            }
        }
        r.msg = out;
    }
    return reports;
}

ferry_copy_options_t quiet_options()
{
    ferry_copy_options_t o;
    std::memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.quiet = 1;
    return o;
}

} // namespace ct
