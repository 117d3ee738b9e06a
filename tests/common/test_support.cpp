// Helpers shared by the tests.
#include "test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ft {

// Wraps POSIX calls for tests: stream capture, scratch directories, descriptor counts, small
// files, shell commands and ports. A capture keeps a duplicate of the descriptor, points the
// descriptor at a temporary file, and on stop() puts the duplicate back before reading the file.
// TempDir removes its tree through run_shell when it is destroyed.
FdCapture::FdCapture(int fd) : fd_(fd)
{
    // Text buffered before the capture must go to the old target, or it would turn up in the
    // captured text.
    std::fflush(stdout);
    std::fflush(stderr);
    char name[] = "/tmp/ferry_capture_XXXXXX";
    file_ = mkstemp(name);
    if (file_ < 0)
        throw std::runtime_error("mkstemp failed");
    // The file stays usable through file_ and vanishes when that descriptor is closed.
    unlink(name);
    saved_ = dup(fd_);
    dup2(file_, fd_);
}

FdCapture::~FdCapture()
{
    if (saved_ >= 0)
        stop();
    if (file_ >= 0)
        close(file_);
}

std::string FdCapture::stop()
{
    // saved_ doubles as the "still redirected" flag, so a second stop() returns an empty string.
    if (saved_ < 0)
        return {};
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    std::string out;
    // The redirected descriptor shared this file offset, which now stands at the end; without the
    // rewind nothing would be read.
    lseek(file_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(file_, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

TempDir::TempDir()
{
    char name[] = "/tmp/ferry_test_XXXXXX";
    if (mkdtemp(name) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = name;
}

TempDir::~TempDir()
{
    run_shell("rm -rf '" + path_ + "'");
}

int count_open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    // With 0, 1 and 2 open the listing shows four entries, and 3 is returned.
    return n - 1; // the directory's own descriptor
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool file_exists(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a dangling link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::string pattern_bytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // The lowest bit of x merely alternates, so the byte is taken from bits 16 to 23.
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // "a\n\nb" gives "a", "" and "b"; a final line feed adds no empty line.
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

int run_shell(const std::string &cmd)
{
    int st = std::system(cmd.c_str());
    if (st == -1 || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

std::string build_path(const std::string &rel)
{
    return std::string(FERRY_BUILD_DIR) + "/" + rel;
}

int free_loopback_port(bool tcp)
{
    const int s = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (s < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

} // namespace ft
