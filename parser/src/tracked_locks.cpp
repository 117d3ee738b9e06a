// The tracked reader-writer lock: the system reader-writer lock plus a table
// of the threads that hold it, guarded by an error-checking mutex.
//
// Lock order: the system lock is always taken first and outside the guard.
// Recording a hold takes the guard after the system lock has been granted;
// releasing takes the guard and releases the system lock under it, which
// never blocks, so no thread waits for the system lock while it holds the
// guard.
#include "tracked_locks.h"
#include "tracked_locks_internal.h"

#include "contended_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#ifdef TRACKED_LOCKS_TEST_HOOKS
extern "C" {
void *(*tracked_rwlock_realloc_fn)(void *ptr, size_t size) = std::realloc;
}
#define TRACKED_LOCKS_REALLOC tracked_rwlock_realloc_fn
#else
#define TRACKED_LOCKS_REALLOC std::realloc
#endif

// The table's consistency check stays on in every build type (NDEBUG
// included): carrying on with an inconsistent table would release holds the
// thread does not have. The failure is reported the way a failed assertion
// is, naming this module and the function's signature whatever the compiler
// would spell them, and aborts.
#define TRACKED_LOCKS_CHECK(cond, signature)                                                                           \
    ((cond) ? (void)0 : check_failed(#cond, "parser/src/tracked_locks", __LINE__, signature))

namespace
{

[[noreturn]] void check_failed(const char *cond, const char *file, unsigned line, const char *signature)
{
    std::fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name, file, line,
                 signature, cond);
    std::fflush(stderr);
    std::abort();
}

constexpr uint64_t first_capacity = 64;

// What a thread remembers between its operations: its own id, read once, and
// the lock and slot of its last recorded hold or release. Initial-exec TLS
// keeps each access to a register-relative load (no resolver call); the few
// bytes come from the static TLS reserve.
struct thread_hint {
    pthread_t self;
    bool self_known;
    const tracked_rwlock_t *lock;
    uint64_t slot;
};

thread_local thread_hint hint __attribute__((tls_model("initial-exec"))) = {};

pthread_t current_thread()
{
    if (!hint.self_known) {
        hint.self = pthread_self();
        hint.self_known = true;
    }
    return hint.self;
}

// The calling thread's slot (count not 0), or null. Sets *free_slot, when
// asked, to the lowest free slot met before it (num_owners when none).
// Called with the guard held.
tracked_rwlock_owner_t *scan_owners(tracked_rwlock_t *lock, pthread_t self, uint64_t *free_slot)
{
    const uint64_t n = lock->num_owners;
    uint64_t lowest_free = n;
    for (uint64_t i = 0; i < n; ++i) {
        tracked_rwlock_owner_t *slot = &lock->owners[i];
        if (slot->count == 0) {
            if (lowest_free == n)
                lowest_free = i;
            continue;
        }
        if (pthread_equal(slot->thread, self)) {
            if (free_slot != nullptr)
                *free_slot = lowest_free;
            return slot;
        }
    }
    if (free_slot != nullptr)
        *free_slot = lowest_free;
    return nullptr;
}

// As scan_owners, through the thread's hint when it names this lock. Every
// recorded hold and release of a thread moves its hint to that lock and slot,
// so a hint for this lock whose slot is free means the thread holds nothing
// here, and that free slot serves as well as the lowest one: which free slot
// is taken never changes when the table grows (only whether one is free).
// A hint for another lock, or a slot another thread has taken since, falls
// back to the scan.
tracked_rwlock_owner_t *find_owner(tracked_rwlock_t *lock, pthread_t self, uint64_t *free_slot)
{
    const uint64_t h = hint.slot;
    if (hint.lock == lock && h < lock->num_owners) {
        tracked_rwlock_owner_t *slot = &lock->owners[h];
        if (slot->count == 0) {
            if (free_slot != nullptr)
                *free_slot = h;
            return nullptr;
        }
        if (pthread_equal(slot->thread, self))
            return slot;
    }
    return scan_owners(lock, self, free_slot);
}

void remember(const tracked_rwlock_t *lock, uint64_t slot)
{
    hint.lock = lock;
    hint.slot = slot;
}

// Takes the system lock (bounded by a whole-second wall-clock deadline unless
// timeout_sec is 0) and records the hold; a hold that cannot be recorded is
// given back at once.
int take(tracked_rwlock_t *lock, uint32_t timeout_sec, int32_t increment)
{
    if (lock == nullptr)
        return EINVAL;
    int rc;
    if (timeout_sec == 0) {
        rc = increment > 0 ? pthread_rwlock_rdlock(&lock->rwlock) : pthread_rwlock_wrlock(&lock->rwlock);
    } else {
        struct timespec deadline {
        };
        deadline.tv_sec = time(nullptr) + static_cast<time_t>(timeout_sec);
        deadline.tv_nsec = 0;
        rc = increment > 0 ? pthread_rwlock_timedrdlock(&lock->rwlock, &deadline)
                           : pthread_rwlock_timedwrlock(&lock->rwlock, &deadline);
    }
    if (rc != 0)
        return rc;
    rc = tracked_rwlock_update_owner(lock, increment);
    if (rc != 0)
        pthread_rwlock_unlock(&lock->rwlock);
    return rc;
}

} // namespace

extern "C" {

int tracked_rwlock_update_owner(tracked_rwlock_t *lock, int32_t increment)
{
    int rc = CONTENDED_LOCK(&lock->owners_mutex);
    if (rc != 0)
        return rc;

    const pthread_t self = current_thread();
    uint64_t slot_index = 0;
    tracked_rwlock_owner_t *owner = find_owner(lock, self, &slot_index);
    if (owner != nullptr) {
        TRACKED_LOCKS_CHECK(owner->count == 0 || (owner->count < 0 && increment < 0) ||
                                (owner->count > 0 && increment > 0),
                            "int tracked_rwlock_update_owner(tracked_rwlock_t *, int32_t)");
        owner->count += increment;
        pthread_mutex_unlock(&lock->owners_mutex);
        remember(lock, static_cast<uint64_t>(owner - lock->owners));
        return 0;
    }

    if (slot_index == lock->num_owners) {
        // No free slot below the high-water mark: use the next one, growing
        // the array geometrically when it is full.
        if (lock->num_owners == lock->max_owners) {
            const uint64_t capacity = lock->max_owners == 0 ? first_capacity : lock->num_owners * 2;
            void *grown = nullptr;
            if (capacity <= SIZE_MAX / sizeof(tracked_rwlock_owner_t))
                grown = TRACKED_LOCKS_REALLOC(lock->owners, capacity * sizeof(tracked_rwlock_owner_t));
            if (grown == nullptr) {
                pthread_mutex_unlock(&lock->owners_mutex);
                return ENOMEM;
            }
            lock->owners = static_cast<tracked_rwlock_owner_t *>(grown);
            lock->max_owners = capacity;
        }
        ++lock->num_owners;
    }

    tracked_rwlock_owner_t *slot = &lock->owners[slot_index];
    slot->thread = self;
    slot->count = increment;
    pthread_mutex_unlock(&lock->owners_mutex);
    remember(lock, slot_index);
    return 0;
}

TRACKED_LOCKS_API int tracked_rwlock_init(tracked_rwlock_t *lock)
{
    if (lock == nullptr)
        return EINVAL;
    int rc = pthread_rwlock_init(&lock->rwlock, nullptr);
    if (rc != 0)
        return rc;

    std::memset(&lock->owners_mutex, 0, sizeof(lock->owners_mutex));
    pthread_mutexattr_t attr;
    rc = pthread_mutexattr_init(&attr);
    if (rc != 0)
        return rc;
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    if (rc == 0)
        rc = pthread_mutex_init(&lock->owners_mutex, &attr);
    const int destroy_rc = pthread_mutexattr_destroy(&attr);
    if (rc == 0)
        rc = destroy_rc;
    if (rc != 0)
        return rc;

    lock->owners = nullptr;
    lock->num_owners = 0;
    lock->max_owners = 0;
    return 0;
}

TRACKED_LOCKS_API int tracked_rwlock_rdlock(tracked_rwlock_t *lock, uint32_t timeout_sec)
{
    return take(lock, timeout_sec, +1);
}

TRACKED_LOCKS_API int tracked_rwlock_wrlock(tracked_rwlock_t *lock, uint32_t timeout_sec)
{
    return take(lock, timeout_sec, -1);
}

TRACKED_LOCKS_API int tracked_rwlock_unlock(tracked_rwlock_t *lock, int release_all)
{
    if (lock == nullptr)
        return EINVAL;
    int rc = CONTENDED_LOCK(&lock->owners_mutex);
    if (rc != 0)
        return rc;

    tracked_rwlock_owner_t *owner = find_owner(lock, current_thread(), nullptr);
    if (owner == nullptr) {
        pthread_mutex_unlock(&lock->owners_mutex);
        return 0;
    }
    // Each system release comes before the matching step of the count;
    // the release's own result says nothing the table does not know.
    do {
        (void)pthread_rwlock_unlock(&lock->rwlock);
        owner->count += owner->count > 0 ? -1 : 1;
    } while (release_all != 0 && owner->count != 0);
    const uint64_t slot_index = static_cast<uint64_t>(owner - lock->owners);
    pthread_mutex_unlock(&lock->owners_mutex);
    remember(lock, slot_index);
    return 0;
}

} // extern "C"
