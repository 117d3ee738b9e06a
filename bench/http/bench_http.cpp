// HTTP downloads with ferry() through the HTTP client, side by side with the
// curl program against the same local server, in the same run:
//   - one large file (throughput, ratio ferry/curl),
//   - many copies of a small file (time per copy, ratio ferry/curl; curl is
//     run once per copy, as a copy command would be, and also once for all
//     the URLs together for reference).
//
//   bench_http [large size in MiB, default 256] [rounds, default 3] [small copies, default 50]
//
// The best time of each contender over the rounds is reported. The copies are
// written below /dev/shm when it exists.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../common/bench_files.h"
#include "ferry.h"
#include "http_env.h"
#include "test_support.h"

extern char **environ;

namespace
{

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "bench_http: %s\n", what.c_str());
    std::exit(1);
}


off_t size_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// ferry prints its progress marks and result line; they are kept off the
// benchmark's own output.
struct quiet {
    int out = dup(1), err = dup(2);
    quiet()
    {
        fflush(stdout);
        fflush(stderr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
    ~quiet()
    {
        fflush(stdout);
        fflush(stderr);
        dup2(out, 1);
        dup2(err, 2);
        close(out);
        close(err);
    }
};

struct shm_dir {
    std::string path_;
    shm_dir()
    {
        char name[] = "/dev/shm/ferry_bench_XXXXXX";
        char fallback[] = "/tmp/ferry_bench_XXXXXX";
        const char *made = mkdtemp(name);
        if (made == nullptr)
            made = mkdtemp(fallback);
        if (made == nullptr)
            die("cannot make an output directory");
        path_ = made;
    }
    ~shm_dir() { ft::run_shell("rm -rf '" + path_ + "'"); }
    std::string operator/(const std::string &n) const { return path_ + "/" + n; }
};

int ferry_copy(const std::string &url, const std::string &dest)
{
    std::string s = url, d = dest;
    ferry_file_t a, b;
    if (ferry_file_init(&a, s.data(), nullptr, 0) != 0 || ferry_file_init(&b, d.data(), nullptr, 0) != 0)
        die("ferry_file_init");
    int rc = ferry(a, b);
    ferry_file_free(&a);
    ferry_file_free(&b);
    return rc;
}

int run_curl(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    std::vector<std::string> all = {"curl", "-s", "-S", "--fail"};
    all.insert(all.end(), args.begin(), args.end());
    for (auto &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        die("cannot run curl");
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

int main(int argc, char **argv)
{
    size_t big_mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 256;
    int rounds = argc > 2 ? atoi(argv[2]) : 3;
    int small_n = argc > 3 ? atoi(argv[3]) : 50;
    const size_t big_bytes = big_mib << 20;

    // The copies land in memory (tmpfs) when the machine has one, so that the
    // disk's write-back does not decide the figures.
    ft::TempDir root;
    shm_dir out;
    if (!bench::write_pattern_file(root / "big.bin", big_bytes, 2024) ||
        !bench::write_pattern_file(root / "small.bin", 1024, 2024))
        die("cannot write the served files");
    ht::server srv;
    if (!srv.start(root.path()))
        die("cannot start the test server (python3)");
    const std::string big_url = srv.url("files/big.bin"), small_url = srv.url("files/small.bin");

    // The process's first transfer also loads the HTTP engine (libcurl); the
    // second shows what a transfer costs without it.
    double first_ms, second_ms;
    {
        quiet q;
        auto t0 = clock_type::now();
        if (ferry_copy(small_url, out / "first") != 0)
            die("first ferry download failed");
        first_ms = seconds_since(t0) * 1e3;
        t0 = clock_type::now();
        if (ferry_copy(small_url, out / "second") != 0)
            die("second ferry download failed");
        second_ms = seconds_since(t0) * 1e3;
    }

    double ferry_big = 1e9, curl_big = 1e9, ferry_small = 1e9, curl_small = 1e9, curl_small_one = 1e9;
    for (int r = 0; r < rounds; ++r) {
        {
            unlink((out / "f.bin").c_str());
            auto t0 = clock_type::now();
            int rc;
            {
                quiet q;
                rc = ferry_copy(big_url, out / "f.bin");
            }
            double t = seconds_since(t0);
            if (rc != 0 || size_of(out / "f.bin") != static_cast<off_t>(big_bytes))
                die("ferry download of the large file failed");
            ferry_big = std::min(ferry_big, t);
            unlink((out / "f.bin").c_str());
        }
        {
            unlink((out / "c.bin").c_str());
            auto t0 = clock_type::now();
            int rc = run_curl({"-o", out / "c.bin", big_url});
            double t = seconds_since(t0);
            if (rc != 0 || size_of(out / "c.bin") != static_cast<off_t>(big_bytes))
                die("curl download of the large file failed");
            curl_big = std::min(curl_big, t);
            unlink((out / "c.bin").c_str());
        }
        {
            auto t0 = clock_type::now();
            {
                quiet q;
                for (int i = 0; i < small_n; ++i)
                    if (ferry_copy(small_url, out / ("fs" + std::to_string(i))) != 0)
                        die("ferry download of the small file failed");
            }
            ferry_small = std::min(ferry_small, seconds_since(t0) / small_n);
        }
        {
            auto t0 = clock_type::now();
            for (int i = 0; i < small_n; ++i)
                if (run_curl({"-o", out / ("cs" + std::to_string(i)), small_url}) != 0)
                    die("curl download of the small file failed");
            curl_small = std::min(curl_small, seconds_since(t0) / small_n);
        }
        {
            std::vector<std::string> args;
            for (int i = 0; i < small_n; ++i)
                args.insert(args.end(), {"-o", out / ("co" + std::to_string(i)), small_url});
            auto t0 = clock_type::now();
            if (run_curl(args) != 0)
                die("curl download of the small files failed");
            curl_small_one = std::min(curl_small_one, seconds_since(t0) / small_n);
        }
    }
    srv.stop();

    const double mib = static_cast<double>(big_bytes) / (1 << 20);
    std::printf("First HTTP transfer of the process (loads libcurl): %.2f ms; the second: %.2f ms\n", first_ms,
                second_ms);
    std::printf("HTTP download, %zu MiB, best of %d rounds, same local server:\n", big_mib, rounds);
    std::printf("  ferry  %8.1f MiB/s  (%.3f s)\n", mib / ferry_big, ferry_big);
    std::printf("  curl   %8.1f MiB/s  (%.3f s)\n", mib / curl_big, curl_big);
    std::printf("  throughput ratio ferry/curl: %.2f (aim >= 0.9)\n", curl_big / ferry_big);
    std::printf("%d downloads of a 1 KiB file, time per copy:\n", small_n);
    std::printf("  ferry                        %7.2f ms\n", ferry_small * 1e3);
    std::printf("  curl, one process per copy   %7.2f ms\n", curl_small * 1e3);
    std::printf("  curl, one process for all    %7.2f ms\n", curl_small_one * 1e3);
    std::printf("  time ratio ferry/curl (per copy): %.2f (aim <= 2)\n", ferry_small / curl_small);
    std::printf("  time ratio ferry/curl (one process for all): %.2f\n", ferry_small / curl_small_one);
    return 0;
}
