/*
 * Taking a mutex that other threads may hold: try first, and only when it is
 * busy announce the coming wait to the contended-lock registration, block,
 * and withdraw the announcement. Shared by libferry and libtracked_locks.
 */
#ifndef CONTENDED_LOCK_H
#define CONTENDED_LOCK_H

#include <errno.h>
#include <pthread.h>

#include "ptd.h"

/* Returns 0 when the mutex is held, else the error of the try or the lock. */
static inline int contended_lock(pthread_mutex_t *mutex, const char *func, int line)
{
    int rc = pthread_mutex_trylock(mutex);
    if (rc != EBUSY)
        return rc;
    ptd_set_mutex_block(mutex, func, line);
    rc = pthread_mutex_lock(mutex);
    ptd_unset_mutex_block();
    return rc;
}

#define CONTENDED_LOCK(mutex) contended_lock((mutex), __func__, __LINE__)

#endif
