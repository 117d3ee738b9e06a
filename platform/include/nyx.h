/*
 * The error-message facility. A message is described by a constant record that
 * the reporting library exports; the facility renders the call's arguments
 * through the record's format and files the result with the system logger.
 */
#ifndef NYX_H
#define NYX_H

#include <stdint.h>

#include "platform_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fixed layout, 72 bytes, exchanged with the facility byte for byte. */
typedef struct nyx_msg_rec {
    uint64_t reserved0;        /*  0 */
    const char *format;        /*  8: printf format of the message text */
    uint64_t reserved16;       /* 16 */
    const char *facility;      /* 24: the reporting component, e.g. "LIBFERRY" */
    const char *category;      /* 32: the message's category, e.g. "MGBL" */
    const char *name;          /* 40: the message's own name */
    uint8_t attrs[8];          /* 48: attrs[2] is the syslog severity (0..7) */
    uint64_t reserved56;       /* 56 */
    uint16_t ids[4];           /* 64: component and message numbers */
} nyx_msg_rec_t;

/* Renders the variable arguments through rec->format and files the message
 * with syslog as "FACILITY-CATEGORY-SEVERITY-NAME: text". severity is the
 * caller's severity (0..7); an out-of-range value falls back to the record's.
 * Returns 0, or EINVAL for a null record or format. */
PLATFORM_API int nyx_errmsg(const nyx_msg_rec_t *rec, int severity, ...);

#ifdef __cplusplus
}
#endif

#endif
