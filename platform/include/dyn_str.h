/*
 * Dynamic strings: a growable, zero-terminated byte string held by value.
 *
 * `str` and `len` are public: `str` is the text (null until the string first
 * receives storage), `len` its length before the terminator. An all-zero
 * record is a valid empty string. Results are 0 or an errno value.
 */
#ifndef DYN_STR_H
#define DYN_STR_H

#include <stddef.h>

#include "platform_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dyn_str {
    char *str;   /* zero-terminated text, or null when no storage yet */
    size_t len;  /* bytes before the terminator */
    size_t cap;  /* private: bytes allocated at str */
} dyn_str_t;

/* Makes s an empty string with room for capacity bytes (s is zero-filled first).
 * ENOMEM when the storage cannot be had; nothing is left to release then. */
PLATFORM_API int dyn_str_init(dyn_str_t *s, size_t capacity);
/* Makes s empty without storage. */
PLATFORM_API void dyn_str_zero_init(dyn_str_t *s);
/* Empties s, keeping its storage. Harmless on an all-zero record. */
PLATFORM_API void dyn_str_clear(dyn_str_t *s);
/* Releases the storage; s becomes all-zero. Harmless on an all-zero record. */
PLATFORM_API void dyn_str_free(dyn_str_t *s);
/* Appends a zero-terminated text; a null text appends nothing and returns 0. */
PLATFORM_API int dyn_str_append_str(dyn_str_t *s, const char *text);
/* Appends the n bytes at text, whose length the caller already knows, and a
 * terminator: no scan for a zero byte (a zero byte among the n counts in len).
 * Like dyn_str_append_str, it gives an all-zero record storage even when n
 * is 0 (text may then be null). On failure s is left as it was. */
PLATFORM_API int dyn_str_append_len(dyn_str_t *s, const char *text, size_t n);
/* Appends the byte c (also the zero byte, which then counts in len). */
PLATFORM_API int dyn_str_append_char(dyn_str_t *s, int c);
/* Sets len to the length of str up to its first zero byte. */
PLATFORM_API void dyn_str_recalc_len(dyn_str_t *s);

/* Test seam: make the n-th storage request from now on fail with ENOMEM
 * (1 = the next one). 0 switches failure injection off. Returns the number of
 * storage requests made since the last call, so a test can size a sweep. */
PLATFORM_API unsigned long dyn_str_fail_nth_alloc(unsigned long n);

#ifdef __cplusplus
}
#endif

#endif
