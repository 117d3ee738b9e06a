/* Descriptor input and output stand-in: the platform's zt_read/zt_write with
 * the plain POSIX read/write behaviour (short counts and EINTR are passed to
 * the caller, who handles them). */
#include "zt_io.h"

#include <unistd.h>

ssize_t zt_read(int fd, void *buf, size_t count)
{
    return read(fd, buf, count);
}

ssize_t zt_write(int fd, const void *buf, size_t count)
{
    return write(fd, buf, count);
}
