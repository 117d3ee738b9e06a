// The lock's internals through a private static copy built with its test
// seam: the owner table's growth sizes, a failed growth, and the sign check
// that stops the process when the table is inconsistent.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "lock_test_support.h"
#include "tracked_locks.h"
#include "tracked_locks_internal.h"

namespace
{

std::mutex g_alloc_mutex;
std::vector<size_t> g_requests;
size_t g_fail_above = SIZE_MAX; // requests larger than this fail

void *recording_realloc(void *ptr, size_t size)
{
    std::lock_guard<std::mutex> g(g_alloc_mutex);
    g_requests.push_back(size);
    if (size > g_fail_above)
        return nullptr;
    return std::realloc(ptr, size);
}

class Allocator : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_requests.clear();
        g_fail_above = SIZE_MAX;
        tracked_rwlock_realloc_fn = recording_realloc;
        ASSERT_EQ(0, tracked_rwlock_init(&lock));
    }
    void TearDown() override
    {
        tracked_rwlock_realloc_fn = std::realloc;
        std::free(lock.owners);
    }
    std::vector<size_t> requests()
    {
        std::lock_guard<std::mutex> g(g_alloc_mutex);
        return g_requests;
    }
    tracked_rwlock_t lock;
};

constexpr size_t slot = sizeof(tracked_rwlock_owner_t);

TEST_F(Allocator, FailedFirstAllocationLeavesTheLockFree)
{
    g_fail_above = 0;
    EXPECT_EQ(ENOMEM, tracked_rwlock_rdlock(&lock, 0));
    EXPECT_EQ(ENOMEM, tracked_rwlock_wrlock(&lock, 1));
    EXPECT_EQ(std::vector<size_t>({64 * slot, 64 * slot}), requests());
    const auto t = lt::snapshot(lock);
    EXPECT_TRUE(t.owners_null);
    EXPECT_EQ(0u, t.num_owners);
    EXPECT_EQ(0u, t.max_owners);
    EXPECT_TRUE(lt::writable_elsewhere(lock));

    // Once memory is there again the same thread records its hold.
    g_fail_above = SIZE_MAX;
    ASSERT_EQ(0, tracked_rwlock_wrlock(&lock, 0));
    EXPECT_EQ(-1, lt::snapshot(lock).count_of(pthread_self()));
    ASSERT_EQ(0, tracked_rwlock_unlock(&lock, 0));
}

TEST_F(Allocator, TableGrowsOnlyAtANewHighWaterMarkAndA65thReaderFailsWithoutMemory)
{
    g_fail_above = 64 * slot;
    std::vector<std::unique_ptr<lt::Actor>> readers;
    for (int i = 0; i < 64; ++i) {
        readers.push_back(std::make_unique<lt::Actor>());
        ASSERT_EQ(0, readers.back()->run([&] { return tracked_rwlock_rdlock(&lock, 0); }));
    }
    lt::Actor late;
    EXPECT_EQ(ENOMEM, late.run([&] { return tracked_rwlock_rdlock(&lock, 0); }));
    // One allocation for the first 64 holders, one failed attempt to double.
    EXPECT_EQ(std::vector<size_t>({64 * slot, 128 * slot}), requests());
    auto t = lt::snapshot(lock);
    EXPECT_EQ(64u, t.num_owners);
    EXPECT_EQ(64u, t.max_owners);
    EXPECT_EQ(-1, t.slot_of(late.id()));

    // Once the 64 readers are gone the lock is free: the failed reader kept
    // no system hold.
    for (auto &r : readers)
        ASSERT_EQ(0, r->run([&] { return tracked_rwlock_unlock(&lock, 1); }));
    EXPECT_TRUE(lt::writable_elsewhere(lock));

    // The next growth succeeds and doubles: 64 holders plus the late one.
    g_fail_above = SIZE_MAX;
    for (auto &r : readers)
        ASSERT_EQ(0, r->run([&] { return tracked_rwlock_rdlock(&lock, 0); }));
    EXPECT_EQ(2u, requests().size()); // free slots reused, nothing allocated
    ASSERT_EQ(0, late.run([&] { return tracked_rwlock_rdlock(&lock, 0); }));
    EXPECT_EQ(std::vector<size_t>({64 * slot, 128 * slot, 128 * slot}), requests());
    t = lt::snapshot(lock);
    EXPECT_EQ(65u, t.num_owners);
    EXPECT_EQ(128u, t.max_owners);
    EXPECT_EQ(64, t.slot_of(late.id()));
    for (auto &r : readers)
        ASSERT_EQ(0, r->run([&] { return tracked_rwlock_unlock(&lock, 1); }));
    ASSERT_EQ(0, late.run([&] { return tracked_rwlock_unlock(&lock, 1); }));
    EXPECT_TRUE(lt::snapshot(lock).all_free());
}

using SignCheckDeathTest = ::testing::Test;

TEST_F(SignCheckDeathTest, AHoldOfTheOtherKindOnTheSameSlotAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char *expected = "parser/src/tracked_locks:[0-9]+: int tracked_rwlock_update_owner\\(tracked_rwlock_t \\*, "
                           "int32_t\\): Assertion `owner->count == 0 \\|\\| \\(owner->count < 0 && increment < 0\\) "
                           "\\|\\| \\(owner->count > 0 && increment > 0\\)' failed";
    struct Case {
        const char *name;
        bool write_first;
        int32_t increment;
    };
    for (const Case &c : {Case{"read slot, write recorded", false, -1}, Case{"write slot, read recorded", true, +1}}) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                tracked_rwlock_t lock;
                tracked_rwlock_init(&lock);
                if (c.write_first)
                    tracked_rwlock_wrlock(&lock, 0);
                else
                    tracked_rwlock_rdlock(&lock, 0);
                tracked_rwlock_update_owner(&lock, c.increment);
            },
            expected);
    }
    // The same increments on a slot of the same kind are counted.
    tracked_rwlock_t lock;
    ASSERT_EQ(0, tracked_rwlock_init(&lock));
    lt::DropTable drop(lock);
    ASSERT_EQ(0, tracked_rwlock_rdlock(&lock, 0));
    ASSERT_EQ(0, tracked_rwlock_update_owner(&lock, +1));
    EXPECT_EQ(2, lt::snapshot(lock).count_of(pthread_self()));
    ASSERT_EQ(0, tracked_rwlock_unlock(&lock, 1));
}

// A thread finds its slot again after its last operation was elsewhere (on
// another lock) and after its free slot was taken over by another thread;
// a new hold of a thread that holds nothing takes a free slot before the
// table grows. No thread's count ever lands in another thread's slot.
TEST(SlotReuse, StaleKnowledgeOfTheOwnSlotNeverCorruptsAnotherThreadsCount)
{
    tracked_rwlock_t a, b;
    ASSERT_EQ(0, tracked_rwlock_init(&a));
    ASSERT_EQ(0, tracked_rwlock_init(&b));
    lt::DropTable drop_a(a), drop_b(b);
    lt::Actor one, two, three;

    // one: slot 0, two: slot 1; one's last operation then goes to b.
    ASSERT_EQ(0, one.run([&] { return tracked_rwlock_rdlock(&a, 0); }));
    ASSERT_EQ(0, two.run([&] { return tracked_rwlock_rdlock(&a, 0); }));
    ASSERT_EQ(0, one.run([&] { return tracked_rwlock_rdlock(&b, 0); }));
    ASSERT_EQ(0, one.run([&] { return tracked_rwlock_rdlock(&a, 0); }));
    EXPECT_EQ(2, lt::snapshot(a).count_of(one.id()));
    EXPECT_EQ(0, lt::snapshot(a).slot_of(one.id()));
    ASSERT_EQ(0, one.run([&] { return tracked_rwlock_unlock(&b, 1); }));
    ASSERT_EQ(0, one.run([&] { return tracked_rwlock_unlock(&a, 1); }));

    // one's slot 0 is free; three, new to the lock, takes it over.
    ASSERT_EQ(0, three.run([&] { return tracked_rwlock_rdlock(&a, 0); }));
    auto t = lt::snapshot(a);
    EXPECT_EQ(0, t.slot_of(three.id()));
    EXPECT_EQ(2u, t.num_owners);

    // one comes back: its old slot is three's now, so it gets a new one.
    ASSERT_EQ(0, one.run([&] { return tracked_rwlock_rdlock(&a, 0); }));
    t = lt::snapshot(a);
    EXPECT_EQ(2, t.slot_of(one.id()));
    EXPECT_EQ(1, t.count_of(one.id()));
    EXPECT_EQ(1, t.count_of(two.id()));
    EXPECT_EQ(1, t.count_of(three.id()));
    EXPECT_EQ(3u, t.num_owners);

    // Released and taken again, a hold reuses a free slot: no new slot.
    ASSERT_EQ(0, two.run([&] { return tracked_rwlock_unlock(&a, 0); }));
    ASSERT_EQ(0, two.run([&] { return tracked_rwlock_rdlock(&a, 0); }));
    ASSERT_EQ(0, one.run([&] { return tracked_rwlock_unlock(&a, 0); }));
    t = lt::snapshot(a);
    EXPECT_EQ(3u, t.num_owners);
    EXPECT_EQ(1, t.count_of(two.id()));
    EXPECT_EQ(1, t.count_of(three.id()));
    EXPECT_EQ(0, t.count_of(one.id()));

    ASSERT_EQ(0, two.run([&] { return tracked_rwlock_unlock(&a, 0); }));
    ASSERT_EQ(0, three.run([&] { return tracked_rwlock_unlock(&a, 0); }));
    EXPECT_TRUE(lt::snapshot(a).all_free());
    EXPECT_TRUE(lt::writable_elsewhere(a));
    EXPECT_TRUE(lt::writable_elsewhere(b));
}

} // namespace
