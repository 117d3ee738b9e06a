// ferryfs throughput beside curl, on loopback, in a private mount namespace:
//   - FTP download and upload of FERRYFS_BENCH_MB MiB (default 256) through
//     ferry() and the mount, and with curl ftp:// from the same server;
//   - TFTP download of FERRYFS_BENCH_TFTP_MB MiB (default 32), the same way,
//     curl asking for the same block size;
//   - the same FTP download and upload from vsftpd (anonymous), where it is
//     installed: a server in C, beside pyftpdlib in Python;
//   - the same FTP download and upload from a server that moves at most
//     1 Gbit/s (FERRYFS_BENCH_LINK_MBIT), as over a real link: unthrottled,
//     loopback measures what each side costs the machine's processors
//     (server included), not what a network lets through;
//   - ferry_copy held to 2 MiB/s (its rate limit) on 20 MiB over FTP both
//     ways and a TFTP download: the rate reached against the limit;
//   - the daemon's peak resident memory over those copies, one after the
//     other, and then with 8 files open at once (4 FTP and 4 TFTP, half
//     read, half written).
// Each transfer runs FERRYFS_BENCH_RUNS times (default 3), ferryfs and curl
// taking turns so that a change in the machine's load hits both alike; each
// pair gives a ratio, and the medians count. Files, servers' trees and the
// daemon's spool are on a tmpfs, so that no disk's write-back decides; each
// copy is checked.
// FERRYFS_BENCH_ONLY=download or =upload runs only that FTP direction,
// against both servers, and stops there (for profiling the daemon, whose
// process id it prints).
// Needs root, /dev/fuse, pyftpdlib and in.tftpd; says so and exits 0 without.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_files.h"
#include "ferry.h"
#include "ferryfs_env.h"

namespace
{

using clock_type = std::chrono::steady_clock;

size_t env_size(const char *name, size_t fallback)
{
    const char *v = std::getenv(name);
    return v != nullptr && std::atol(v) > 0 ? static_cast<size_t>(std::atol(v)) : fallback;
}

int ferry_copy(const std::string &from, const std::string &to)
{
    std::string s = from, d = to;
    ferry_file_t src, dest;
    if (ferry_file_init(&src, s.data(), nullptr, FERRY_FLAG_SOURCE) != 0)
        return -1;
    int rc = ferry_file_init(&dest, d.data(), nullptr, FERRY_FLAG_DESTINATION);
    if (rc == 0) {
        rc = ferry(src, dest);
        ferry_file_free(&dest);
    }
    ferry_file_free(&src);
    return rc;
}

// A copy through ferry_copy held to limit bytes a second; its seconds, or -1
// when it failed.
double rated_copy(const std::string &from, const std::string &to, long long limit)
{
    std::string s = from, d = to;
    ferry_file_t src, dest;
    if (ferry_file_init(&src, s.data(), nullptr, FERRY_FLAG_SOURCE) != 0)
        return -1;
    if (ferry_file_init(&dest, d.data(), nullptr, FERRY_FLAG_DESTINATION) != 0) {
        ferry_file_free(&src);
        return -1;
    }
    ferry_copy_options_t o{};
    o.size = sizeof o;
    o.quiet = 1;
    o.limit_rate = limit;
    ferry_outcome_t out;
    const auto start = clock_type::now();
    const int kind = ferry_copy(src, dest, &o, &out);
    const double secs = std::chrono::duration<double>(clock_type::now() - start).count();
    ferry_file_free(&src);
    ferry_file_free(&dest);
    return kind == FERRY_OK ? secs : -1;
}

// Seconds that `step` (which returns 0 on success) takes; -1 on failure.
template <typename F> double timed(F step)
{
    const auto t0 = clock_type::now();
    if (step() != 0)
        return -1;
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The times of each side in `runs` pairs, ferryfs first in each, checked
// by `check` after each run; empty where a run failed.
struct pairs_t {
    std::vector<double> ours, theirs;
    bool failed() const { return ours.empty() || theirs.empty(); }
};

template <typename A, typename B, typename C> pairs_t timed_pairs(int runs, A ours, B theirs, C check)
{
    pairs_t p;
    for (int i = 0; i < runs; ++i) {
        const double a = timed(ours);
        const bool a_ok = a >= 0 && check(true);
        const double b = timed(theirs);
        const bool b_ok = b >= 0 && check(false);
        if (!a_ok || !b_ok)
            return {};
        p.ours.push_back(a);
        p.theirs.push_back(b);
    }
    return p;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool same_file(const std::string &a, const std::string &b)
{
    return std::system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

long peak_rss_kib(pid_t pid)
{
    FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

// Speeds as the medians of each side's times; the speed ratio as the
// median of the pairs' ratios, with its lowest and highest.
void report(const char *what, size_t bytes, const pairs_t &p)
{
    if (p.failed()) {
        std::printf("  %-16s FAILED\n", what);
        return;
    }
    const double mib = static_cast<double>(bytes) / (1 << 20);
    std::vector<double> ratios;
    for (size_t i = 0; i < p.ours.size(); ++i)
        ratios.push_back(p.theirs[i] / p.ours[i]);
    std::printf("  %-16s ferryfs+ferry %7.1f MiB/s   curl %7.1f MiB/s   speed ratio %.2f (%.2f-%.2f; aim >= 0.8)\n",
                what, mib / median(p.ours), mib / median(p.theirs), median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
}

// Forgets the process's peak resident size, so that the next reading
// tells the peak from now on.
void reset_peak_rss(pid_t pid)
{
    if (FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

} // namespace

int main()
{
    if (const std::string why = fsenv::env_t::missing(); !why.empty()) {
        std::printf("bench_ferryfs skipped: %s\n", why.c_str());
        return 0;
    }
    const size_t ftp_bytes = env_size("FERRYFS_BENCH_MB", 256) << 20;
    const size_t tftp_bytes = env_size("FERRYFS_BENCH_TFTP_MB", 32) << 20;
    const int runs = static_cast<int>(env_size("FERRYFS_BENCH_RUNS", 3));
    const char *only_env = std::getenv("FERRYFS_BENCH_ONLY");
    const std::string only = only_env != nullptr ? only_env : "";

    fsenv::env_t env;
    if (!env.enter_namespace()) {
        std::perror("private mount namespace");
        return 1;
    }
    char tmpl[] = "/tmp/ferryfs_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::perror("a directory for the benchmark's files");
        return 1;
    }
    const std::string dir = tmpl;
    // Mounted in this process's own namespace: gone with it.
    if (mount("ferryfs-bench", dir.c_str(), "tmpfs", 0, "size=4g") != 0) {
        std::perror("tmpfs for the benchmark's files");
        rmdir(dir.c_str());
        return 1;
    }
    const std::string spool = dir + "/spool";
    mkdir(spool.c_str(), 0700);
    const std::string froot = dir + "/ftp", troot = dir + "/tftp";
    mkdir(froot.c_str(), 0755);
    mkdir(troot.c_str(), 0777);
    const bool written = bench::write_pattern_file(froot + "/big", ftp_bytes, 1) &&
                         bench::write_pattern_file(troot + "/big", tftp_bytes, 2) &&
                         bench::write_pattern_file(dir + "/up", ftp_bytes, 3);
    const int ftp_port = written ? env.start_ftp("127.0.0.1", froot, {"--user", "bench", "b3nch", "elradfmw"}) : 0;
    const size_t link_mbit = env_size("FERRYFS_BENCH_LINK_MBIT", 1000);
    const int link_port =
        ftp_port ? env.start_ftp("127.0.0.1", froot,
                                 {"--user", "bench", "b3nch", "elradfmw", "--rate", std::to_string(link_mbit * 125000)})
                 : 0;
    const int tftp_port = link_port ? env.start_tftp(troot) : 0;
    if (tftp_port == 0 || !env.start_ferryfs("spool_dir=" + spool, dir + "/ferryfs.log")) {
        std::fprintf(stderr, "bench_ferryfs: could not set up the files, servers or mount\n");
        bool unmounted;
        env.stop_ferryfs(unmounted);
        umount2(dir.c_str(), MNT_DETACH);
        rmdir(dir.c_str());
        return 1;
    }
    const std::string ftp = "ftp://bench:b3nch@127.0.0.1:" + std::to_string(ftp_port) + "/";
    const std::string link = "ftp://bench:b3nch@127.0.0.1:" + std::to_string(link_port) + "/";
    const std::string tftp = "tftp://127.0.0.1:" + std::to_string(tftp_port) + "/";
    const std::string curl = "curl -sS --fail ";

    std::printf("ferryfs beside curl on loopback (FTP %zu MiB, TFTP %zu MiB, medians of %d pairs, taking turns)\n",
                ftp_bytes >> 20, tftp_bytes >> 20, runs);
    // Each output is removed after its check, so that the next run writes a
    // new file as the first did.
    auto got = [&](const std::string &out, const std::string &expected) {
        const bool same = same_file(out, expected);
        std::remove(out.c_str());
        return same;
    };
    bool failed = false;
    // A download and an upload of the FTP file from the server at `base`.
    auto ftp_both_ways = [&](const std::string &base) {
        if (only != "upload") {
            const pairs_t down = timed_pairs(
                runs, [&] { return ferry_copy(base + "big", dir + "/down"); },
                [&] { return std::system((curl + "-o " + dir + "/down '" + base + "big'").c_str()); },
                [&](bool) { return got(dir + "/down", froot + "/big"); });
            report("FTP download", ftp_bytes, down);
            failed = failed || down.failed();
        }
        if (only == "download")
            return;
        const pairs_t up = timed_pairs(
            runs, [&] { return ferry_copy(dir + "/up", base + "up"); },
            [&] { return std::system((curl + "-T " + dir + "/up '" + base + "up'").c_str()); },
            [&](bool) { return got(froot + "/up", dir + "/up"); });
        report("FTP upload", ftp_bytes, up);
        failed = failed || up.failed();
    };
    if (!only.empty())
        std::fprintf(stderr, "bench_ferryfs: daemon pid %d\n", static_cast<int>(env.ferryfs_pid()));
    ftp_both_ways(ftp);
    // vsftpd's anonymous users read what all may read and write where all
    // may write, below a top they may not write.
    chmod(dir.c_str(), 0755);
    chmod(froot.c_str(), 0777);
    chmod((froot + "/big").c_str(), 0644);
    if (const int vsftpd_port = env.start_vsftpd(dir, dir + "/vsftpd")) {
        std::printf("  vsftpd:\n");
        ftp_both_ways("ftp://127.0.0.1:" + std::to_string(vsftpd_port) + "/ftp/");
    } else {
        std::printf("  vsftpd: not installed, or it did not start\n");
    }
    if (!only.empty()) {
        bool unmounted;
        env.stop_ferryfs(unmounted);
        umount2(dir.c_str(), MNT_DETACH);
        rmdir(dir.c_str());
        return failed ? 1 : 0;
    }
    const pairs_t tdown = timed_pairs(
        runs, [&] { return ferry_copy(tftp + "big", dir + "/tdown"); },
        [&] { return std::system((curl + "--tftp-blksize 65464 -o " + dir + "/tdown '" + tftp + "big'").c_str()); },
        [&](bool) { return got(dir + "/tdown", troot + "/big"); });
    report("TFTP download", tftp_bytes, tdown);
    failed = failed || tdown.failed();
    {
        // --limit-rate 2 MiB/s on 20 MiB each: pacing of the reads and writes
        // on the mount.
        constexpr long long mib = 1 << 20, limit = 2 * mib, bytes = 20 * mib;
        bench::write_pattern_file(froot + "/rated", bytes, 4);
        bench::write_pattern_file(troot + "/rated", bytes, 4);
        bench::write_pattern_file(dir + "/rated-up", bytes, 5);
        std::printf("  --limit-rate 2 MiB/s, 20 MiB:\n");
        const struct {
            const char *what;
            std::string from, to;
        } rows[] = {{"FTP download", ftp + "rated", dir + "/rated-down"},
                    {"FTP upload", dir + "/rated-up", ftp + "rated-up"},
                    {"TFTP download", tftp + "rated", dir + "/rated-tdown"}};
        for (const auto &r : rows) {
            const double secs = rated_copy(r.from, r.to, limit);
            if (secs <= 0) {
                std::printf("    %-14s FAILED\n", r.what);
                continue;
            }
            const double rate = static_cast<double>(bytes) / secs;
            std::printf("    %-14s %6.2f s  %6.3f MiB/s  ratio to the limit %.3f\n", r.what, secs,
                        rate / static_cast<double>(mib), rate / static_cast<double>(limit));
        }
    }
    std::printf("  server limited to %zu Mbit/s each way:\n", link_mbit);
    ftp_both_ways(link);
    std::printf("  daemon peak resident memory, one copy at a time: %.1f MiB (aim < 64)\n",
                static_cast<double>(peak_rss_kib(env.ferryfs_pid())) / 1024);

    // 8 files open at once: 2 FTP and 2 TFTP downloads, 2 FTP and 2 TFTP
    // uploads, of the TFTP file's size each.
    const std::string mid = froot + "/mid";
    const bool mid_written = bench::write_pattern_file(mid, tftp_bytes, 2);
    reset_peak_rss(env.ferryfs_pid());
    std::atomic<int> bad{0};
    std::vector<std::thread> copies;
    for (int i = 0; i < 8; ++i) {
        copies.emplace_back([&, i] {
            const std::string n = std::to_string(i);
            const std::string &base = i % 2 ? tftp : ftp;
            int rc;
            if (i < 4)
                rc = ferry_copy(base + (i % 2 ? "big" : "mid"), dir + "/par" + n);
            else
                rc = ferry_copy(troot + "/big", base + "par" + n);
            if (rc != 0)
                ++bad;
        });
    }
    for (auto &t : copies)
        t.join();
    for (int i = 0; i < 8; ++i) {
        const std::string n = std::to_string(i);
        const bool ok = i < 4 ? got(dir + "/par" + n, i % 2 ? troot + "/big" : mid)
                              : got((i % 2 ? troot : froot) + "/par" + n, troot + "/big");
        if (!ok)
            ++bad;
    }
    if (bad != 0 || !mid_written)
        std::printf("  8 files open at once: %d copies FAILED\n", bad.load());
    else
        std::printf("  daemon peak resident memory, 8 files open at once: %.1f MiB\n",
                    static_cast<double>(peak_rss_kib(env.ferryfs_pid())) / 1024);
    failed = failed || bad != 0 || !mid_written;

    bool unmounted;
    env.stop_ferryfs(unmounted);
    umount2(dir.c_str(), MNT_DETACH);
    rmdir(dir.c_str());
    return failed ? 1 : 0;
}
