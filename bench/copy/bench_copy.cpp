// Throughput of a local-to-local copy with ferry(), side by side with cp and
// with a bare loop of 8196-byte read/write calls on the same file, in the same
// run. The file lives under /tmp (page cache) and is removed at the end.
//
//   bench_copy [size in MiB, default 1024] [rounds, default 3]
//
// Each round runs the three copies in turn into a fresh destination; the best
// time of each is reported, with the ratios ferry/loop and ferry/cp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../common/bench_files.h"
#include "ferry.h"

namespace
{

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "bench_copy: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}


double time_ferry(const std::string &src, const std::string &dest)
{
    std::string s = src, d = dest;
    ferry_file_t a, b;
    if (ferry_file_init(&a, s.data(), nullptr, 0) != 0 || ferry_file_init(&b, d.data(), nullptr, 0) != 0)
        die("ferry_file_init");
    auto t0 = clock_type::now();
    int rc = ferry(a, b);
    double t = seconds_since(t0);
    ferry_file_free(&a);
    ferry_file_free(&b);
    if (rc != 0) {
        errno = rc;
        die("ferry");
    }
    return t;
}

double time_loop(const std::string &src, const std::string &dest)
{
    auto t0 = clock_type::now();
    int in = open(src.c_str(), O_RDONLY);
    int out = open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || out < 0)
        die("open");
    char buf[8196];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0)
            die("read");
        if (n == 0)
            break;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
            if (w <= 0)
                die("write");
            off += w;
        }
    }
    close(in);
    close(out);
    return seconds_since(t0);
}

double time_cp(const std::string &src, const std::string &dest)
{
    std::string cmd = "cp '" + src + "' '" + dest + "'";
    auto t0 = clock_type::now();
    if (std::system(cmd.c_str()) != 0)
        die("cp");
    return seconds_since(t0);
}

bool same_size(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_size == sb.st_size;
}

} // namespace

int main(int argc, char **argv)
{
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const size_t bytes = mib << 20;

    char dir_template[] = "/tmp/bench_copy_XXXXXX";
    if (mkdtemp(dir_template) == nullptr)
        die("mkdtemp");
    const std::string dir = dir_template;
    const std::string src = dir + "/src", dest = dir + "/dest";
    if (!bench::write_pattern_file(src, bytes, 12345))
        die("create " + src);

    struct contender {
        const char *name;
        double (*run)(const std::string &, const std::string &);
        double best;
    } contenders[] = {{"ferry", time_ferry, 1e30}, {"bare loop", time_loop, 1e30}, {"cp", time_cp, 1e30}};

    // One unmeasured copy warms the page cache for the source.
    unlink(dest.c_str());
    time_loop(src, dest);
    for (int r = 0; r < rounds; ++r) {
        for (contender &c : contenders) {
            unlink(dest.c_str());
            double t = c.run(src, dest);
            if (!same_size(src, dest)) {
                std::fprintf(stderr, "bench_copy: %s made a copy of another size\n", c.name);
                return 1;
            }
            c.best = std::min(c.best, t);
        }
    }
    unlink(dest.c_str());
    unlink(src.c_str());
    rmdir(dir.c_str());

    std::printf("local copy of %zu MiB under /tmp, best of %d rounds\n", mib, rounds);
    for (const contender &c : contenders)
        std::printf("  %-10s %8.3f s  %9.1f MiB/s\n", c.name, c.best, static_cast<double>(mib) / c.best);
    const double ferry_t = contenders[0].best, loop_t = contenders[1].best, cp_t = contenders[2].best;
    std::printf("  throughput ratio ferry/bare loop: %.3f\n", loop_t / ferry_t);
    std::printf("  throughput ratio ferry/cp:        %.3f\n", cp_t / ferry_t);
    return 0;
}
