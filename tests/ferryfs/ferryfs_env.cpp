// Setting up and tearing down the ferryfs test world.
#include "ferryfs_env.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fsenv {

namespace {

// The f_type value that statfs reports for a FUSE file system.
constexpr long FUSE_MAGIC = 0x65735546;

// Runs args[0] by its full path, as execv does not search PATH. Returns the child's pid, or -1
// when fork fails; a failed exec shows only later, as exit status 127. A negative descriptor
// leaves that stream inherited.
pid_t spawn(const std::vector<std::string> &args, int out_fd, int err_fd)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (out_fd >= 0)
        dup2(out_fd, 1);
    if (err_fd >= 0)
        dup2(err_fd, 2);
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    // The pointers borrow from `args`, which stays alive until execv replaces the process image;
    // execv needs the closing null.
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    _exit(127);
}

// Gives the process 50 waits of 20 ms, about 1 s, to obey SIGTERM before SIGKILL. Either way it is
// reaped, so no zombie stays.
void stop(pid_t pid)
{
    // kill with 0 or -1 would signal a whole process group or nearly every process.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace

int free_port(bool tcp)
{
    return ft::free_loopback_port(tcp);
}

bool is_fuse_mount(const std::string &path)
{
    struct statfs st;
    return statfs(path.c_str(), &st) == 0 && st.f_type == FUSE_MAGIC;
}

env_t::~env_t()
{
    bool unmounted;
    // The daemon goes first, while its servers can still answer it. The pid is -1 if a test has
    // already stopped it.
    if (ferryfs_ > 0)
        stop_ferryfs(unmounted);
    for (auto it = servers_.rbegin(); it != servers_.rend(); ++it)
        stop(*it);
}

std::string env_t::missing()
{
    if (geteuid() != 0)
        return "needs root for a private mount namespace and a FUSE mount";
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        return "needs /dev/fuse";
    if (access(FERRYFS_PATH, X_OK) != 0)
        return "ferryfs is not built";
    if (std::system("/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null") != 0)
        return "needs pyftpdlib for /usr/bin/python3 (Debian python3-pyftpdlib)";
    if (access("/usr/sbin/in.tftpd", X_OK) != 0)
        return "needs in.tftpd (Debian tftpd-hpa)";
    return {};
}

bool env_t::enter_namespace()
{
    // The order matters: without the private remount, the tmpfs could propagate to the parent
    // namespace where mounts are shared. The first failing call ends the chain and leaves its
    // errno for the caller to print.
    return unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("ferryfs-test", "/mnt", "tmpfs", 0, "size=16m") == 0 && mkdir(MOUNT, 0755) == 0;
}

int env_t::start_ftp(const std::string &address, const std::string &root, const std::vector<std::string> &accounts)
{
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    std::vector<std::string> args{"/usr/bin/python3", FERRYFS_FTP_SERVER, address, root};
    args.insert(args.end(), accounts.begin(), accounts.end());
    const pid_t pid = spawn(args, fds[1], -1);
    // With the write end still open here, the read below would never see end of file if the server
    // died without printing its port.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return 0;
    }
    // Recorded before the port is known, so the destructor also stops a server that never reports
    // one.
    servers_.push_back(pid);
    ftp_ = pid;
    FILE *out = fdopen(fds[0], "r");
    int port = 0;
    // Blocks until the server prints its port, which doubles as the sign that it is ready.
    if (std::fscanf(out, "port %d", &port) != 1)
        port = 0;
    std::fclose(out);
    return port;
}

int env_t::start_vsftpd(const std::string &top, const std::string &work)
{
    // vsftpd maps anonymous logins to the "ftp" account by default.
    if (access("/usr/sbin/vsftpd", X_OK) != 0 || getpwnam("ftp") == nullptr)
        return 0;
    const std::string empty = work + "/empty", conf = work + "/vsftpd.conf";
    mkdir(work.c_str(), 0755);
    mkdir(empty.c_str(), 0755);
    const int port = free_port(true);
    FILE *f = std::fopen(conf.c_str(), "w");
    if (f == nullptr)
        return 0;
    // background=NO keeps vsftpd in the spawned process, so the recorded pid is the one to wait
    // for and signal.
    std::fprintf(f,
                 "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=%d\nbackground=NO\n"
                 "anonymous_enable=YES\nno_anon_password=YES\nanon_root=%s\nlocal_enable=NO\n"
                 "write_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
                 "anon_other_write_enable=YES\nanon_umask=022\n"
                 "secure_chroot_dir=%s\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
                 "connect_from_port_20=NO\nxferlog_enable=NO\ndirmessage_enable=NO\nmax_clients=64\n"
                 "max_per_ip=64\n",
                 port, top.c_str(), empty.c_str());
    std::fclose(f);
    const pid_t pid = spawn({"/usr/sbin/vsftpd", conf}, -1, -1);
    if (pid < 0)
        return 0;
    servers_.push_back(pid);
    // Ready once it accepts a connection.
    for (int i = 0; i < 100; ++i) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool up = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(s);
        if (up)
            return port;
        // The server exited early and is now reaped. Its pid, the last one pushed, must leave the
        // list, or the destructor could signal an unrelated process that reuses the number.
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            servers_.pop_back();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

int env_t::start_tftp(const std::string &root, const std::vector<std::string> &extra)
{
    const int port = free_port(false);
    // -L keeps in.tftpd in the foreground, so the spawned pid stays the server's; -c lets uploads
    // create files.
    std::vector<std::string> args{"/usr/sbin/in.tftpd", "-L", "-c", "-p", "-u", "root", "-a",
                                  "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    // The directory comes last, after the caller's options; -s makes it the server's root, so
    // request paths resolve below it.
    args.insert(args.end(), {"-s", root});
    const pid_t pid = spawn(args, -1, -1);
    if (pid < 0)
        return 0;
    servers_.push_back(pid);
    // Ready once its socket is bound: a second bind of the port fails.
    for (int i = 0; i < 100; ++i) {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool taken = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0;
        close(s);
        if (taken)
            return port;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

bool env_t::start_ferryfs(const std::string &options, const std::string &log_path)
{
    // O_CLOEXEC closes only this descriptor at exec; the copy that spawn puts on stderr stays open
    // in the daemon. O_TRUNC empties the log at each start.
    const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> args{FERRYFS_PATH, "-f"};
    if (!options.empty())
        args.insert(args.end(), {"-o", options});
    args.push_back(MOUNT);
    ferryfs_ = spawn(args, -1, log_fd);
    close(log_fd);
    // Waits up to 250 times 20 ms, about 5 s. After a time-out the pid stays set, so stop_ferryfs
    // or the destructor can still end the daemon.
    for (int i = 0; i < 250 && ferryfs_ > 0; ++i) {
        if (is_fuse_mount(MOUNT))
            return true;
        if (waitpid(ferryfs_, nullptr, WNOHANG) == ferryfs_) {
            ferryfs_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int env_t::stop_ferryfs(bool &unmounted)
{
    unmounted = false;
    if (ferryfs_ <= 0)
        return -1;
    kill(ferryfs_, SIGTERM);
    int status = 0;
    int rc = -1;
    for (int i = 0; i < 500; ++i) {
        if (waitpid(ferryfs_, &status, WNOHANG) == ferryfs_) {
            // A death by signal is reported as a shell does: SIGTERM, 15, gives 143.
            rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still -1 only if the daemon outlasted about 10 s of waiting, since the values set above are
    // never negative.
    if (rc == -1) {
        kill(ferryfs_, SIGKILL);
        waitpid(ferryfs_, nullptr, 0);
    }
    // Lets start_ferryfs run again and keeps the destructor from signalling a reaped pid.
    ferryfs_ = -1;
    unmounted = !is_fuse_mount(MOUNT);
    // Detaches the leftover mount so that the path can be used again; the caller is still told
    // that it did not go away by itself.
    if (!unmounted)
        umount2(MOUNT, MNT_DETACH);
    return rc;
}

} // namespace fsenv
