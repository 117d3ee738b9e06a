// ferryfs throughput beside curl, on loopback, in a private mount namespace:
//   - FTP download and upload of FERRYFS_BENCH_MB MiB (default 256) through
//     ferry() and the mount, and with curl ftp:// from the same server;
//   - TFTP download of FERRYFS_BENCH_TFTP_MB MiB (default 32), the same way,
//     curl asking for the same block size;
//   - the same FTP download and upload from a server that moves at most
//     1 Gbit/s (FERRYFS_BENCH_LINK_MBIT), as over a real link: unthrottled,
//     loopback measures what each side costs the machine's processors
//     (server included), not what a network lets through;
//   - the daemon's peak resident memory over the whole run.
// Each transfer runs FERRYFS_BENCH_RUNS times (default 3), ferryfs and curl
// taking turns so that a change in the machine's load hits both alike; the
// best of each counts. Files, servers' trees and the daemon's spool are on a
// tmpfs, so that no disk's write-back decides; each copy is checked.
// Needs root, /dev/fuse, pyftpdlib and in.tftpd; says so and exits 0 without.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Seconds that `step` (which returns 0 on success) takes; -1 on failure.
template <typename F> double timed(F step)
{
    const auto t0 = clock_type::now();
    if (step() != 0)
        return -1;
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Best times of `runs` turns of `ours` and `theirs`, each checked by
// `check` after its run; -1 where one failed.
template <typename A, typename B, typename C>
void best_of(int runs, A ours, B theirs, C check, double &ours_best, double &theirs_best)
{
    ours_best = theirs_best = 0;
    for (int i = 0; i < runs; ++i) {
        const double a = ours_best < 0 ? -1 : timed(ours);
        if (a < 0 || !check(true))
            ours_best = -1;
        else if (ours_best == 0 || a < ours_best)
            ours_best = a;
        const double b = theirs_best < 0 ? -1 : timed(theirs);
        if (b < 0 || !check(false))
            theirs_best = -1;
        else if (theirs_best == 0 || b < theirs_best)
            theirs_best = b;
    }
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

void report(const char *what, size_t bytes, double ours, double curl)
{
    const double mib = static_cast<double>(bytes) / (1 << 20);
    if (ours < 0 || curl < 0) {
        std::printf("  %-16s FAILED (ferryfs %s, curl %s)\n", what, ours < 0 ? "failed" : "ok",
                    curl < 0 ? "failed" : "ok");
        return;
    }
    std::printf("  %-16s ferryfs+ferry %7.1f MiB/s   curl %7.1f MiB/s   speed ratio %.2f (aim >= 0.8)\n", what,
                mib / ours, mib / curl, curl / ours);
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

    std::printf("ferryfs beside curl on loopback (FTP %zu MiB, TFTP %zu MiB, best of %d, taking turns)\n",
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
        double ours, theirs;
        best_of(
            runs, [&] { return ferry_copy(base + "big", dir + "/down"); },
            [&] { return std::system((curl + "-o " + dir + "/down '" + base + "big'").c_str()); },
            [&](bool) { return got(dir + "/down", froot + "/big"); }, ours, theirs);
        report("FTP download", ftp_bytes, ours, theirs);
        failed = failed || ours < 0 || theirs < 0;
        best_of(
            runs, [&] { return ferry_copy(dir + "/up", base + "up"); },
            [&] { return std::system((curl + "-T " + dir + "/up '" + base + "up'").c_str()); },
            [&](bool) { return got(froot + "/up", dir + "/up"); }, ours, theirs);
        report("FTP upload", ftp_bytes, ours, theirs);
        failed = failed || ours < 0 || theirs < 0;
    };
    ftp_both_ways(ftp);
    double tftp_down, tftp_down_curl;
    best_of(
        runs, [&] { return ferry_copy(tftp + "big", dir + "/tdown"); },
        [&] { return std::system((curl + "--tftp-blksize 65464 -o " + dir + "/tdown '" + tftp + "big'").c_str()); },
        [&](bool) { return got(dir + "/tdown", troot + "/big"); }, tftp_down, tftp_down_curl);
    report("TFTP download", tftp_bytes, tftp_down, tftp_down_curl);
    failed = failed || tftp_down < 0 || tftp_down_curl < 0;
    std::printf("  server limited to %zu Mbit/s each way:\n", link_mbit);
    ftp_both_ways(link);
    std::printf("  daemon peak resident memory: %.1f MiB (aim < 64)\n",
                static_cast<double>(peak_rss_kib(env.ferryfs_pid())) / 1024);

    bool unmounted;
    env.stop_ferryfs(unmounted);
    umount2(dir.c_str(), MNT_DETACH);
    rmdir(dir.c_str());
    return failed ? 1 : 0;
}
