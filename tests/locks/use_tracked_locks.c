/* The lock used from C, as the operating system's components use it: the
 * header's record and calls as a C compiler sees them. Exit status 0 when
 * every step gives what it should, else the number of the failing step. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "tracked_locks.h"

static tracked_rwlock_t lock;

#define STEP(n, cond)                                                                                                  \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "step %d failed: %s\n", (n), #cond);                                                       \
            return (n);                                                                                                \
        }                                                                                                              \
    } while (0)

int main(void)
{
    STEP(1, tracked_rwlock_init(&lock) == 0);
    STEP(2, lock.owners == NULL && lock.num_owners == 0 && lock.max_owners == 0);
    STEP(3, tracked_rwlock_rdlock(&lock, 0) == 0 && tracked_rwlock_rdlock(&lock, 2) == 0);
    STEP(4, lock.num_owners == 1 && lock.max_owners == 64 && lock.owners[0].count == 2 &&
                pthread_equal(lock.owners[0].thread, pthread_self()));
    STEP(5, tracked_rwlock_unlock(&lock, 1) == 0 && lock.owners[0].count == 0);
    STEP(6, tracked_rwlock_wrlock(&lock, 1) == 0 && lock.owners[0].count == -1);
    STEP(7, tracked_rwlock_unlock(&lock, 0) == 0 && lock.owners[0].count == 0);
    STEP(8, tracked_rwlock_unlock(&lock, 0) == 0 && lock.num_owners == 1);
    free(lock.owners);
    return 0;
}
