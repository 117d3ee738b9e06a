// Cost of a lock+unlock pair of the tracked reader-writer lock next to a bare
// pthread_rwlock_t, measured in the same run: read and write holds from one
// thread (uncontended), read holds from two threads sharing one lock, and read
// holds from one thread while 31 other threads keep a read hold each (the
// owner table then has 32 slots in use).
// Prints Google Benchmark's table, then ns per pair and tracked/bare ratios.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tracked_locks.h"

namespace
{

pthread_rwlock_t bare_lock = PTHREAD_RWLOCK_INITIALIZER;
tracked_rwlock_t tracked_lock;
pthread_rwlock_t bare_crowded_lock = PTHREAD_RWLOCK_INITIALIZER;
tracked_rwlock_t crowded_lock; // 31 other threads hold it for reading

// The other holders of the crowded locks: each takes a read hold of both,
// then waits until the run is over.
class Crowd
{
  public:
    static constexpr int size = 31;
    bool start()
    {
        for (int i = 0; i < size; i++)
            threads_.emplace_back([this] { hold(); });
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return holding_ + failed_ == size; });
        return failed_ == 0;
    }
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        for (std::thread &t : threads_)
            t.join();
    }

  private:
    void hold()
    {
        const bool ok = tracked_rwlock_rdlock(&crowded_lock, 0) == 0 && pthread_rwlock_rdlock(&bare_crowded_lock) == 0;
        std::unique_lock<std::mutex> lock(mutex_);
        (ok ? holding_ : failed_)++;
        cv_.notify_all();
        cv_.wait(lock, [this] { return done_; });
        lock.unlock();
        if (ok) {
            tracked_rwlock_unlock(&crowded_lock, 1);
            pthread_rwlock_unlock(&bare_crowded_lock);
        }
    }
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int holding_ = 0, failed_ = 0;
    bool done_ = false;
};

void bare_read(benchmark::State &state)
{
    for (auto _ : state) {
        pthread_rwlock_rdlock(&bare_lock);
        pthread_rwlock_unlock(&bare_lock);
    }
}

void tracked_read(benchmark::State &state)
{
    for (auto _ : state) {
        if (tracked_rwlock_rdlock(&tracked_lock, 0) != 0) {
            state.SkipWithError("rdlock failed");
            break;
        }
        tracked_rwlock_unlock(&tracked_lock, 0);
    }
}

// Started by the first crowded benchmark (they run last, so the other figures
// are taken without the extra threads) and stopped at the end of the run.
Crowd crowd;
bool crowd_started = false, crowd_ready = false;

bool start_crowd(benchmark::State &state)
{
    if (!crowd_started) {
        crowd_started = true;
        crowd_ready = crowd.start();
    }
    if (!crowd_ready)
        state.SkipWithError("the other holders could not take their holds");
    return crowd_ready;
}

void bare_read_crowded(benchmark::State &state)
{
    if (!start_crowd(state))
        return;
    for (auto _ : state) {
        pthread_rwlock_rdlock(&bare_crowded_lock);
        pthread_rwlock_unlock(&bare_crowded_lock);
    }
}

void tracked_read_crowded(benchmark::State &state)
{
    if (!start_crowd(state))
        return;
    for (auto _ : state) {
        if (tracked_rwlock_rdlock(&crowded_lock, 0) != 0) {
            state.SkipWithError("rdlock failed");
            break;
        }
        tracked_rwlock_unlock(&crowded_lock, 0);
    }
}

void bare_write(benchmark::State &state)
{
    for (auto _ : state) {
        pthread_rwlock_wrlock(&bare_lock);
        pthread_rwlock_unlock(&bare_lock);
    }
}

void tracked_write(benchmark::State &state)
{
    for (auto _ : state) {
        if (tracked_rwlock_wrlock(&tracked_lock, 0) != 0) {
            state.SkipWithError("wrlock failed");
            break;
        }
        tracked_rwlock_unlock(&tracked_lock, 0);
    }
}

// Remembers each benchmark's real and CPU time per iteration (ns per pair,
// per thread) while the console reporter prints as usual. Both are shown:
// on a busy machine the wall-clock figures include time spent descheduled.
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                ns_[run.benchmark_name()] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratios() const
    {
        struct Pair {
            const char *what;
            const char *bare;
            const char *tracked;
        };
        const Pair pairs[] = {
            {"read lock+unlock, uncontended", "bare_read/real_time", "tracked_read/real_time"},
            {"write lock+unlock, uncontended", "bare_write/real_time", "tracked_write/real_time"},
            {"read lock+unlock, 2 threads reading", "bare_read/real_time/threads:2",
             "tracked_read/real_time/threads:2"},
            {"read lock+unlock, 31 other holders", "bare_read_crowded/real_time", "tracked_read_crowded/real_time"},
        };
        std::printf("\n%-38s %10s %10s %7s   %10s %10s %7s\n", "ns per pair", "bare", "tracked", "ratio", "bare cpu",
                    "tr. cpu", "ratio");
        for (const Pair &p : pairs) {
            auto b = ns_.find(p.bare);
            auto t = ns_.find(p.tracked);
            if (b == ns_.end() || t == ns_.end())
                continue;
            const Times &bt = b->second;
            const Times &tt = t->second;
            std::printf("%-38s %10.1f %10.1f %6.2fx   %10.1f %10.1f %6.2fx\n", p.what, bt.real, tt.real,
                        tt.real / bt.real, bt.cpu, tt.cpu, tt.cpu / bt.cpu);
        }
    }

  private:
    struct Times {
        double real;
        double cpu;
    };
    std::map<std::string, Times> ns_;
};

} // namespace

BENCHMARK(bare_read)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(tracked_read)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(bare_write)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(tracked_write)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(bare_read)->UseRealTime()->Threads(2)->Unit(benchmark::kNanosecond);
BENCHMARK(tracked_read)->UseRealTime()->Threads(2)->Unit(benchmark::kNanosecond);
BENCHMARK(bare_read_crowded)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(tracked_read_crowded)->UseRealTime()->Unit(benchmark::kNanosecond);

int main(int argc, char **argv)
{
    if (tracked_rwlock_init(&tracked_lock) != 0 || tracked_rwlock_init(&crowded_lock) != 0) {
        std::fprintf(stderr, "bench_locks: cannot initialise the tracked locks\n");
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    if (crowd_started)
        crowd.stop();
    benchmark::Shutdown();
    return 0;
}
