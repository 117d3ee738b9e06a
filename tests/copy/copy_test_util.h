// Helpers for the copy tests: endpoints made from texts, the reports a call
// makes (read back from standard error and the error-message facility), and
// running a test body in a forked child, optionally inside a private mount
// namespace with tmpfs file systems standing in for the FTP/TFTP mounts.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ferry.h"

namespace ct
{

// One report line: the reporting function's name and the message.
struct report {
    std::string func;
    std::string msg;
    bool operator==(const report &o) const { return func == o.func && msg == o.msg; }
};
std::ostream &operator<<(std::ostream &os, const report &r);

// Report texts name the caller's source line; tests compare them without it.
std::vector<report> without_lines(std::vector<report> reports);

// Runs fn with standard error captured and the facility's record emptied.
// Returns the reports found on standard error; `raw` receives the captured
// text and `logged` what reached the facility.
std::vector<report> reports_of(const std::function<void()> &fn, std::string *raw = nullptr,
                               std::vector<std::string> *logged = nullptr);

// An endpoint made by ferry_file_init from a text that it keeps alive.
struct endpoint {
    std::string text;
    ferry_file_t file;
    int rc;
    explicit endpoint(const std::string &path_text, FILE *fp = nullptr);
    endpoint(const endpoint &) = delete;
    endpoint &operator=(const endpoint &) = delete;
    ~endpoint();
};

// Field-by-field equality of two endpoint records (their padding aside).
bool same_record(const ferry_file_t &a, const ferry_file_t &b);

// A zero-initialised endpoint (no path, no stream, protocol unknown).
ferry_file_t zero_endpoint();

// Outcome of a body run in a child process.
struct child_result {
    bool skipped = false;
    std::string message; // empty when the body passed
};

// Runs body in a forked child; the body returns "" when it passes, or a
// description of what failed. With mount_ns, the child first enters a private
// mount namespace and mounts a tmpfs over /mnt/fuse (or /mnt when the host has
// no /mnt/fuse) holding the empty directories /mnt/fuse/ftp and
// /mnt/fuse/tftp; needs root (skipped otherwise).
child_result run_in_child(const std::function<std::string()> &body, bool mount_ns);

// Mounts a tmpfs of the given size on dir; only inside run_in_child with mount_ns.
std::string mount_tmpfs(const std::string &dir, const std::string &options);

// Options of a ferry_copy call that prints nothing, all else the defaults.
ferry_copy_options_t quiet_options();

} // namespace ct

// Runs a child body and turns its outcome into a test result.
// CT_RUN_IN_CHILD(mount_ns, body): the body last, as its commas are its own.
#define CT_RUN_IN_CHILD(mount_ns, ...)                                                                                 \
    do {                                                                                                               \
        ct::child_result r_ = ct::run_in_child((__VA_ARGS__), (mount_ns));                                             \
        if (r_.skipped)                                                                                                \
            GTEST_SKIP() << r_.message;                                                                                \
        EXPECT_EQ(r_.message, "");                                                                                     \
    } while (0)
