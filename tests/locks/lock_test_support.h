// Helpers for the tracked lock's tests: a thread that runs calls on request
// (so one test can drive several holders step by step), a consistent copy of
// a lock's owner table, and probes of the system lock from another thread.
#pragma once

#include <pthread.h>

#include <cstdlib>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tracked_locks.h"

// ThreadSanitizer reports deliberate misuse of a mutex (unlocking it unheld,
// taking locks in the reverse order) even where the test expects the error.
#if defined(__SANITIZE_THREAD__)
#define LT_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LT_UNDER_TSAN 1
#endif
#endif
#ifndef LT_UNDER_TSAN
#define LT_UNDER_TSAN 0
#endif

namespace lt
{

class Actor
{
  public:
    Actor() : thread_([this] { loop(); }) { id_ = get_id(); }
    ~Actor()
    {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Actor(const Actor &) = delete;
    Actor &operator=(const Actor &) = delete;

    // Runs fn on this actor's thread and returns its result.
    int run(std::function<int()> fn)
    {
        start(std::move(fn));
        return wait();
    }
    // Starts fn on this actor's thread without waiting for it.
    void start(std::function<int()> fn)
    {
        std::lock_guard<std::mutex> g(m_);
        job_ = std::move(fn);
        has_job_ = true;
        done_ = false;
        cv_.notify_all();
    }
    int wait()
    {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [this] { return done_; });
        return result_;
    }
    bool finished()
    {
        std::lock_guard<std::mutex> g(m_);
        return done_;
    }
    pthread_t id() const { return id_; }

  private:
    pthread_t get_id()
    {
        pthread_t id{};
        run([&id] {
            id = pthread_self();
            return 0;
        });
        return id;
    }
    void loop()
    {
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            cv_.wait(l, [this] { return stop_ || has_job_; });
            if (!has_job_)
                return;
            auto job = std::move(job_);
            has_job_ = false;
            l.unlock();
            const int r = job();
            l.lock();
            result_ = r;
            done_ = true;
            cv_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::function<int()> job_;
    bool has_job_ = false;
    bool done_ = false;
    bool stop_ = false;
    int result_ = 0;
    pthread_t id_{};
    std::thread thread_;
};

// A lock has no destroy operation and keeps its owner array for the life of
// the process; a test whose lock lives on its stack gives the array back
// itself when done, so that leak checkers see only real leaks.
class DropTable
{
  public:
    explicit DropTable(tracked_rwlock_t &lock) : lock_(lock) {}
    ~DropTable() { std::free(lock_.owners); }
    DropTable(const DropTable &) = delete;
    DropTable &operator=(const DropTable &) = delete;

  private:
    tracked_rwlock_t &lock_;
};

struct Table {
    std::vector<tracked_rwlock_owner_t> slots; // slots 0 .. num_owners-1
    uint64_t num_owners = 0;
    uint64_t max_owners = 0;
    bool owners_null = true;

    // The count recorded for thread t (0 when it has no slot in use).
    int32_t count_of(pthread_t t) const
    {
        for (const auto &s : slots)
            if (s.count != 0 && pthread_equal(s.thread, t))
                return s.count;
        return 0;
    }
    // The index of thread t's slot in use, or -1.
    long slot_of(pthread_t t) const
    {
        for (size_t i = 0; i < slots.size(); ++i)
            if (slots[i].count != 0 && pthread_equal(slots[i].thread, t))
                return static_cast<long>(i);
        return -1;
    }
    bool all_free() const
    {
        for (const auto &s : slots)
            if (s.count != 0)
                return false;
        return true;
    }
};

// A copy of the owner table, taken under its guard.
inline Table snapshot(tracked_rwlock_t &lock)
{
    Table t;
    pthread_mutex_lock(&lock.owners_mutex);
    t.num_owners = lock.num_owners;
    t.max_owners = lock.max_owners;
    t.owners_null = lock.owners == nullptr;
    t.slots.assign(lock.owners, lock.owners + lock.num_owners);
    pthread_mutex_unlock(&lock.owners_mutex);
    return t;
}

// Whether another thread could take the system lock for writing (so nobody
// holds it) or for reading (so no writer holds it) right now.
inline bool writable_elsewhere(tracked_rwlock_t &lock)
{
    bool ok = false;
    std::thread([&] {
        if (pthread_rwlock_trywrlock(&lock.rwlock) == 0) {
            ok = true;
            pthread_rwlock_unlock(&lock.rwlock);
        }
    }).join();
    return ok;
}

inline bool readable_elsewhere(tracked_rwlock_t &lock)
{
    bool ok = false;
    std::thread([&] {
        if (pthread_rwlock_tryrdlock(&lock.rwlock) == 0) {
            ok = true;
            pthread_rwlock_unlock(&lock.rwlock);
        }
    }).join();
    return ok;
}

} // namespace lt
