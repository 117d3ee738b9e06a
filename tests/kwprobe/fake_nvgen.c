/*
 * Faulty stand-ins for single calls of the configuration-generation library,
 * preloaded in front of the real one to see how the check program reports a
 * library that misbehaves. One fault per build, chosen by a FAKE_* define;
 * every other call reaches the real library.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "nvgen.h"

typedef int (*kw_list_fn)(uint32_t, char *, size_t);

__attribute__((unused)) static int real_kw_list(uint32_t flags, char *buf, size_t size)
{
    kw_list_fn real = (kw_list_fn)dlsym(RTLD_NEXT, "nvgen_sanitize_flags_to_kw_list");
    return real == NULL ? ENOSYS : real(flags, buf, size);
}

#if defined(FAKE_WRONG_TEXT)
/* Answers the single-keyword check with a misspelt keyword. */
int nvgen_sanitize_flags_to_kw_list(uint32_t flags, char *buf, size_t size)
{
    if (flags == 1 && buf != NULL && size >= 13) {
        strcpy(buf, "ns_password");
        return 0;
    }
    return real_kw_list(flags, buf, size);
}
#elif defined(FAKE_WRONG_CODE)
/* Refuses the two-keyword list that does not fit with the wrong code. */
int nvgen_sanitize_flags_to_kw_list(uint32_t flags, char *buf, size_t size)
{
    if (flags == 9 && size == 24)
        return EINVAL;
    return real_kw_list(flags, buf, size);
}
#elif defined(FAKE_RESULT_REFUSED)
/* Refuses the empty set even where it fits. */
int nvgen_sanitize_flags_to_kw_list(uint32_t flags, char *buf, size_t size)
{
    if (flags == 0 && buf != NULL && size == 8)
        return ENAMETOOLONG;
    return real_kw_list(flags, buf, size);
}
#elif defined(FAKE_EMPTY_LIST)
/* A list without entries. */
int nvgen_get_display_order_list_next(nvgen_display_order_list_t *handle, const nvgen_display_order_entry_t **entry,
                                      uint32_t flags)
{
    (void)handle;
    (void)flags;
    *entry = NULL;
    return 0;
}
#elif defined(FAKE_LIST_FAILS)
/* The list cannot be had; releasing is announced so the test sees it. */
int nvgen_get_display_order_list(nvgen_display_order_list_t **handle)
{
    (void)handle;
    return ENOMEM;
}

int nvgen_display_order_list_free(nvgen_display_order_list_t **handle)
{
    fprintf(stderr, "fake: list freed, handle %s\n", (handle != NULL && *handle == NULL) ? "null" : "set");
    return 0;
}
#else
#error "choose a fault: FAKE_WRONG_TEXT, FAKE_WRONG_CODE, FAKE_RESULT_REFUSED, FAKE_EMPTY_LIST or FAKE_LIST_FAILS"
#endif
