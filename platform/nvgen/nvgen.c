/*
 * Configuration-generation library stand-in: the display order of the
 * configuration's partitions and the sanitize keyword lists.
 */
#include "nvgen.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

/* An entry as the library keeps it; callers see it as opaque, except for the
 * name at NVGEN_ENTRY_NAME_OFFSET, so no field is read inside the library. */
struct nvgen_display_order_entry {
    // cppcheck-suppress unusedStructMember
    uint32_t order; /* position in the display, from 1 */
    // cppcheck-suppress unusedStructMember
    uint32_t reserved; /* keeps the name at its published offset */
    // cppcheck-suppress unusedStructMember
    char name[24];
};

_Static_assert(offsetof(struct nvgen_display_order_entry, name) == NVGEN_ENTRY_NAME_OFFSET,
               "the partition name must start at the published offset");

/* The running configuration is shown partition by partition in this order:
 * what later partitions refer to (features, users, VRFs, VLANs, policies)
 * comes before them, interfaces follow, routing processes and management
 * access come last. */
static const struct nvgen_display_order_entry display_order[] = {
    {1, 0, "version"},    /* software version the configuration was saved by */
    {2, 0, "hostname"},   /* device name and domain */
    {3, 0, "feature"},    /* enabled feature sets */
    {4, 0, "aaa"},        /* authentication, authorisation and accounting */
    {5, 0, "username"},   /* local user accounts and roles */
    {6, 0, "ssh"},        /* SSH server keys and settings */
    {7, 0, "snmp"},       /* SNMP agent, users and communities */
    {8, 0, "ntp"},        /* time servers */
    {9, 0, "logging"},    /* log destinations and levels */
    {10, 0, "vrf"},       /* VRF definitions */
    {11, 0, "vlan"},      /* VLAN definitions */
    {12, 0, "acl"},       /* access lists */
    {13, 0, "route-map"}, /* route maps and prefix lists */
    {14, 0, "interface"}, /* interfaces and their addresses */
    {15, 0, "router"},    /* routing processes */
    {16, 0, "line"},      /* console and terminal lines */
    {17, 0, "boot"},      /* boot images */
};

struct nvgen_display_order_list {
    size_t next;
};

int nvgen_get_display_order_list(nvgen_display_order_list_t **handle)
{
    if (handle == NULL)
        return EINVAL;
    *handle = calloc(1, sizeof(**handle));
    return *handle == NULL ? ENOMEM : 0;
}

int nvgen_get_display_order_list_next(nvgen_display_order_list_t *handle, const nvgen_display_order_entry_t **entry,
                                      uint32_t flags)
{
    if (handle == NULL || entry == NULL || flags != 0)
        return EINVAL;
    if (handle->next < sizeof(display_order) / sizeof(display_order[0]))
        *entry = &display_order[handle->next++];
    else
        *entry = NULL;
    return 0;
}

int nvgen_display_order_list_free(nvgen_display_order_list_t **handle)
{
    if (handle == NULL)
        return EINVAL;
    free(*handle);
    *handle = NULL;
    return 0;
}

static const char *const sanitize_keywords[] = {
    "ns_passwords", "ns_keys", "ns_communities", "ns_comments", "ns_addresses",
};

int nvgen_sanitize_flags_to_kw_list(uint32_t flags, char *buf, size_t size)
{
    if ((flags & ~NVGEN_SANITIZE_ALL) != 0 || buf == NULL || size == 0)
        return EINVAL;

    /* The longest text (every keyword but "ns_keys") has 52 characters; it
     * is built here and copied only when it fits. */
    char text[64];
    size_t len = 0;
    if (flags == 0 || flags == NVGEN_SANITIZE_ALL) {
        const char *word = flags == 0 ? "ns_none" : "ns_all";
        len = strlen(word);
        memcpy(text, word, len);
    } else {
        for (unsigned bit = 0; bit < sizeof(sanitize_keywords) / sizeof(sanitize_keywords[0]); ++bit) {
            if ((flags & (1u << bit)) == 0)
                continue;
            const size_t n = strlen(sanitize_keywords[bit]);
            if (len != 0)
                text[len++] = ' ';
            memcpy(text + len, sanitize_keywords[bit], n);
            len += n;
        }
    }
    if (len + 1 > size)
        return ENAMETOOLONG;
    memcpy(buf, text, len);
    buf[len] = '\0';
    return 0;
}
