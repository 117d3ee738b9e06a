// End-to-end SCP copies with `ferry` against a real sshd on loopback.
//
// The test program moves into a private mount namespace and lays temporary
// copies of /etc/passwd, /etc/shadow and /etc/group over the real ones there:
// a test user with a known password exists only inside it, and root's home
// (where ssh keeps its keys and known hosts) is a temporary directory. sshd
// runs from a temporary configuration and host key on a free loopback port.
// After the tests the program returns to the machine's namespace and checks
// that the machine's account, key and ssh files are exactly as before.
#include <gtest/gtest.h>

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

#include "ferry.h"
#include "nyx_recorder.h"
#include "sshpass.h"
#include "test_support.h"

namespace {

const char TEST_USER[] = "ferrytest";

using snapshot_t = std::map<std::string, std::string>;

void snapshot_dir(const std::string &dir, snapshot_t &out, int depth)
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
            out[path] = ft::read_file(path) + "|mode=" + std::to_string(st.st_mode) + "|uid=" + std::to_string(st.st_uid);
    }
    closedir(d);
}

// The machine's files that these tests must leave alone.
snapshot_t machine_snapshot(const std::string &root_home)
{
    snapshot_t s;
    for (const char *f : {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow"})
        s[f] = ft::read_file(f);
    snapshot_dir("/etc/ssh", s, 1);
    snapshot_dir(root_home + "/.ssh", s, 1);
    snapshot_dir("/run/sshd", s, 0);
    return s;
}

// Runs a program without a shell; returns its exit status or -1.
int run_program(const std::vector<std::string> &args, const std::string &log = "/dev/null")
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

bool gid_taken(gid_t gid)
{
    return getgrgid(gid) != nullptr;
}

int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

bool port_answers(int port)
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

// Everything the tests share: the namespace, the accounts, sshd.
struct sshd_env {
    std::string skip;
    std::unique_ptr<ft::TempDir> dir;
    std::string real_root_home;
    snapshot_t before;
    int host_ns = -1;
    bool unshared = false;
    std::string root_home, user_home, host_key, other_host_key, client_key;
    uid_t uid = 0;
    int port = -1;
    pid_t sshd = -1;
    std::string password;

    std::string path(const std::string &name) const { return *dir / name; }

    // "scp://ferrytest[:password]@127.0.0.1:port/" followed by the URL path.
    std::string url(const std::string &url_path, bool with_password = true) const
    {
        std::string u = std::string("scp://") + TEST_USER;
        if (with_password)
            u += ":" + percent_encode(password);
        return u + "@127.0.0.1:" + std::to_string(port) + "/" + url_path;
    }

    std::string prepare();
    std::string start_sshd(const std::string &key);
    void stop_sshd();
    void finish();
};

sshd_env *env = nullptr;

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
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make mounts private: ") + strerror(errno);

    dir = std::make_unique<ft::TempDir>();
    chmod(dir->path().c_str(), 0755);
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
    for (const std::string &line : ft::lines_of(ft::read_file("/etc/passwd"))) {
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
    std::string shadow = ft::read_file("/etc/shadow") + TEST_USER + ":" + hash + ":19000:0:99999:7:::\n";
    std::string group = ft::read_file("/etc/group") + TEST_USER + ":x:" + id + ":\n";
    struct {
        const char *target;
        std::string text;
        mode_t mode;
    } overlays[] = {{"/etc/passwd", passwd, 0644}, {"/etc/shadow", shadow, 0640}, {"/etc/group", group, 0644}};
    for (auto &o : overlays) {
        std::string copy = path(std::string("etc_") + (strrchr(o.target, '/') + 1));
        ft::write_file(copy, o.text);
        chmod(copy.c_str(), o.mode);
        if (mount(copy.c_str(), o.target, nullptr, MS_BIND, nullptr) != 0)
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
        if (run_program({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "ferry-test", "-f", k}, log) != 0)
            return "ssh-keygen failed: " + ft::read_file(log);
    ft::write_file(path("authorized_keys"), ft::read_file(client_key + ".pub"));
    chmod(path("authorized_keys").c_str(), 0644);
    return start_sshd(host_key);
}

std::string sshd_env::start_sshd(const std::string &key)
{
    if (port < 0)
        port = free_port();
    std::string config = path("sshd_config");
    ft::write_file(config, "Port " + std::to_string(port) +
                               "\n"
                               "ListenAddress 127.0.0.1\n"
                               "HostKey " + key + "\n"
                               "PidFile none\n"
                               "UsePAM no\n"
                               "PasswordAuthentication yes\n"
                               "KbdInteractiveAuthentication no\n"
                               "PubkeyAuthentication yes\n"
                               "AuthorizedKeysFile " + path("authorized_keys") + "\n"
                               "StrictModes no\n"
                               "PermitRootLogin no\n"
                               "AllowUsers " + TEST_USER + "\n"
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
            return "sshd did not start: " + ft::read_file(log);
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

void sshd_env::finish()
{
    stop_sshd();
    if (unshared) {
        if (setns(host_ns, CLONE_NEWNS) != 0)
            ADD_FAILURE() << "cannot return to the machine's mount namespace: " << strerror(errno);
        else
            EXPECT_EQ(machine_snapshot(real_root_home), before) << "the machine's account or ssh files changed";
        chdir("/");
    }
    if (host_ns >= 0)
        close(host_ns);
    dir.reset();
}

// One copy through the public interface; stdout and stderr are captured.
struct copy_result {
    int rc;
    std::string out, err;
};

copy_result ferry_copy(const std::string &src_text, const std::string &dest_text)
{
    std::string s = src_text, d = dest_text;
    ferry_file_t src, dest;
    copy_result r{};
    ft::FdCapture out(1);
    ft::FdCapture err(2);
    r.rc = ferry_file_init(&src, s.data(), nullptr, 0);
    if (r.rc == 0) {
        r.rc = ferry_file_init(&dest, d.data(), nullptr, 0);
        if (r.rc == 0) {
            r.rc = ferry(src, dest);
            ferry_file_free(&dest);
        }
        ferry_file_free(&src);
    }
    r.err = err.stop();
    r.out = out.stop();
    return r;
}

class ScpEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        env = new sshd_env;
        env->skip = env->prepare();
    }
    static void TearDownTestSuite()
    {
        env->finish();
        delete env;
        env = nullptr;
    }
    void SetUp() override
    {
        if (!env->skip.empty())
            GTEST_SKIP() << env->skip;
        ft::nyx_reset();
    }
    std::string home(const std::string &name) const { return env->user_home + "/" + name; }
    std::string known_hosts() const { return ft::read_file(env->root_home + "/.ssh/known_hosts"); }
    // Whether the known-hosts file of the user running the copy holds the
    // test server (the file may hash its host names).
    bool server_known() const
    {
        return run_program({"/usr/bin/ssh-keygen", "-F", "[127.0.0.1]:" + std::to_string(env->port), "-f",
                            env->root_home + "/.ssh/known_hosts"}) == 0;
    }
    void no_password_anywhere(const copy_result &r)
    {
        EXPECT_EQ(r.out.find(env->password), std::string::npos) << "password in the runner's output";
        EXPECT_EQ(r.err.find(env->password), std::string::npos) << "password in a report";
        for (const ft::nyx_call &c : ft::nyx_calls())
            EXPECT_EQ(c.text.find(env->password), std::string::npos) << "password in a logged report";
    }
};

TEST_F(ScpEndToEnd, PasswordLoginUploadAndDownloadRelativeToHome)
{
    const std::string data = ft::pattern_bytes(1 << 20, 7) + "tail";
    ft::write_file(env->path("local.bin"), data);
    copy_result up = ferry_copy(env->path("local.bin"), env->url("up.bin"));
    ASSERT_EQ(up.rc, 0) << up.err;
    EXPECT_EQ(ft::read_file(home("up.bin")), data);
    // The server met for the first time is recorded for the user running the copy.
    EXPECT_TRUE(server_known());

    copy_result down = ferry_copy(env->url("up.bin"), env->path("down.bin"));
    ASSERT_EQ(down.rc, 0) << down.err;
    EXPECT_EQ(ft::read_file(env->path("down.bin")), data);
    no_password_anywhere(up);
    no_password_anywhere(down);
}

// Puts the client key where ssh looks for it, for one test (the password
// tests must not be let in by the key).
struct client_key_in_place {
    std::string target = env->root_home + "/.ssh/id_ed25519";
    client_key_in_place()
    {
        ft::write_file(target, ft::read_file(env->client_key));
        chmod(target.c_str(), 0600);
    }
    ~client_key_in_place() { unlink(target.c_str()); }
};

TEST_F(ScpEndToEnd, KeyLoginToAnAbsolutePathBothWays)
{
    client_key_in_place key;
    const std::string data = ft::pattern_bytes(300000, 3);
    ft::write_file(env->path("k.bin"), data);
    std::string remote = env->url("/" + env->path("abs/k.bin").substr(1), false); // two slashes after the host
    ASSERT_NE(remote.find(":" + std::to_string(env->port) + "//"), std::string::npos);
    copy_result up = ferry_copy(env->path("k.bin"), remote);
    ASSERT_EQ(up.rc, 0) << up.err;
    EXPECT_EQ(ft::read_file(env->path("abs/k.bin")), data);
    EXPECT_FALSE(ft::file_exists(home("k.bin")));

    copy_result down = ferry_copy(remote, env->path("k_back.bin"));
    ASSERT_EQ(down.rc, 0) << down.err;
    EXPECT_EQ(ft::read_file(env->path("k_back.bin")), data);
}

TEST_F(ScpEndToEnd, RemoteToRemoteThroughTemporaryFile)
{
    const std::string data = ft::pattern_bytes(700001, 11);
    ft::write_file(home("a.bin"), data);
    int fds = ft::count_open_fds();
    copy_result r = ferry_copy(env->url("a.bin"), env->url("b.bin"));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(ft::read_file(home("b.bin")), data);
    EXPECT_EQ(ft::count_open_fds(), fds) << "the temporary file or a stream stayed open";
}

TEST_F(ScpEndToEnd, WrongPasswordFailsWithoutHanging)
{
    ft::write_file(env->path("w.bin"), "data");
    std::string url = env->url("w.bin");
    std::string wrong = url;
    wrong.replace(wrong.find(percent_encode(env->password)), percent_encode(env->password).size(), "not-it");
    auto start = std::chrono::steady_clock::now();
    copy_result r = ferry_copy(env->path("w.bin"), wrong);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.rc, SSHPASS_ERR_PASSWORD) << r.err << " (after " << seconds << " s)";
    EXPECT_NE(r.err.find(std::string("failed: ") + strerror(SSHPASS_ERR_PASSWORD)), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not-it"), std::string::npos);
    EXPECT_FALSE(ft::file_exists(home("w.bin")));
    no_password_anywhere(r);
}

TEST_F(ScpEndToEnd, ChangedHostKeyIsRefused)
{
    ft::write_file(env->path("h.bin"), "host key check");
    copy_result first = ferry_copy(env->path("h.bin"), env->url("h1.bin"));
    ASSERT_EQ(first.rc, 0) << first.err;
    std::string recorded = known_hosts();
    ASSERT_TRUE(server_known());

    env->stop_sshd();
    ASSERT_EQ(env->start_sshd(env->other_host_key), "");
    copy_result second = ferry_copy(env->path("h.bin"), env->url("h2.bin"));
    env->stop_sshd();
    ASSERT_EQ(env->start_sshd(env->host_key), "");
    EXPECT_NE(second.rc, 0);
    EXPECT_FALSE(ft::file_exists(home("h2.bin")));
    EXPECT_EQ(known_hosts(), recorded) << "a changed key must not replace the recorded one";
}

TEST_F(ScpEndToEnd, HostileNamesArriveAsLiteralArgumentsAndRunNothing)
{
    ASSERT_EQ(chdir(env->dir->path().c_str()), 0); // where a planted command would leave its marker
    const std::string content = "hostile names";
    ft::write_file(env->path("plain.txt"), content);
    auto marker_absent = [&] {
        return !ft::file_exists(env->path("marker")) && !ft::file_exists(home("marker"));
    };

    // Remote paths that are legal file names however hostile: they must arrive
    // as exactly that file, both ways.
    const std::string names[] = {
        "sp ace and 'single' \"double\"", "semi;colon|pipe&amp", "$(touch marker)", "`touch marker`",
        "new\nline", "-oProxyCommand=touch marker",
    };
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        copy_result up = ferry_copy(env->path("plain.txt"), env->url(percent_encode(name)));
        ASSERT_EQ(up.rc, 0) << up.err;
        EXPECT_EQ(ft::read_file(home(name)), content);
        std::string local = env->path("back " + std::to_string(&name - names));
        copy_result down = ferry_copy(env->url(percent_encode(name)), local);
        ASSERT_EQ(down.rc, 0) << down.err;
        EXPECT_EQ(ft::read_file(local), content);
        EXPECT_TRUE(marker_absent());
    }
    // A remote source is a pattern to scp (a backslash escapes), so this one
    // is checked on the way up only.
    const std::string backslash = "back\\slash '\\'' end";
    copy_result up = ferry_copy(env->path("plain.txt"), env->url(percent_encode(backslash)));
    ASSERT_EQ(up.rc, 0) << up.err;
    EXPECT_EQ(ft::read_file(home(backslash)), content);

    // User names and hosts with planted commands: the copy fails, and nothing
    // but scp ran.
    const std::string planted[] = {"$(touch marker)", "`touch marker`", "x;touch marker", "x|touch marker",
                                   "-oProxyCommand=touch marker", "x'\n touch marker\n'"};
    for (const std::string &p : planted) {
        SCOPED_TRACE(p);
        std::string port = std::to_string(env->port);
        std::string by_user = "scp://" + percent_encode(p) + ":pw@127.0.0.1:" + port + "/f";
        std::string by_host = "scp://" + std::string(TEST_USER) + "@" + percent_encode(p) + ":" + port + "/f";
        for (const std::string &url : {by_user, by_host}) {
            copy_result r = ferry_copy(env->path("plain.txt"), url);
            EXPECT_NE(r.rc, 0) << url;
            // The URL was taken and scp ran (and failed), rather than the
            // parser refusing it before.
            EXPECT_NE(r.err.find("(ferry_remote_scp@"), std::string::npos) << r.err;
            EXPECT_TRUE(marker_absent()) << url;
        }
    }
    EXPECT_TRUE(marker_absent());
}

// True when some process's argument list or environment holds the text.
bool any_process_holds(const std::string &text, bool *saw_copy)
{
    DIR *d = opendir("/proc");
    bool found = false;
    while (d != nullptr) {
        struct dirent *e = readdir(d);
        if (e == nullptr)
            break;
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string base = std::string("/proc/") + e->d_name;
        std::string cmdline = ft::read_file(base + "/cmdline");
        if (cmdline.find("StrictHostKeyChecking=accept-new") != std::string::npos)
            *saw_copy = true;
        if (cmdline.find(text) != std::string::npos || ft::read_file(base + "/environ").find(text) != std::string::npos)
            found = true;
    }
    if (d != nullptr)
        closedir(d);
    return found;
}

TEST_F(ScpEndToEnd, PasswordNeverOnACommandLineOrInTheEnvironment)
{
    const std::string data = ft::pattern_bytes(32 << 20, 5);
    ft::write_file(env->path("big.bin"), data);
    std::atomic<bool> done{false}, seen{false}, saw_copy{false};
    std::thread watcher([&] {
        while (!done) {
            bool copy = false;
            if (any_process_holds(env->password, &copy))
                seen = true;
            if (copy)
                saw_copy = true;
            usleep(2000);
        }
    });
    copy_result r = ferry_copy(env->path("big.bin"), env->url("big.bin"));
    done = true;
    watcher.join();
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(saw_copy) << "the watcher never saw the copy running";
    EXPECT_FALSE(seen) << "the password was visible in the process list";
    EXPECT_EQ(ft::read_file(home("big.bin")), data);
    no_password_anywhere(r);
}

} // namespace
