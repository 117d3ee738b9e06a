/*
 * Internal steps of libtracked_locks, visible to the library's own sources and
 * to white-box tests that link a private static copy of it.
 */
#ifndef TRACKED_LOCKS_INTERNAL_H
#define TRACKED_LOCKS_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "tracked_locks.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Records a hold the calling thread has just obtained: +1 for a read hold,
 * -1 for the write hold. */
int tracked_rwlock_update_owner(tracked_rwlock_t *lock, int32_t increment);

#ifdef TRACKED_LOCKS_TEST_HOOKS
/* The allocator the owner table grows with; a test may replace it to make a
 * growth fail. Exists only in the white-box build, never in the shipped one. */
extern void *(*tracked_rwlock_realloc_fn)(void *ptr, size_t size);
#endif

#ifdef __cplusplus
}
#endif

#endif
