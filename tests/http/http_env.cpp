// The tests' HTTP(S) server process and their certificate authority.
#include "http_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "test_support.h"

#ifndef FERRY_SOURCE_DIR
#error "FERRY_SOURCE_DIR must name the source tree"
#endif

namespace ht
{

// The server script, read when the program starts: a test may lay a fresh
// /tmp over the machine's (isolate_tmp_and_name_lookup), and the source tree
// itself may live below /tmp.
static const std::string g_server_script =
    ft::read_file(std::string(FERRY_SOURCE_DIR) + "/tests/http/http_server.py");


bool test_ca::make(const std::string &in_dir, const std::string &san)
{
    dir = in_dir;
    ca_pem = dir + "/ca.pem";
    cert_pem = dir + "/server.pem";
    key_pem = dir + "/server.key";
    ft::write_file(dir + "/ext.cnf", "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\n");
    // With -nodes the keys are written without a passphrase, so neither openssl nor the server
    // stops to ask for one.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // Three openssl runs joined by &&: a self-signed CA, a server key with its request, then the
    // request signed by that CA. The names are relative, so the cd must come first for the files
    // to land at the paths set above. dir stands in single quotes and must not contain one itself.
    std::string cmd = "cd '" + dir + "' && " + "openssl req -x509" + ec +
                      "-keyout ca.key -out ca.pem -days 2 -subj /CN=ferry-test-ca" + " >/dev/null 2>&1 && openssl req" +
                      ec + "-keyout server.key -out server.csr -subj /CN=localhost >/dev/null 2>&1 && " +
                      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
                      "-days 2 -extfile ext.cnf >/dev/null 2>&1";
    return ft::run_shell(cmd) == 0;
}

static bool iequals(const std::string &a, const std::string &b)
{
    // The sizes are compared first because strncasecmp looks at no more than a.size() characters:
    // without that, "Host" would equal "Hostname".
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// The first match wins when a header is repeated. An empty value and an absent header both give
// "", so has_header is needed to tell them apart.
std::string logged_request::header(const std::string &name) const
{
    for (const auto &h : headers)
        if (iequals(h.first, name))
            return h.second;
    return "";
}

bool logged_request::has_header(const std::string &name) const
{
    for (const auto &h : headers)
        if (iequals(h.first, name))
            return true;
    return false;
}

bool server::start(const std::string &root, const test_ca *ca, const std::string &user, const std::string &password)
{
    // A running child is ended first, since pid_ holds one process and a second start would lose
    // track of the earlier one.
    stop();
    tls_ = ca != nullptr;
    log_ = root + "/.requests.log";
    ft::write_file(log_, "");
    std::string creds;
    if (!user.empty() || !password.empty()) {
        creds = root + "/.credentials";
        ft::write_file(creds, user + ":" + password + "\n");
    }
    if (g_server_script.empty())
        return false;
    std::string script = root + "/.http_server.py";
    ft::write_file(script, g_server_script);
    std::vector<std::string> args = {"python3", script, "--root", root, "--log", log_};
    if (ca != nullptr) {
        args.insert(args.end(), {"--cert", ca->cert_pem, "--key", ca->key_pem});
    }
    if (!creds.empty())
        args.insert(args.end(), {"--credentials", creds});

    int fds[2];
    // O_CLOEXEC closes both pipe ends at exec, but the dup2 copy on descriptor 1 does not inherit
    // the flag, so the server keeps the pipe as its standard output only.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // The kernel kills the server when the thread that forked it ends, so an aborted test
        // leaves no server behind. The setting survives the exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(fds[1], 1);
        int err = open((root + "/.server.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0)
            dup2(err, 2);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // The working directory may lie below a /tmp that a private tmpfs now
        // hides, and some python3 launchers look for their settings there.
        if (chdir(root.c_str()) != 0)
            _exit(126);
        if (access("/usr/bin/python3", X_OK) == 0)
            execv("/usr/bin/python3", argv.data());
        execvp("python3", argv.data());
        // execv and execvp return only on failure. _exit ends the child without running the exit
        // handlers or flushing the stdio buffers it copied from the test process.
        _exit(127);
    }
    pid_ = pid;
    // While the parent held this write end, a child that died early would give no end of file, and
    // the read below would wait for its timeout.
    close(fds[1]);
    std::string line;
    struct pollfd p = {fds[0], POLLIN, 0};
    char c;
    // Stops at a newline, at end of file or after 15 seconds without a byte; the limit starts anew
    // for each byte.
    while (line.find('\n') == std::string::npos && poll(&p, 1, 15000) == 1 && read(fds[0], &c, 1) == 1)
        line.push_back(c);
    close(fds[0]);
    // A line "PORT 40123" sets port_ to 40123. An empty or different line means the server did not
    // come up, and stop() then kills and reaps the child.
    if (sscanf(line.c_str(), "PORT %d", &port_) != 1) {
        stop();
        return false;
    }
    return true;
}

void server::stop()
{
    // The guard matters because kill with pid -1 signals every process the caller may signal.
    // Resetting pid_ afterwards makes a repeated call, such as the destructor's, do nothing.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

std::string server::url(const std::string &rest) const
{
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/" + rest;
}

// Rereads the whole log on each call. A request is added only at its END line, so one still being
// written is left out.
std::vector<logged_request> server::requests() const
{
    std::vector<logged_request> out;
    std::istringstream in(ft::read_file(log_));
    std::string line;
    logged_request cur;
    while (std::getline(in, line)) {
        if (line.rfind("REQ ", 0) == 0) {
            cur = logged_request{};
            // For "REQ GET /a" the search from 4 finds the space at 7, giving "GET" and "/a";
            // further spaces stay in the path.
            size_t sp = line.find(' ', 4);
            cur.method = line.substr(4, sp - 4);
            cur.path = line.substr(sp + 1);
        } else if (line.rfind("H ", 0) == 0) {
            size_t colon = line.find(": ", 2);
            cur.headers.emplace_back(line.substr(2, colon - 2),
                                     colon == std::string::npos ? "" : line.substr(colon + 2));
        } else if (line.rfind("BODY ", 0) == 0) {
            cur.body_len = strtol(line.c_str() + 5, nullptr, 10);
        } else if (line == "END") {
            out.push_back(cur);
        }
    }
    return out;
}

static bool private_mounts()
{
    // The order counts: after unshare the mounts are a copy, and marking them private recursively
    // keeps later mounts from spreading back to the machine.
    return geteuid() == 0 && unshare(CLONE_NEWNS) == 0 && mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == 0;
}

static bool bind_lookup_files(const std::string &scratch_dir)
{
    std::string ns = scratch_dir + "/nsswitch.conf", rc = scratch_dir + "/resolv.conf";
    ft::write_file(ns, "hosts: files\n");
    ft::write_file(rc, "nameserver 127.0.0.1\n");
    // The bind mounts cover the two files inside this namespace only; the files on disk keep their
    // contents.
    return mount(ns.c_str(), "/etc/nsswitch.conf", "none", MS_BIND, nullptr) == 0 &&
           mount(rc.c_str(), "/etc/resolv.conf", "none", MS_BIND, nullptr) == 0;
}

bool isolate_name_lookup(const std::string &scratch_dir)
{
    // If the namespace cannot be made, && stops before the bind mounts, which would otherwise
    // change the machine's own view.
    return private_mounts() && bind_lookup_files(scratch_dir);
}

bool isolate_tmp_and_name_lookup()
{
    if (!private_mounts() || mount("tmpfs", "/tmp", "tmpfs", 0, "size=1g,mode=1777") != 0)
        return false;
    // A working directory below the machine's /tmp is hidden now.
    if (chdir("/tmp") != 0)
        return false;
    char scratch[] = "/tmp/ferry_lookup_XXXXXX";
    // mkdtemp fills in the X's in place, so it must succeed before scratch is used as a directory
    // name.
    return mkdtemp(scratch) != nullptr && bind_lookup_files(scratch);
}

int unused_port()
{
    return ft::free_loopback_port();
}

} // namespace ht
