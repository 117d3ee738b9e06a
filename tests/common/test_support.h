// Helpers shared by the tests: capturing a standard stream, temporary
// directories, descriptor counts and small file utilities.
#pragma once

#include <string>
#include <vector>

namespace ft {

// Redirects a descriptor (1 or 2) into a temporary file until stop().
class FdCapture {
public:
    explicit FdCapture(int fd);
    ~FdCapture();
    FdCapture(const FdCapture &) = delete;
    FdCapture &operator=(const FdCapture &) = delete;
    // Restores the descriptor and returns everything written meanwhile.
    std::string stop();

private:
    int fd_;
    int saved_ = -1;
    int file_ = -1;
};

// A fresh directory below /tmp, removed with its contents at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

int count_open_fds();
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);
bool file_exists(const std::string &path);
// Deterministic pseudo-random bytes.
std::string pattern_bytes(size_t n, unsigned seed = 1);
// Splits text into lines (without their line feeds).
std::vector<std::string> lines_of(const std::string &text);
// Runs a shell command, returns its exit status (or -1).
int run_shell(const std::string &cmd);
// The path of a built program or library, below the build directory.
std::string build_path(const std::string &rel);
// A TCP (or UDP) port on 127.0.0.1 where nothing listens (bound, then
// released); 0 when none could be had.
int free_loopback_port(bool tcp = true);

} // namespace ft
