// A private sshd on loopback for the scp tests and benchmark: a private mount
// namespace with temporary account files, a temporary host key and
// configuration, and a check that the machine's own files stay as they were.
#include <arpa/inet.h>
#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sshd_env.h"
#include "test_support.h"

namespace sshd_harness
{

std::string read_file(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

void write_file(const std::string &path, const std::string &data)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

static void snapshot_dir(const std::string &dir, snapshot_t &out, int depth)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        out[dir] = "<absent>";
        return;
    }
    out[dir] = "<dir>";
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode) && depth > 0)
            snapshot_dir(path, out, depth - 1);
        else if (S_ISREG(st.st_mode))
            out[path] = read_file(path) + "|mode=" + std::to_string(st.st_mode) + "|uid=" + std::to_string(st.st_uid);
    }
    closedir(d);
}

// The machine's files that these tests must leave alone.
static snapshot_t machine_snapshot(const std::string &root_home)
{
    snapshot_t s;
    for (const char *f : {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow"})
        s[f] = read_file(f);
    snapshot_dir("/etc/ssh", s, 1);
    snapshot_dir(root_home + "/.ssh", s, 1);
    snapshot_dir("/run/sshd", s, 0);
    return s;
}

// Runs a program without a shell; returns its exit status or -1.
int run_program(const std::vector<std::string> &args, const std::string &log)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static bool gid_taken(gid_t gid)
{
    return getgrgid(gid) != nullptr;
}


static bool port_answers(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

std::string percent_encode(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '.' || c == '_' || c == '-' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string sshd_env::prepare()
{
    if (geteuid() != 0)
        return "needs root: the test user and sshd live in a private mount namespace";
    for (const char *p : {"/usr/sbin/sshd", "/usr/bin/scp", "/usr/bin/ssh", "/usr/bin/ssh-keygen"})
        if (access(p, X_OK) != 0)
            return std::string("needs ") + p + " (openssh-server and openssh-client)";
    struct passwd *pw = getpwuid(0);
    real_root_home = pw && pw->pw_dir ? pw->pw_dir : "/root";
    for (uid = 4242; getpwuid(uid) != nullptr || gid_taken(uid); ++uid) {
    }
    before = machine_snapshot(real_root_home);

    host_ns = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (host_ns < 0 || unshare(CLONE_NEWNS) != 0)
        return std::string("cannot make a private mount namespace: ") + strerror(errno);
    unshared = true;
    if (mount(nullptr, "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make mounts private: ") + strerror(errno);

    char tmpl[] = "/tmp/ferry_sshd_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return std::string("mkdtemp: ") + strerror(errno);
    dir = tmpl;
    chmod(dir.c_str(), 0755);
    root_home = path("roothome");
    user_home = path("home");
    mkdir(root_home.c_str(), 0700);
    mkdir((root_home + "/.ssh").c_str(), 0700);
    mkdir(user_home.c_str(), 0755);
    mkdir(path("abs").c_str(), 0755);
    if (chown(user_home.c_str(), uid, uid) != 0 || chown(path("abs").c_str(), uid, uid) != 0)
        return std::string("chown: ") + strerror(errno);

    // A password of this run only; it is never put on a command line.
    password = "Fx-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr) % 100000) + "-pw";
    const char *hash = crypt(password.c_str(), "$6$ferrytestsalt$");
    if (hash == nullptr || hash[0] == '*')
        return "crypt() cannot hash a password here";

    std::string passwd;
    for (const std::string &line : lines_of(read_file("/etc/passwd"))) {
        if (line.rfind("root:", 0) == 0) {
            // root:x:0:0:gecos:HOME:shell -> home replaced
            std::vector<std::string> f;
            size_t start = 0, pos;
            while ((pos = line.find(':', start)) != std::string::npos) {
                f.push_back(line.substr(start, pos - start));
                start = pos + 1;
            }
            f.push_back(line.substr(start));
            if (f.size() == 7)
                f[5] = root_home;
            std::string joined;
            for (size_t i = 0; i < f.size(); ++i)
                joined += (i ? ":" : "") + f[i];
            passwd += joined + "\n";
        } else {
            passwd += line + "\n";
        }
    }
    std::string id = std::to_string(uid);
    passwd += std::string(TEST_USER) + ":x:" + id + ":" + id + "::" + user_home + ":/bin/sh\n";
    std::string shadow = read_file("/etc/shadow") + TEST_USER + ":" + hash + ":19000:0:99999:7:::\n";
    std::string group = read_file("/etc/group") + TEST_USER + ":x:" + id + ":\n";
    struct {
        const char *target;
        std::string text;
        mode_t mode;
    } overlays[] = {{"/etc/passwd", passwd, 0644}, {"/etc/shadow", shadow, 0640}, {"/etc/group", group, 0644}};
    for (auto &o : overlays) {
        std::string copy = path(std::string("etc_") + (strrchr(o.target, '/') + 1));
        write_file(copy, o.text);
        chmod(copy.c_str(), o.mode);
        if (mount(copy.c_str(), o.target, "none", MS_BIND, nullptr) != 0)
            return std::string("bind mount over ") + o.target + ": " + strerror(errno);
    }
    // sshd's privilege separation directory, inside the namespace only.
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || mkdir("/run/sshd", 0755) != 0)
        return std::string("cannot make /run/sshd in the namespace: ") + strerror(errno);

    host_key = path("host_key");
    other_host_key = path("other_host_key");
    std::string log = path("keygen.log");
    client_key = path("client_key");
    for (const std::string &k : {host_key, other_host_key, client_key})
        if (run_program({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "ferry-test", "-f", k}, log) !=
            0)
            return "ssh-keygen failed: " + read_file(log);
    write_file(path("authorized_keys"), read_file(client_key + ".pub"));
    chmod(path("authorized_keys").c_str(), 0644);
    return start_sshd(host_key);
}

void sshd_env::use_client_key(bool on)
{
    std::string target = root_home + "/.ssh/id_ed25519";
    if (on) {
        write_file(target, read_file(client_key));
        chmod(target.c_str(), 0600);
    } else {
        unlink(target.c_str());
    }
}

std::string sshd_env::start_sshd(const std::string &key)
{
    if (port < 0)
        port = ft::free_loopback_port();
    std::string config = path("sshd_config");
    write_file(config, "Port " + std::to_string(port) +
                           "\n"
                           "ListenAddress 127.0.0.1\n"
                           "HostKey " +
                           key +
                           "\n"
                           "PidFile none\n"
                           "UsePAM no\n"
                           "PasswordAuthentication yes\n"
                           "KbdInteractiveAuthentication no\n"
                           "PubkeyAuthentication yes\n"
                           "AuthorizedKeysFile " +
                           path("authorized_keys") +
                           "\n"
                           "StrictModes no\n"
                           "PermitRootLogin no\n"
                           "AllowUsers " +
                           TEST_USER +
                           "\n"
                           "MaxStartups 50\n"
                           "LogLevel ERROR\n"
                           "Subsystem sftp internal-sftp\n");
    std::string log = path("sshd.log");
    sshd = fork();
    if (sshd == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), nullptr);
        _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
        if (port_answers(port))
            return "";
        int status;
        if (waitpid(sshd, &status, WNOHANG) == sshd) {
            sshd = -1;
            return "sshd did not start: " + read_file(log);
        }
        usleep(20000);
    }
    return "sshd does not answer on port " + std::to_string(port);
}

void sshd_env::stop_sshd()
{
    if (sshd <= 0)
        return;
    kill(sshd, SIGTERM);
    int status;
    for (int i = 0; i < 250 && waitpid(sshd, &status, WNOHANG) == 0; ++i)
        usleep(20000);
    kill(sshd, SIGKILL);
    waitpid(sshd, &status, 0);
    sshd = -1;
}

std::string sshd_env::finish()
{
    stop_sshd();
    std::string problem;
    if (unshared) {
        if (setns(host_ns, CLONE_NEWNS) != 0) {
            problem = std::string("cannot return to the machine's mount namespace: ") + strerror(errno);
        } else {
            snapshot_t after = machine_snapshot(real_root_home);
            for (const auto &[name, text] : before)
                if (after.count(name) == 0 || after[name] != text)
                    problem += "changed: " + name + "\n";
            for (const auto &[name, text] : after)
                if (before.count(name) == 0)
                    problem += "new: " + name + "\n";
        }
        if (chdir("/") != 0)
            problem += "chdir /\n";
        unshared = false;
    }
    if (host_ns >= 0)
        close(host_ns);
    host_ns = -1;
    if (!dir.empty())
        run_program({"/bin/rm", "-rf", dir});
    dir.clear();
    return problem;
}

} // namespace sshd_harness
