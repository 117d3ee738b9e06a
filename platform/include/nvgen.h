/*
 * Configuration-generation library (stand-in): the partitions of the device's
 * configuration in the order the configuration is displayed, and the keyword
 * list for a set of sanitize flags.
 *
 * Display-order list. nvgen_get_display_order_list() allocates an iterator and
 * stores it in *handle; each nvgen_get_display_order_list_next() call stores
 * the next entry in *entry, or null after the last one; and
 * nvgen_display_order_list_free() releases the iterator and sets *handle to
 * null (a null *handle is accepted). Entries are opaque, with one guarantee:
 * a NUL-terminated partition name starts NVGEN_ENTRY_NAME_OFFSET (8) bytes
 * into every entry. Entries belong to the library and stay valid for the life
 * of the process.
 *
 * Sanitize flags. Each flag names what a sanitized configuration leaves out:
 *   bit 0  ns_passwords   passwords and password hashes
 *   bit 1  ns_keys        pre-shared and private keys
 *   bit 2  ns_communities SNMP community strings
 *   bit 3  ns_comments    comments and descriptions
 *   bit 4  ns_addresses   host addresses
 * The empty set is written "ns_none" and the full set "ns_all"; any other set
 * is its keywords in bit order, separated by one blank.
 */
#ifndef NVGEN_H
#define NVGEN_H

#include <stddef.h>
#include <stdint.h>

#include "platform_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nvgen_display_order_list nvgen_display_order_list_t;
typedef struct nvgen_display_order_entry nvgen_display_order_entry_t;

#define NVGEN_ENTRY_NAME_OFFSET 8

#define NVGEN_SANITIZE_PASSWORDS 0x01u
#define NVGEN_SANITIZE_KEYS 0x02u
#define NVGEN_SANITIZE_COMMUNITIES 0x04u
#define NVGEN_SANITIZE_COMMENTS 0x08u
#define NVGEN_SANITIZE_ADDRESSES 0x10u
#define NVGEN_SANITIZE_ALL 0x1Fu

/* Returns 0 and a fresh iterator in *handle; EINVAL for a null handle,
 * ENOMEM when the iterator cannot be allocated (*handle is then null). */
PLATFORM_API int nvgen_get_display_order_list(nvgen_display_order_list_t **handle);

/* Stores the next entry in *entry, or null at the end, and returns 0. flags
 * must be 0. EINVAL for a null handle or entry or other flags. */
PLATFORM_API int nvgen_get_display_order_list_next(nvgen_display_order_list_t *handle,
                                                   const nvgen_display_order_entry_t **entry, uint32_t flags);

/* Releases the iterator in *handle, if any, and sets *handle to null. Returns
 * 0; EINVAL for a null handle pointer. */
PLATFORM_API int nvgen_display_order_list_free(nvgen_display_order_list_t **handle);

/* Writes the keyword list of flags into buf (size bytes, terminator
 * included). Returns 0; EINVAL for bits outside NVGEN_SANITIZE_ALL, a null
 * buf or a size of 0; ENAMETOOLONG when the text and its terminator do not
 * fit (buf is then left as it was). */
PLATFORM_API int nvgen_sanitize_flags_to_kw_list(uint32_t flags, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
