/* Host and thread identity, number formatting and bounded copies. */
#ifndef ZT_UTIL_H
#define ZT_UTIL_H

#include <stddef.h>
#include <sys/types.h>

#include "platform_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the host's name into buf (always terminated when size > 0).
 * Returns 0, or an errno value (buf then holds the empty text). */
PLATFORM_API int zt_gethostname(char *buf, size_t size);
/* The calling thread's kernel thread id. */
PLATFORM_API pid_t zt_gettid(void);
/* Writes value in the given base (2..36, lower-case digits) into buf, which
 * must hold the text and its terminator: 12 bytes cover any int in base 10
 * (INT_MIN), 33 any int in base 2. Only base 10 shows a sign; other bases show
 * a negative value's two's complement bits. Another base gives the empty text.
 * Returns buf. */
PLATFORM_API char *itoa(int value, char *buf, int base);

/* Bounded copies. Each writes at most dest_size bytes into dest, always
 * terminates it when dest_size > 0, and returns 0 when everything fit or
 * ERANGE when the copy was cut. */
PLATFORM_API int __strcpy_to_buf(size_t dest_size, char *dest, const char *src);
/* Copies at most count bytes of src (stopping at its terminator). */
PLATFORM_API int __strncpy_to_buf(size_t dest_size, char *dest, const char *src, size_t count);
/* Copies exactly count bytes of src (which may hold zero bytes) and
 * terminates after them; a copy that exactly fills dest fits when its last
 * byte is a zero byte (a text copied with its terminator). */
PLATFORM_API int __memcpy_to_buf(size_t dest_size, char *dest, const void *src, size_t count);
/* As __strncpy_to_buf, but a src that does not fit copies nothing (dest
 * becomes the empty text) and returns ERANGE. */
PLATFORM_API int __strncpy_s_to_buf(size_t dest_size, char *dest, const char *src, size_t count);

#ifdef __cplusplus
}
#endif

#endif
