/*
 * kwprobe: exercises the configuration-generation library's display-order
 * list and sanitize keyword lists, and reports on standard error whether the
 * library answers as expected. Exit status 0 when every check passes, 1 at
 * the first check that does not (no later check runs).
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "nvgen.h"

/* Keyword lists are written here; no call is told it is larger than 25. */
static char buf[64];
/* Source line of the check being run, reported when it fails. */
static int check_line;

static void list_partitions(void)
{
    nvgen_display_order_list_t *handle = NULL;
    if (nvgen_get_display_order_list(&handle) == 0) {
        for (;;) {
            const nvgen_display_order_entry_t *entry = NULL;
            nvgen_get_display_order_list_next(handle, &entry, 0);
            if (entry == NULL)
                break;
            fprintf(stderr, "\nPartition: %s\n", (const char *)entry + NVGEN_ENTRY_NAME_OFFSET);
        }
    }
    nvgen_display_order_list_free(&handle);
}

/* Passes when the call returns exactly want. */
static int expect_error(uint32_t flags, char *out, size_t size, int want)
{
    memset(buf, 0, sizeof(buf));
    return nvgen_sanitize_flags_to_kw_list(flags, out, size) == want;
}

/* Passes when the call returns 0 and out then holds want. */
static int expect_result(uint32_t flags, char *out, size_t size, const char *want)
{
    memset(buf, 0, sizeof(buf));
    int int_rc = nvgen_sanitize_flags_to_kw_list(flags, out, size);
    if (int_rc == 0 && strcmp(out, want) == 0)
        return 1;
    fprintf(stderr, "kwprobe: int_rc = (%d)%s, buf = '%s'\n", int_rc, strerror(int_rc), out);
    return 0;
}

#define CHECK_ERROR(flags, out, size, want)                                                                            \
    do {                                                                                                               \
        check_line = __LINE__;                                                                                         \
        if (!expect_error((flags), (out), (size), (want)))                                                             \
            return 0;                                                                                                  \
    } while (0)

#define CHECK_RESULT(flags, out, size, want)                                                                           \
    do {                                                                                                               \
        check_line = __LINE__;                                                                                         \
        if (!expect_result((flags), (out), (size), (want)))                                                            \
            return 0;                                                                                                  \
    } while (0)

/* Returns 1 when every check passes; stops at the first that does not. */
static int test_nvgen_sanitize_flags_to_kw_list(void)
{
    CHECK_ERROR(0xFFFFFFFFu, NULL, 0, EINVAL);
    CHECK_ERROR(0, NULL, 0, EINVAL);
    CHECK_ERROR(0, buf, 0, EINVAL);
    CHECK_ERROR(0, buf, 7, ENAMETOOLONG);
    CHECK_RESULT(0, buf, 8, "ns_none");
    CHECK_ERROR(31, buf, 6, ENAMETOOLONG);
    CHECK_RESULT(31, buf, 7, "ns_all");
    CHECK_ERROR(1, buf, 12, ENAMETOOLONG);
    CHECK_RESULT(1, buf, 13, "ns_passwords");
    CHECK_ERROR(9, buf, 24, ENAMETOOLONG);
    CHECK_RESULT(9, buf, 25, "ns_passwords ns_comments");
    return 1;
}

int main(void)
{
    list_partitions();
    if (!test_nvgen_sanitize_flags_to_kw_list()) {
        fprintf(stderr, "test_nvgen_sanitize_flags_to_kw_list failed on line %d\n", check_line);
        fprintf(stderr, "kwprobe: failed %d tests\n", 1);
        return 1;
    }
    fprintf(stderr, "kwprobe: all tests passed\n");
    return 0;
}
