// The tests' own HTTP(S) server (a Python script on loopback, on a free port)
// and a certificate authority made at test time.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ht
{

// A test CA and a server certificate for 127.0.0.1 and localhost (or the
// names san gives, in openssl's subjectAltName form), made with the openssl
// program in dir.
struct test_ca {
    std::string dir, ca_pem, cert_pem, key_pem;
    bool make(const std::string &in_dir, const std::string &san = "IP:127.0.0.1,DNS:localhost");
};

struct logged_request {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    long body_len = -1;
    // The value of a header (case-insensitive name), or "" when absent.
    std::string header(const std::string &name) const;
    bool has_header(const std::string &name) const;
};

class server
{
  public:
    server() = default;
    ~server() { stop(); }
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    // Serves root (files below root/...; uploads land in root/uploads).
    // ca: TLS with its server certificate, or plain HTTP when null.
    // user/password: the credentials of the /auth/ routes (kept in a file,
    // never on a command line).
    bool start(const std::string &root, const test_ca *ca = nullptr, const std::string &user = "",
               const std::string &password = "");
    void stop();
    int port() const { return port_; }
    // scheme://127.0.0.1:port/rest
    std::string url(const std::string &rest) const;
    std::string host_port() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<logged_request> requests() const;

  private:
    int pid_ = -1;
    int port_ = 0;
    bool tls_ = false;
    std::string log_;
};

// Moves the process into a private mount namespace in which host names are
// looked up in /etc/hosts only and any DNS query would go to 127.0.0.1, so a
// test of an unknown host sends nothing off the machine. Needs root and a
// process without threads; returns false (the test then skips) otherwise.
bool isolate_name_lookup(const std::string &scratch_dir);

// The same, and a fresh, empty /tmp of the namespace's own (a tmpfs), so that
// the fixed upload answer file of one test is seen by no other process.
bool isolate_tmp_and_name_lookup();

// A TCP port on 127.0.0.1 where nothing listens (bound, then released).
int unused_port();

} // namespace ht
