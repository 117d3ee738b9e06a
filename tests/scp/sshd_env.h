// A private sshd on loopback for the scp tests and benchmark.
//
// prepare() moves the calling process (which must be single-threaded then)
// into a private mount namespace and lays temporary copies of /etc/passwd,
// /etc/shadow and /etc/group over the real ones there: a test user with a
// password of this run exists only inside it, and root's home (where ssh
// keeps its keys and known hosts) is a temporary directory. sshd runs from a
// temporary configuration and host key on a free loopback port. finish()
// returns to the machine's namespace and compares the machine's account, key
// and ssh files with what they were before.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace sshd_harness
{

inline constexpr char TEST_USER[] = "ferrytest";
using snapshot_t = std::map<std::string, std::string>;

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);
std::vector<std::string> lines_of(const std::string &text);
// Runs a program without a shell, output to log; its exit status or -1.
int run_program(const std::vector<std::string> &args, const std::string &log = "/dev/null");
// Percent-encodes everything but letters, digits and "._-/".
std::string percent_encode(const std::string &text);

// Everything the tests share: the namespace, the accounts, sshd. prepare()
// returns an empty text when all is ready, otherwise why it cannot be (a
// reason to skip).
struct sshd_env {
    std::string skip;
    std::string dir;
    std::string real_root_home;
    snapshot_t before;
    int host_ns = -1;
    bool unshared = false;
    std::string root_home, user_home, host_key, other_host_key, client_key;
    uid_t uid = 0;
    int port = -1;
    pid_t sshd = -1;
    std::string password;

    std::string path(const std::string &name) const { return dir + "/" + name; }

    // "scp://ferrytest[:password]@127.0.0.1:port/" followed by the URL path.
    std::string url(const std::string &url_path, bool with_password = true) const
    {
        std::string u = "scp://";
        u.append(TEST_USER);
        if (with_password)
            u.append(":").append(percent_encode(password));
        u.append("@127.0.0.1:").append(std::to_string(port)).append("/").append(url_path);
        return u;
    }

    std::string prepare();
    // Puts the client key where ssh looks for it (on) or takes it away (off),
    // so that password logins are not let in by the key.
    void use_client_key(bool on);
    std::string start_sshd(const std::string &key);
    void stop_sshd();
    // Stops sshd, leaves the namespace, removes the directory; returns what
    // changed among the machine's files (empty when nothing did).
    std::string finish();
};

} // namespace sshd_harness
