/* Descriptor input and output with POSIX read/write semantics. */
#ifndef ZT_IO_H
#define ZT_IO_H

#include <stddef.h>
#include <sys/types.h>

#include "platform_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* As read(2): bytes read, 0 at end of input, -1 with errno on failure. */
PLATFORM_API ssize_t zt_read(int fd, void *buf, size_t count);
/* As write(2): bytes written (possibly fewer than count), -1 with errno. */
PLATFORM_API ssize_t zt_write(int fd, const void *buf, size_t count);

#ifdef __cplusplus
}
#endif

#endif
