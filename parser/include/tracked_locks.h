/*
 * libtracked_locks: a reader-writer lock that records which threads hold it
 * and how many holds each has. Nested read holds are counted; a write hold is
 * counted negative. Waits may be bounded in whole seconds, and a thread
 * releases only what it holds itself, one hold or all of them at once.
 *
 * The record is the caller's storage (a static or a member of a larger
 * record). There is no destroy operation: the owner table of a lock lives
 * until the process ends.
 *
 * Every operation returns 0 on success, otherwise an errno value (the system
 * call's own error, passed on unchanged, or ENOMEM when the owner table cannot
 * grow).
 */
#ifndef TRACKED_LOCKS_H
#define TRACKED_LOCKS_H

/* The lock embeds POSIX types, which a strict ISO C compilation does not see
 * unless it asks for POSIX: when nothing has been asked for yet, ask for it. */
#if defined(__STRICT_ANSI__) && !defined(_POSIX_C_SOURCE) && !defined(_XOPEN_SOURCE) && !defined(_GNU_SOURCE) &&       \
    !defined(_DEFAULT_SOURCE)
#define _POSIX_C_SOURCE 200809L
#endif

#include <pthread.h>
#include <stdint.h>

#if defined(__GNUC__)
#define TRACKED_LOCKS_API __attribute__((visibility("default")))
#else
#define TRACKED_LOCKS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One slot of the owner table. count > 0: that many read holds of thread;
 * count < 0: minus the number of its write holds; count == 0: the slot is free,
 * whatever thread holds. */
typedef struct tracked_rwlock_owner {
    pthread_t thread;
    int32_t count;
} tracked_rwlock_owner_t;

typedef struct tracked_rwlock {
    pthread_rwlock_t rwlock;        /* the lock readers and writers really take */
    pthread_mutex_t owners_mutex;   /* error-checking; guards the four fields below */
    tracked_rwlock_owner_t *owners; /* null until the first hold is recorded */
    uint64_t num_owners;            /* slots written so far; never decreases */
    uint64_t max_owners;            /* slots allocated */
} tracked_rwlock_t;

/* Prepares lock with an empty owner table. The lock is unusable until this
 * returns 0. */
TRACKED_LOCKS_API int tracked_rwlock_init(tracked_rwlock_t *lock);

/* Takes a read hold (nested holds by one thread are counted). timeout_sec 0
 * waits without limit; otherwise the wait ends at the next whole second of
 * wall-clock time timeout_sec seconds from now, with ETIMEDOUT. */
TRACKED_LOCKS_API int tracked_rwlock_rdlock(tracked_rwlock_t *lock, uint32_t timeout_sec);

/* Takes the write hold, with the same timeout rule. */
TRACKED_LOCKS_API int tracked_rwlock_wrlock(tracked_rwlock_t *lock, uint32_t timeout_sec);

/* Releases one hold of the calling thread, or every hold it has when
 * release_all is not 0. A thread that holds nothing may call it: it returns 0
 * and the lock is not touched. */
TRACKED_LOCKS_API int tracked_rwlock_unlock(tracked_rwlock_t *lock, int release_all);

#ifdef __cplusplus
}
#endif

#endif
