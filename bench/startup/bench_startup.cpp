// Start-up of whole processes, timed from outside: each program is started
// and waited for, the programs in turn (A B C A B C ...), so that a drift of
// the machine's speed touches all of them alike. Prints the median wall time
// of each and its ratio to the empty C program, taken run by run.
//
//   bench_startup [runs, default 100]
//
// The programs are the ones built beside this one: startup_empty (the
// yardstick), startup_parse_url (linked with libferry, parses one URL),
// ferrycp --version, and startup_load_curl (an empty program that loads and
// initialises libcurl: the extra cost of a process's first HTTP(S) transfer).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char **environ;

namespace
{

struct program_t {
    std::string label;
    std::vector<std::string> argv;
    std::vector<double> ms;     // wall time of each run
    std::vector<double> ratios; // run by run, against the yardstick's run before it
};

std::string own_dir()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string path(buf, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

// One run; returns its wall time in milliseconds, or a negative value when it
// could not start or failed.
double run_once(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    std::vector<std::string> copy = args;
    for (auto &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = argc > 1 ? atoi(argv[1]) : 100;
    if (runs < 1)
        runs = 1;
    const std::string dir = own_dir();
    std::vector<program_t> progs = {
        {"empty C program", {dir + "/startup_empty"}, {}, {}},
        {"libferry, parse one URL", {dir + "/startup_parse_url"}, {}, {}},
        {"ferrycp --version", {dir + "/ferrycp", "--version"}, {}, {}},
        {"empty + load libcurl", {dir + "/startup_load_curl"}, {}, {}},
    };
    // A program that is missing or fails is left out, with a note.
    std::vector<program_t> ok;
    for (auto &p : progs) {
        if (access(p.argv[0].c_str(), X_OK) == 0 && run_once(p.argv) >= 0)
            ok.push_back(p);
        else
            std::printf("(%s: not available, left out)\n", p.label.c_str());
    }
    if (ok.empty() || ok[0].argv[0] != dir + "/startup_empty") {
        std::fprintf(stderr, "bench_startup: the empty program is missing\n");
        return 1;
    }
    for (int r = 0; r < runs; ++r) {
        double base = 0;
        for (size_t i = 0; i < ok.size(); ++i) {
            double ms = run_once(ok[i].argv);
            if (ms < 0) {
                std::fprintf(stderr, "bench_startup: %s failed\n", ok[i].label.c_str());
                return 1;
            }
            ok[i].ms.push_back(ms);
            if (i == 0)
                base = ms;
            else
                ok[i].ratios.push_back(ms / base);
        }
    }
    std::printf("Whole-process start-up, %d runs each, in turn; wall time min / median, and the ratio to the\n"
                "empty program: of the medians, and the median of the run-by-run ratios:\n",
                runs);
    const double base_median = median(ok[0].ms);
    for (size_t i = 0; i < ok.size(); ++i) {
        const double lo = *std::min_element(ok[i].ms.begin(), ok[i].ms.end());
        if (i == 0)
            std::printf("  %-26s %6.2f / %6.2f ms\n", ok[i].label.c_str(), lo, median(ok[i].ms));
        else
            std::printf("  %-26s %6.2f / %6.2f ms  ratio %.2f, run by run %.2f\n", ok[i].label.c_str(), lo,
                        median(ok[i].ms), median(ok[i].ms) / base_median, median(ok[i].ratios));
    }
    std::printf("  aims: parse one URL <= 1.5x empty, ferrycp --version <= 2x empty;\n"
                "  'load libcurl' minus empty is what the first HTTP(S) transfer of a process adds.\n");
    return 0;
}
