// ferry_copy over links that misbehave, measured in one run:
//   - a download from a server that cuts the connection after every 10 MiB,
//     with retries (each continues with Range), against one clean transfer of
//     the same file: total time and the bytes the server sent, and ratios;
//   - --limit-rate 2 MiB/s on a 20 MiB copy per route that needs no more
//     than this machine (local file, HTTP download, HTTP upload): the
//     throughput reached and its ratio to the limit.
//
//   bench_flaky [file MiB, default 64] [cut every MiB, default 10] [rate-limited MiB, default 20]
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "../common/bench_files.h"
#include "ferry.h"

namespace
{

using clock_type = std::chrono::steady_clock;
constexpr long long MiB = 1024 * 1024;

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "bench_flaky: %s\n", what.c_str());
    std::exit(1);
}

std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The hostile server on a free loopback port, for the time of a scope.
struct server {
    pid_t pid = -1;
    int port = 0;
    std::string log;
    server(const std::string &dir, const std::string &args)
    {
        log = dir + "/server.log";
        unlink(log.c_str());
        const std::string port_file = dir + "/port";
        unlink(port_file.c_str());
        const std::string cmd = "python3 '" FLAKY_SERVER "' '" + dir + "' " + args + " --log '" + log + "' > '" +
                                port_file + "' 2>/dev/null & echo $!";
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr || std::fscanf(p, "%d", &pid) != 1)
            die("cannot start the server");
        pclose(p);
        for (int i = 0; i < 200 && port == 0; ++i) {
            usleep(50000);
            port = std::atoi(read_all(port_file).c_str());
        }
        if (port == 0)
            die("the server did not start");
    }
    ~server() { kill(pid, SIGTERM); }
    std::string url(const std::string &rest) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + rest; }
    // The body bytes the server has sent.
    long long sent() const
    {
        long long total = 0, n = 0;
        std::istringstream in(read_all(log));
        for (std::string line; std::getline(in, line);)
            if (std::sscanf(line.c_str(), "sent %lld", &n) == 1)
                total += n;
        return total;
    }
};

struct run {
    int kind;
    int attempts;
    double seconds;
};

run copy(const std::string &from, const std::string &to, int retries, long long rate)
{
    ferry_file_t src, dest;
    ferry_file_zero_init(&src);
    ferry_file_zero_init(&dest);
    std::string a = from, b = to;
    if (ferry_file_init(&src, a.data(), nullptr, 0) != 0 || ferry_file_init(&dest, b.data(), nullptr, 0) != 0)
        die("bad endpoint " + from + " or " + to);
    ferry_copy_options_t o;
    std::memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.quiet = 1;
    o.retries = retries;
    o.limit_rate = rate;
    ferry_outcome_t out;
    const auto t0 = clock_type::now();
    const int kind = ferry_copy(src, dest, &o, &out);
    const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    ferry_file_free(&src);
    ferry_file_free(&dest);
    if (kind != FERRY_OK)
        die("copy " + from + " -> " + to + " failed: " + out.message);
    return {kind, out.attempts, s};
}

} // namespace

int main(int argc, char **argv)
{
    const long long file_mib = argc > 1 ? std::atoll(argv[1]) : 64;
    const long long cut_mib = argc > 2 ? std::atoll(argv[2]) : 10;
    const long long rated_mib = argc > 3 ? std::atoll(argv[3]) : 20;
    char tmpl[] = "/tmp/bench_flaky.XXXXXX";
    const char *dir_c = mkdtemp(tmpl);
    if (dir_c == nullptr)
        die("mkdtemp");
    const std::string dir = dir_c;
    const std::string www = dir + "/www", out = dir + "/out";
    mkdir(www.c_str(), 0700);
    mkdir(out.c_str(), 0700);
    if (!bench::write_pattern_file(www + "/f.bin", static_cast<size_t>(file_mib * MiB), 1) ||
        !bench::write_pattern_file(www + "/r.bin", static_cast<size_t>(rated_mib * MiB), 2))
        die("cannot write the input files");
    const long long size = file_mib * MiB;

    std::printf("download of %lld MiB, connection cut every %lld MiB, --retry 10\n", file_mib, cut_mib);
    double clean_s = 0, flaky_s = 0;
    long long clean_b = 0, flaky_b = 0;
    int attempts = 0;
    {
        server s(www, "");
        clean_s = copy(s.url("f.bin"), out + "/clean.bin", 0, 0).seconds;
        clean_b = s.sent();
    }
    {
        server s(www, "--cut-every " + std::to_string(cut_mib * MiB));
        run r = copy(s.url("f.bin"), out + "/flaky.bin", 10, 0);
        flaky_s = r.seconds;
        attempts = r.attempts;
        flaky_b = s.sent();
    }
    if (read_all(out + "/flaky.bin") != read_all(www + "/f.bin"))
        die("the flaky copy is not byte-exact");
    std::printf("  clean:  %7.2f s  %11lld bytes sent\n", clean_s, clean_b);
    std::printf("  flaky:  %7.2f s  %11lld bytes sent  %d attempts\n", flaky_s, flaky_b, attempts);
    std::printf("  ratio flaky/clean: time %.2f  bytes %.3f (file %lld bytes)\n", flaky_s / clean_s,
                static_cast<double>(flaky_b) / static_cast<double>(clean_b), size);
    std::printf("  (the waits between attempts, about 1 s each, are part of the flaky time)\n\n");

    const long long rate = 2 * MiB;
    const double want = static_cast<double>(rate);
    std::printf("--limit-rate 2 MiB/s, %lld MiB per route\n", rated_mib);
    auto report = [&](const char *route, double s) {
        const double got = static_cast<double>(rated_mib * MiB) / s;
        std::printf("  %-14s %7.2f s  %6.3f MiB/s  ratio to the limit %.3f\n", route, s, got / MiB, got / want);
    };
    report("local", copy(www + "/r.bin", out + "/r-local.bin", 0, rate).seconds);
    {
        server s(www, "");
        report("HTTP download", copy(s.url("r.bin"), out + "/r-http.bin", 0, rate).seconds);
        report("HTTP upload", copy(www + "/r.bin", s.url("r-up.bin"), 0, rate).seconds);
    }
    std::printf("  (scp, FTP and TFTP need their servers and the mount: see the tests' harnesses)\n");
    std::string rm = "rm -rf '" + dir + "'";
    if (std::system(rm.c_str()) != 0)
        return 1;
    return 0;
}
