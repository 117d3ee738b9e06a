// The tracked reader-writer lock as shipped: holds counted per thread, release
// of one or all holds, slot reuse, table growth, timeouts, and a mixed stress
// run, all with real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "lock_test_support.h"
#include "tracked_locks.h"

using lt::Actor;
using lt::snapshot;

namespace
{

class TrackedLock : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(0, tracked_rwlock_init(&lock)); }
    void TearDown() override { std::free(lock.owners); }
    int rd(Actor &a, uint32_t timeout = 0)
    {
        return a.run([&] { return tracked_rwlock_rdlock(&lock, timeout); });
    }
    int wr(Actor &a, uint32_t timeout = 0)
    {
        return a.run([&] { return tracked_rwlock_wrlock(&lock, timeout); });
    }
    int unlock(Actor &a, int all)
    {
        return a.run([&] { return tracked_rwlock_unlock(&lock, all); });
    }

    tracked_rwlock_t lock;
};

TEST(TrackedLockInit, StartsEmptyAndRefusesNullLock)
{
    tracked_rwlock_t lock;
    std::memset(&lock, 0xA5, sizeof(lock));
    ASSERT_EQ(0, tracked_rwlock_init(&lock));
    EXPECT_EQ(nullptr, lock.owners);
    EXPECT_EQ(0u, lock.num_owners);
    EXPECT_EQ(0u, lock.max_owners);
    // The guard is of the error-checking kind: unlocking it unheld is refused.
    if (!LT_UNDER_TSAN) {
        EXPECT_EQ(EPERM, pthread_mutex_unlock(&lock.owners_mutex));
    }

    EXPECT_EQ(EINVAL, tracked_rwlock_init(nullptr));
    EXPECT_EQ(EINVAL, tracked_rwlock_rdlock(nullptr, 0));
    EXPECT_EQ(EINVAL, tracked_rwlock_wrlock(nullptr, 1));
    EXPECT_EQ(EINVAL, tracked_rwlock_unlock(nullptr, 1));
}

TEST_F(TrackedLock, NestedReadHoldsAreCountedAndReleasedOneOrAll)
{
    Actor a;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, rd(a, i == 1 ? 5 : 0)); // a timed hold nests like any other
    EXPECT_EQ(3, snapshot(lock).count_of(a.id()));

    ASSERT_EQ(0, unlock(a, 0));
    EXPECT_EQ(2, snapshot(lock).count_of(a.id()));
    EXPECT_FALSE(lt::writable_elsewhere(lock));
    EXPECT_TRUE(lt::readable_elsewhere(lock));

    // Release-all gives back exactly the two remaining system holds.
    ASSERT_EQ(0, unlock(a, 1));
    auto t = snapshot(lock);
    EXPECT_EQ(1u, t.num_owners);
    EXPECT_TRUE(t.all_free());
    EXPECT_TRUE(lt::writable_elsewhere(lock));

    // A second release-all by the now empty-handed thread changes nothing.
    ASSERT_EQ(0, rd(a));
    EXPECT_EQ(1, snapshot(lock).count_of(a.id()));
    ASSERT_EQ(0, unlock(a, 1));
    EXPECT_TRUE(lt::writable_elsewhere(lock));
}

TEST_F(TrackedLock, WriteHoldCountsMinusOne)
{
    for (uint32_t timeout : {0u, 5u}) {
        SCOPED_TRACE(timeout);
        Actor a;
        ASSERT_EQ(0, wr(a, timeout));
        EXPECT_EQ(-1, snapshot(lock).count_of(a.id()));
        EXPECT_FALSE(lt::readable_elsewhere(lock));
        ASSERT_EQ(0, unlock(a, 0));
        auto t = snapshot(lock);
        EXPECT_TRUE(t.all_free());
        EXPECT_EQ(1u, t.num_owners);
        EXPECT_TRUE(lt::writable_elsewhere(lock));
    }
}

TEST_F(TrackedLock, UnlockByThreadHoldingNothingTouchesNothing)
{
    struct Case {
        const char *name;
        bool write;
    };
    for (const Case &c : {Case{"reader holds", false}, Case{"writer holds", true}}) {
        SCOPED_TRACE(c.name);
        Actor holder, other;
        // A reader holds twice, so that two stray system releases would free
        // the lock.
        ASSERT_EQ(0, c.write ? wr(holder) : rd(holder));
        if (!c.write) {
            ASSERT_EQ(0, rd(holder));
        }
        const auto before = snapshot(lock);
        for (int all : {0, 1})
            EXPECT_EQ(0, unlock(other, all));
        const auto after = snapshot(lock);
        EXPECT_EQ(before.num_owners, after.num_owners);
        EXPECT_EQ(c.write ? -1 : 2, after.count_of(holder.id()));
        // The holder's system hold is still in place.
        EXPECT_FALSE(lt::writable_elsewhere(lock));
        EXPECT_EQ(!c.write, lt::readable_elsewhere(lock));
        ASSERT_EQ(0, unlock(holder, 1));
        EXPECT_TRUE(lt::writable_elsewhere(lock));
    }
}

TEST_F(TrackedLock, LowestFreeSlotIsReused)
{
    Actor a, b, c;
    ASSERT_EQ(0, rd(a));
    ASSERT_EQ(0, rd(b));
    auto t = snapshot(lock);
    ASSERT_EQ(0, t.slot_of(a.id()));
    ASSERT_EQ(1, t.slot_of(b.id()));

    ASSERT_EQ(0, unlock(a, 1));
    ASSERT_EQ(0, rd(c));
    t = snapshot(lock);
    EXPECT_EQ(0, t.slot_of(c.id()));
    EXPECT_EQ(1, t.slot_of(b.id()));
    EXPECT_EQ(2u, t.num_owners);
    EXPECT_EQ(64u, t.max_owners);

    // Fill three slots (a, b, c), then free slot 1 and slot 0 in that order:
    // newcomers fill 0, then 1.
    Actor e, f;
    ASSERT_EQ(0, unlock(b, 1));
    ASSERT_EQ(0, unlock(c, 1));
    ASSERT_EQ(0, rd(a));
    ASSERT_EQ(0, rd(b));
    ASSERT_EQ(0, rd(c));
    ASSERT_EQ(2, snapshot(lock).slot_of(c.id()));
    ASSERT_EQ(0, unlock(b, 0));
    ASSERT_EQ(0, unlock(a, 0));
    ASSERT_EQ(0, rd(e));
    ASSERT_EQ(0, rd(f));
    t = snapshot(lock);
    EXPECT_EQ(0, t.slot_of(e.id()));
    EXPECT_EQ(1, t.slot_of(f.id()));
    EXPECT_EQ(2, t.slot_of(c.id()));
    EXPECT_EQ(3u, t.num_owners);

    // A thread with a slot keeps it when it nests, even with a free slot below.
    ASSERT_EQ(0, unlock(e, 1));
    ASSERT_EQ(0, rd(c));
    t = snapshot(lock);
    EXPECT_EQ(2, t.slot_of(c.id()));
    EXPECT_EQ(2, t.count_of(c.id()));
    ASSERT_EQ(0, unlock(c, 1));
    ASSERT_EQ(0, unlock(f, 1));
    EXPECT_TRUE(lt::writable_elsewhere(lock));
}

TEST_F(TrackedLock, SixtyFiveSimultaneousReadersGrowTheTableTo128)
{
    std::vector<std::unique_ptr<Actor>> readers;
    for (int i = 0; i < 65; ++i) {
        readers.push_back(std::make_unique<Actor>());
        ASSERT_EQ(0, rd(*readers.back()));
        const auto t = snapshot(lock);
        ASSERT_EQ(i < 64 ? 64u : 128u, t.max_owners) << "after reader " << i;
    }
    auto t = snapshot(lock);
    EXPECT_EQ(65u, t.num_owners);
    for (int i = 0; i < 65; ++i)
        EXPECT_EQ(i, t.slot_of(readers[i]->id()));

    for (auto &r : readers)
        ASSERT_EQ(0, unlock(*r, 0));
    t = snapshot(lock);
    EXPECT_TRUE(t.all_free());
    EXPECT_EQ(65u, t.num_owners); // the high-water mark stays
    EXPECT_EQ(128u, t.max_owners);
    EXPECT_TRUE(lt::writable_elsewhere(lock));
}

TEST_F(TrackedLock, TimedWaitEndsWithinItsWholeSecondBoundWhileAWriterHolds)
{
    Actor writer;
    ASSERT_EQ(0, wr(writer));
    struct Case {
        const char *name;
        bool write;
        uint32_t timeout;
    };
    for (const Case &c : {Case{"read, 1 s", false, 1}, Case{"write, 2 s", true, 2}}) {
        SCOPED_TRACE(c.name);
        Actor waiter;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ETIMEDOUT, c.write ? wr(waiter, c.timeout) : rd(waiter, c.timeout));
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The deadline is the whole second timeout seconds from now: the wait
        // lasts between timeout - 1 and timeout seconds (plus scheduling).
        EXPECT_GE(waited, c.timeout - 1.0 - 0.05);
        EXPECT_LE(waited, c.timeout + 1.0);
        const auto t = snapshot(lock);
        EXPECT_EQ(0, t.count_of(waiter.id()));
        EXPECT_EQ(-1, t.count_of(writer.id()));
    }
    ASSERT_EQ(0, unlock(writer, 0));
    EXPECT_TRUE(lt::writable_elsewhere(lock));
}

TEST_F(TrackedLock, ZeroTimeoutWaitsUntilTheWriterLeaves)
{
    Actor writer, reader;
    ASSERT_EQ(0, wr(writer));
    reader.start([&] { return tracked_rwlock_rdlock(&lock, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(reader.finished());
    EXPECT_EQ(0, snapshot(lock).count_of(reader.id()));
    ASSERT_EQ(0, unlock(writer, 0));
    EXPECT_EQ(0, reader.wait());
    EXPECT_EQ(1, snapshot(lock).count_of(reader.id()));
    ASSERT_EQ(0, unlock(reader, 0));
}

TEST_F(TrackedLock, GuardHeldByTheCallerIsAnErrorAndLeavesNoHold)
{
    // The guard is error-checking: a thread that already holds it gets
    // EDEADLK instead of hanging, and a hold it could not record is given back.
    if (LT_UNDER_TSAN)
        GTEST_SKIP() << "takes the guard before the system lock on purpose, which ThreadSanitizer reports";
    Actor a;
    ASSERT_EQ(0, a.run([&] { return pthread_mutex_lock(&lock.owners_mutex); }));
    EXPECT_EQ(EDEADLK, rd(a));
    EXPECT_EQ(EDEADLK, wr(a, 1));
    ASSERT_EQ(0, a.run([&] { return pthread_mutex_unlock(&lock.owners_mutex); }));
    EXPECT_TRUE(lt::writable_elsewhere(lock));
    EXPECT_TRUE(snapshot(lock).all_free());

    // Unlocking with the guard held releases nothing.
    ASSERT_EQ(0, rd(a));
    ASSERT_EQ(0, a.run([&] { return pthread_mutex_lock(&lock.owners_mutex); }));
    EXPECT_EQ(EDEADLK, unlock(a, 1));
    ASSERT_EQ(0, a.run([&] { return pthread_mutex_unlock(&lock.owners_mutex); }));
    EXPECT_EQ(1, snapshot(lock).count_of(a.id()));
    EXPECT_FALSE(lt::writable_elsewhere(lock));
    ASSERT_EQ(0, unlock(a, 1));
}

// Sixteen threads mix nested reads, writes, timed attempts and release-all
// for a bounded number of rounds. Each thread checks after every step that
// the table shows exactly what it holds, and that a writer is alone.
TEST_F(TrackedLock, StressSixteenThreadsEndWithEmptyTableAndFreeLock)
{
    constexpr int threads = 16;
    constexpr int rounds = 5000;
    std::atomic<int> readers_in{0}, writers_in{0}, failures{0}, timeouts{0};

    std::latch start_together(threads);
    auto body = [&](unsigned seed) {
        std::mt19937 rng(seed);
        start_together.arrive_and_wait();
        const pthread_t self = pthread_self();
        auto expect_count = [&](int32_t want) {
            if (snapshot(lock).count_of(self) != want)
                failures.fetch_add(1);
        };
        for (int r = 0; r < rounds; ++r) {
            const unsigned kind = rng() % 4;
            const uint32_t timeout = (rng() % 3 == 0) ? 1 : 0;
            if (kind < 2) {
                // Nested reads, released one by one or all at once.
                const int depth = 1 + static_cast<int>(rng() % 3);
                int held = 0;
                for (int d = 0; d < depth; ++d) {
                    const int rc = tracked_rwlock_rdlock(&lock, timeout);
                    if (rc == ETIMEDOUT) {
                        timeouts.fetch_add(1);
                        continue;
                    }
                    if (rc != 0) {
                        failures.fetch_add(1);
                        continue;
                    }
                    if (held++ == 0)
                        readers_in.fetch_add(1);
                    if (writers_in.load() != 0)
                        failures.fetch_add(1);
                    expect_count(held);
                }
                if (held == 0)
                    continue;
                if (kind == 0) {
                    readers_in.fetch_sub(1);
                    if (tracked_rwlock_unlock(&lock, 1) != 0)
                        failures.fetch_add(1);
                    held = 0;
                } else {
                    while (held > 0) {
                        if (held == 1)
                            readers_in.fetch_sub(1);
                        if (tracked_rwlock_unlock(&lock, 0) != 0)
                            failures.fetch_add(1);
                        expect_count(--held);
                    }
                }
                expect_count(0);
            } else {
                const int rc = tracked_rwlock_wrlock(&lock, timeout);
                if (rc == ETIMEDOUT) {
                    timeouts.fetch_add(1);
                    continue;
                }
                if (rc != 0) {
                    failures.fetch_add(1);
                    continue;
                }
                if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0)
                    failures.fetch_add(1);
                expect_count(-1);
                writers_in.fetch_sub(1);
                if (tracked_rwlock_unlock(&lock, kind == 3) != 0)
                    failures.fetch_add(1);
                expect_count(0);
            }
            // Unlocking with nothing held is harmless at any point.
            if (rng() % 8 == 0 && tracked_rwlock_unlock(&lock, static_cast<int>(rng() % 2)) != 0)
                failures.fetch_add(1);
        }
    };

    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back(body, 1234u + static_cast<unsigned>(i));
    for (auto &t : pool)
        t.join();

    EXPECT_EQ(0, failures.load());
    const auto t = snapshot(lock);
    EXPECT_TRUE(t.all_free());
    EXPECT_GE(t.num_owners, 1u);
    EXPECT_LE(t.num_owners, static_cast<uint64_t>(threads));
    EXPECT_TRUE(lt::writable_elsewhere(lock));
    RecordProperty("timeouts", timeouts.load());
}

} // namespace
