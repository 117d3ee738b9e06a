// The world of a ferryfs test: a private mount namespace with its own /mnt,
// real FTP (pyftpdlib) and TFTP (in.tftpd) servers on loopback, and the
// daemon mounted on /mnt/fuse. Everything is stopped at the end.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace fsenv {

constexpr const char *MOUNT = "/mnt/fuse";

class env_t {
public:
    env_t() = default;
    ~env_t();
    env_t(const env_t &) = delete;
    env_t &operator=(const env_t &) = delete;

    // Why this machine cannot run the tests (empty when it can).
    static std::string missing();
    // A private mount namespace and a tmpfs on /mnt (this process only).
    bool enter_namespace();
    // An FTP server on `address` serving `root`; its port, or 0.
    int start_ftp(const std::string &address, const std::string &root, const std::vector<std::string> &accounts);
    // vsftpd on 127.0.0.1 serving `top` to anonymous users, who may read
    // what all may read, and write, rename and remove in the directories
    // below `top` that all may write (vsftpd refuses a `top` they may
    // write); its configuration goes to `work`. Its port, or 0 (also
    // without vsftpd).
    int start_vsftpd(const std::string &top, const std::string &work);
    // A TFTP server on 127.0.0.1 serving `root` (created files allowed); its port, or 0.
    int start_tftp(const std::string &root, const std::vector<std::string> &extra = {});
    // The daemon in the foreground with `-o options`; its stderr goes to log().
    bool start_ferryfs(const std::string &options, const std::string &log_path);
    // Stops the daemon with SIGTERM; its exit status (or -1) and whether the
    // mount went away.
    int stop_ferryfs(bool &unmounted);
    pid_t ferryfs_pid() const { return ferryfs_; }
    // The process of the FTP server started last.
    pid_t ftp_pid() const { return ftp_; }

private:
    std::vector<pid_t> servers_;
    pid_t ferryfs_ = -1;
    pid_t ftp_ = -1;
};

// A free port for UDP on 127.0.0.1 (TCP for `tcp`).
int free_port(bool tcp);
// Whether `path` is the root of a FUSE mount.
bool is_fuse_mount(const std::string &path);

} // namespace fsenv
