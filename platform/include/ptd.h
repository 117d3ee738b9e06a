/*
 * Contended-lock registration: a thread announces the mutex it is about to
 * block on, and withdraws the announcement once it holds it. The registrations
 * of the whole process can be listed, so that a stuck process can be diagnosed
 * (from a debugger: call ptd_dump_mutex_blocks(2)).
 */
#ifndef PTD_H
#define PTD_H

#include <pthread.h>
#include <stddef.h>
#include <sys/types.h>

#include "platform_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Records that the calling thread is about to wait for mutex, from func
 * (a text with static lifetime) at line. Never blocks; returns 0. */
PLATFORM_API int ptd_set_mutex_block(pthread_mutex_t *mutex, const char *func, int line);
/* Withdraws the calling thread's registration; returns 0. */
PLATFORM_API int ptd_unset_mutex_block(void);

/* One registration as listed. */
typedef struct ptd_mutex_block {
    pid_t tid;                /* kernel thread id of the waiting thread */
    pthread_mutex_t *mutex;   /* what it waits for */
    const char *func;         /* where it waits */
    int line;
} ptd_mutex_block_t;

/* Copies up to max current registrations into out; returns how many exist. */
PLATFORM_API size_t ptd_list_mutex_blocks(ptd_mutex_block_t *out, size_t max);
/* Writes one line per current registration to descriptor fd; returns the count. */
PLATFORM_API size_t ptd_dump_mutex_blocks(int fd);

#ifdef __cplusplus
}
#endif

#endif
