// The guard mutex is taken with the contended-lock registration: a thread that
// finds it busy registers before blocking and unregisters once it holds it;
// a thread that gets it at once makes no registration call. This program
// defines the registration calls itself, so the library binds to these.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lock_test_support.h"
#include "ptd.h"
#include "tracked_locks.h"

namespace
{

struct Registration {
    pthread_t thread;
    pthread_mutex_t *mutex;
    std::string func;
    int line;
};

std::mutex g_calls_mutex;
std::vector<Registration> g_sets;
std::vector<pthread_t> g_unsets;

void reset_calls()
{
    std::lock_guard<std::mutex> g(g_calls_mutex);
    g_sets.clear();
    g_unsets.clear();
}

size_t set_count()
{
    std::lock_guard<std::mutex> g(g_calls_mutex);
    return g_sets.size();
}

size_t unset_count()
{
    std::lock_guard<std::mutex> g(g_calls_mutex);
    return g_unsets.size();
}

} // namespace

extern "C" int ptd_set_mutex_block(pthread_mutex_t *mutex, const char *func, int line)
{
    std::lock_guard<std::mutex> g(g_calls_mutex);
    g_sets.push_back({pthread_self(), mutex, func != nullptr ? func : "(null)", line});
    return 0;
}

extern "C" int ptd_unset_mutex_block(void)
{
    std::lock_guard<std::mutex> g(g_calls_mutex);
    g_unsets.push_back(pthread_self());
    return 0;
}

namespace
{

TEST(LockRegistration, UncontendedCallsMakeNoRegistration)
{
    tracked_rwlock_t lock;
    ASSERT_EQ(0, tracked_rwlock_init(&lock));
    lt::DropTable drop(lock);
    reset_calls();
    ASSERT_EQ(0, tracked_rwlock_rdlock(&lock, 0));
    ASSERT_EQ(0, tracked_rwlock_rdlock(&lock, 3));
    ASSERT_EQ(0, tracked_rwlock_unlock(&lock, 1));
    ASSERT_EQ(0, tracked_rwlock_wrlock(&lock, 0));
    ASSERT_EQ(0, tracked_rwlock_unlock(&lock, 0));
    ASSERT_EQ(0, tracked_rwlock_unlock(&lock, 0)); // nothing held
    EXPECT_EQ(0u, set_count());
    EXPECT_EQ(0u, unset_count());
}

TEST(LockRegistration, BusyGuardIsRegisteredBeforeBlockingAndWithdrawnAfter)
{
    struct Case {
        const char *func;
        bool hold_first; // the actor holds a read hold before the blocked call
        int (*call)(tracked_rwlock_t *);
        int32_t count_after;
    };
    const Case cases[] = {
        {"tracked_rwlock_update_owner", false, [](tracked_rwlock_t *l) { return tracked_rwlock_rdlock(l, 0); }, 1},
        {"tracked_rwlock_update_owner", false, [](tracked_rwlock_t *l) { return tracked_rwlock_wrlock(l, 2); }, -1},
        {"tracked_rwlock_unlock", true, [](tracked_rwlock_t *l) { return tracked_rwlock_unlock(l, 0); }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.func);
        tracked_rwlock_t lock;
        ASSERT_EQ(0, tracked_rwlock_init(&lock));
        lt::DropTable drop(lock);
        lt::Actor actor;
        if (c.hold_first) {
            ASSERT_EQ(0, actor.run([&] { return tracked_rwlock_rdlock(&lock, 0); }));
        }
        reset_calls();

        ASSERT_EQ(0, pthread_mutex_lock(&lock.owners_mutex));
        actor.start([&] { return c.call(&lock); });
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (set_count() == 0 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        {
            std::lock_guard<std::mutex> g(g_calls_mutex);
            ASSERT_EQ(1u, g_sets.size());
            EXPECT_TRUE(pthread_equal(actor.id(), g_sets[0].thread));
            EXPECT_EQ(&lock.owners_mutex, g_sets[0].mutex);
            EXPECT_EQ(c.func, g_sets[0].func);
            EXPECT_GT(g_sets[0].line, 0);
            EXPECT_TRUE(g_unsets.empty()); // still blocked on the guard
        }
        EXPECT_FALSE(actor.finished());
        ASSERT_EQ(0, pthread_mutex_unlock(&lock.owners_mutex));

        EXPECT_EQ(0, actor.wait());
        {
            std::lock_guard<std::mutex> g(g_calls_mutex);
            EXPECT_EQ(1u, g_sets.size());
            ASSERT_EQ(1u, g_unsets.size());
            EXPECT_TRUE(pthread_equal(actor.id(), g_unsets[0]));
        }
        EXPECT_EQ(c.count_after, lt::snapshot(lock).count_of(actor.id()));
        ASSERT_EQ(0, actor.run([&] { return tracked_rwlock_unlock(&lock, 1); }));
    }
}

} // namespace
