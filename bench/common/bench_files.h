// Input files for the benchmarks: pseudo-random bytes written in 1 MiB chunks.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace bench {

// Writes bytes pseudo-random bytes (from seed) to path; false when the file
// cannot be created or written (errno tells why).
inline bool write_pattern_file(const std::string &path, size_t bytes, unsigned seed)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::vector<char> chunk(1 << 20);
    unsigned x = seed;
    for (char &c : chunk) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    for (size_t done = 0; done < bytes;) {
        size_t n = std::min(chunk.size(), bytes - done);
        ssize_t w = write(fd, chunk.data(), n);
        if (w <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(w);
    }
    return close(fd) == 0;
}

} // namespace bench
