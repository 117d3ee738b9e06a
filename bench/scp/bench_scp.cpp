// Copies a 256 MiB file over loopback with `ferry` and with the scp program
// run directly with the same options, both ways, and prints the ratios. The
// password rows add the command runner's terminal dialogue (scp itself is
// always run with the key, since it has no way to be given a password). Then
// a 20 MiB download held to 2 MiB/s by ferry_copy's rate limit (scp -l).
// Runs as root: sshd and its test account live in a private mount namespace
// (see tests/scp/sshd_env.h).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../common/bench_files.h"
#include "ferry.h"
#include "sshd_env.h"

extern char **environ;

namespace
{

using sshd_harness::sshd_env;

constexpr size_t FILE_BYTES = size_t(256) << 20;

sshd_env env;
struct result {
    std::string label;
    double scp_s, ferry_s, ratio;
};
std::vector<result> results;

int ferry_copy(const std::string &from, const std::string &to)
{
    std::string s = from, d = to;
    ferry_file_t src, dest;
    int rc = ferry_file_init(&src, s.data(), nullptr, 0);
    if (rc != 0)
        return rc;
    rc = ferry_file_init(&dest, d.data(), nullptr, 0);
    if (rc == 0) {
        rc = ferry(src, dest);
        ferry_file_free(&dest);
    }
    ferry_file_free(&src);
    return rc;
}

// scp itself, with the options ferry gives it.
int scp_direct(const std::string &from, const std::string &to)
{
    std::string user = "User=";
    user.append(sshd_harness::TEST_USER);
    std::vector<std::string> args = {"/usr/bin/scp",
                                     "-o",
                                     "StrictHostKeyChecking=accept-new",
                                     "-o",
                                     "LogLevel=QUIET",
                                     "-P",
                                     std::to_string(env.port),
                                     "-o",
                                     user,
                                     "--",
                                     from,
                                     to};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

off_t size_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string remote_op(const std::string &name)
{
    return "127.0.0.1:" + name;
}

enum class way { up, down };

// A download of 20 MiB with ferry_copy held to 2 MiB/s (scp's -l): the
// throughput reached against the limit.
void rate_limited_download()
{
    constexpr long long mib = 1 << 20;
    const std::string remote = env.user_home + "/rated.bin";
    if (!bench::write_pattern_file(remote, 20 * mib, 9)) {
        std::printf("rate-limited download skipped: cannot write its file\n");
        return;
    }
    chown(remote.c_str(), env.uid, env.uid);
    env.use_client_key(true);
    std::string s = env.url("rated.bin", false), d = env.path("rated.bin");
    ferry_file_t src, dest;
    if (ferry_file_init(&src, s.data(), nullptr, 0) != 0 || ferry_file_init(&dest, d.data(), nullptr, 0) != 0)
        return;
    ferry_copy_options_t o;
    std::memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.quiet = 1;
    o.limit_rate = 2 * mib;
    ferry_outcome_t out;
    const auto start = std::chrono::steady_clock::now();
    const int kind = ferry_copy(src, dest, &o, &out);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ferry_file_free(&src);
    ferry_file_free(&dest);
    const double rate = static_cast<double>(20 * mib) / secs;
    if (kind != FERRY_OK)
        std::printf("rate-limited download failed: %s\n", out.message);
    else
        std::printf("--limit-rate 2 MiB/s, 20 MiB scp download: %.2f s  %.3f MiB/s  ratio to the limit %.3f\n", secs,
                    rate / static_cast<double>(mib), rate / static_cast<double>(2 * mib));
    unlink(remote.c_str());
    unlink(d.c_str());
}

// One copy; its time in seconds, or a negative value when it failed.
double timed_copy(way w, bool use_ferry, bool password, const std::string &remote, const std::string &local)
{
    env.use_client_key(!password);
    auto start = std::chrono::steady_clock::now();
    int rc;
    if (!use_ferry)
        rc = w == way::up ? scp_direct(local, remote_op(remote)) : scp_direct(remote_op(remote), local);
    else
        rc = w == way::up ? ferry_copy(local, env.url(remote, password)) : ferry_copy(env.url(remote, password), local);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string landed = w == way::up ? env.user_home + "/" + remote : local;
    if (rc != 0 || size_of(landed) != (off_t)FILE_BYTES)
        return -1;
    unlink(landed.c_str());
    return s;
}

// Each iteration copies the file once with scp and once with ferry, in
// alternating order, so that both meet the same load on the machine. The
// iteration time is ferry's; the counters hold both and their ratio.
void pair_bench(benchmark::State &state, way w, bool password, const char *label)
{
    std::vector<double> ratios;
    double ferry_total = 0, scp_total = 0;
    int n = 0;
    for (auto _ : state) {
        double t_scp, t_ferry;
        std::string local = env.path(w == way::up ? "source.bin" : "fetched.bin");
        std::string remote = w == way::up ? "uploaded.bin" : "remote_source.bin";
        if (n % 2 == 0) {
            t_scp = timed_copy(w, false, false, remote, local);
            t_ferry = timed_copy(w, true, password, remote, local);
        } else {
            t_ferry = timed_copy(w, true, password, remote, local);
            t_scp = timed_copy(w, false, false, remote, local);
        }
        if (t_scp < 0 || t_ferry < 0) {
            state.SkipWithError("copy failed");
            break;
        }
        state.SetIterationTime(t_ferry);
        ratios.push_back(t_ferry / t_scp);
        ferry_total += t_ferry;
        scp_total += t_scp;
        ++n;
    }
    if (n == 0)
        return;
    std::sort(ratios.begin(), ratios.end());
    double median = ratios[ratios.size() / 2];
    state.SetBytesProcessed(int64_t(n) * int64_t(FILE_BYTES));
    state.counters["scp_s"] = scp_total / n;
    state.counters["ferry_s"] = ferry_total / n;
    state.counters["ratio"] = median;
    results.push_back({label, scp_total / n, ferry_total / n, median});
}

void register_all()
{
    struct row {
        const char *label;
        way w;
        bool password;
    } rows[] = {
        {"upload_key", way::up, false},
        {"download_key", way::down, false},
        {"upload_password", way::up, true},
        {"download_password", way::down, true},
    };
    // Pairs per row: the machine's load varies from copy to copy, and the
    // median of the pairs' ratios is what says how close ferry is to scp.
    const char *pairs_env = getenv("BENCH_SCP_PAIRS");
    long pairs = pairs_env != nullptr ? strtol(pairs_env, nullptr, 10) : 5;
    for (const row &r : rows)
        benchmark::RegisterBenchmark(r.label, pair_bench, r.w, r.password, r.label)
            ->Iterations(pairs > 0 && pairs < 1000 ? pairs : 5)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
}

bool make_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    std::vector<unsigned char> block(1 << 20);
    unsigned x = 12345;
    for (size_t done = 0; done < FILE_BYTES; done += block.size()) {
        for (unsigned char &b : block) {
            x = x * 1103515245u + 12345u;
            b = static_cast<unsigned char>(x >> 16);
        }
        fwrite(block.data(), 1, block.size(), f);
    }
    return fclose(f) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    std::string why = env.prepare();
    if (!why.empty()) {
        std::printf("bench_scp skipped: %s\n", why.c_str());
        env.finish();
        return 0;
    }
    if (!make_file(env.path("source.bin")) || !make_file(env.user_home + "/remote_source.bin")) {
        std::printf("bench_scp: cannot write the 256 MiB files\n");
        env.finish();
        return 1;
    }
    chown((env.user_home + "/remote_source.bin").c_str(), env.uid, env.uid);
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\n256 MiB over loopback; scp run directly with key login, ferry as named\n");
    for (const result &r : results)
        std::printf("%-18s scp %.3f s  ferry %.3f s  ratio ferry/scp %.3f (median of pairs)\n", r.label.c_str(),
                    r.scp_s, r.ferry_s, r.ratio);
    rate_limited_download();
    std::string changed = env.finish();
    if (!changed.empty()) {
        std::printf("the machine's files changed:\n%s", changed.c_str());
        return 1;
    }
    return 0;
}
