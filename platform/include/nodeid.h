/*
 * Node-address service: the internal IPv4 address of a node of the system,
 * and the texts of the platform's error values.
 *
 * Mapping: node number n, from 1 to 4094, has the address 127.100.(n >> 8).(n & 0xff)
 * on the internal network 127.100.0.0/20 (a loopback range here, so a node URL
 * reaches this machine). Any other node number is refused with CERR_NODEID_RANGE.
 *
 * A platform error value is 0 for success; otherwise its low 9 bits hold an
 * errno value and the bits above name the component that raised it.
 */
#ifndef NODEID_H
#define NODEID_H

#include <stdint.h>

#include "platform_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int cerr_t;

#define CERR_NODEID_COMPONENT 0x4e0000
#define CERR_ERRNO(err) ((err) & 0x1ff)
/* Node number outside 1..4094: carries ENODEV. */
#define CERR_NODEID_RANGE (CERR_NODEID_COMPONENT | 19)
/* Null address pointer: carries EINVAL. */
#define CERR_NODEID_INVAL (CERR_NODEID_COMPONENT | 22)
#define NODEID_MIN 1
#define NODEID_MAX 4094

/* Stores the node's internal IPv4 address into *addr, first octet in the most
 * significant byte. Returns 0 or a platform error value. */
PLATFORM_API cerr_t nodeid_to_InternalEtherIPAddr(int nodeid, uint32_t *addr);
/* The text of a platform error value (never null). */
PLATFORM_API const char *cerr_strerror(cerr_t err);

#ifdef __cplusplus
}
#endif

#endif
