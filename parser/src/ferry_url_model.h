/* The URL model's internal steps: what the parser, the composer, the
 * protocol table and the transports share about a record. */
#ifndef FERRY_URL_MODEL_H
#define FERRY_URL_MODEL_H

#include <stddef.h>

#include "ferry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The per-protocol facts (scheme names, limits, prompt flags, mount
 * directories, transports) are in the protocol table, ferry_protocols.h. */
/* Columns of the limits table, in the record's field order. */
enum {
    FERRY_FIELD_USERNAME = 0,
    FERRY_FIELD_PASSWORD = 1,
    FERRY_FIELD_HOST = 2,
    FERRY_FIELD_PORT = 3,
    FERRY_FIELD_VRFNAME = 4,
    FERRY_FIELD_FILEPATH = 5
};
/* The scheme text of a protocol, or "<unknown_protocol>". */
const char *ferry_protocol_scheme(int protocol);
/* The directory a mounted protocol's files are reached below ("/mnt/fuse/ftp/"),
 * or null for a protocol that is not mounted. */
const char *ferry_protocol_mount_dir(int protocol);
/* Nonzero when text is exactly "default". */
int ferry_vrf_is_default(const char *text);
/* The VRF a transfer of url goes through: its name, or null when the record
 * names none or "default" (the default routing table). */
const char *ferry_vrf_in_effect(const ferry_parsed_url_t *url);
/* ferry_scheme_to_protocol for the parser's own use (a direct call). */
ferry_protocol_t ferry_scheme_lookup(const char *scheme, size_t len);
int ferry_percent_decode_append(dyn_str_t *out, const char *text);
/* Where a URL text writes its path: the bytes after the slash that ends the
 * authority, to the end of the text, as the user wrote them (escapes not
 * decoded); the query starts at the first '?' among them (an escaped %3f is
 * part of a name). Offsets are into the text that was parsed. */
typedef struct ferry_written_path {
    int has_path;    /* zero: no URL, or a URL that ends with its authority */
    size_t path_at;  /* first byte of the path */
    size_t path_len; /* up to the end of the text */
    size_t query_at; /* the '?' that starts the query, or path_at + path_len */
} ferry_written_path_t;
/* ferry_parsed_url_parse without making a local path absolute (nothing on
 * the file system is looked at), telling where the text writes the path the
 * record holds decoded. The public parse is this step, then the local path's
 * conversion. */
int ferry_parse_url_written(ferry_parsed_url_t *url, const char *text, ferry_written_path_t *written);
int convert_to_abspath(ferry_parsed_url_t *url);
/* Composes the text by which a transport reaches the location: the path below
 * the protocol's mount directory, or the request URL. A mount path is always
 * <mount dir><authority>/<path>, with no other '/', an authority that is not
 * empty, and neither component "." or "..": a record that would compose
 * otherwise is refused with EINVAL and a report. */
int url_to_path(const ferry_parsed_url_t *url, dyn_str_t *out, int vrf_allowed);
/* The request URL of a record up to its path: url_to_path's text for a
 * protocol without a mount directory (VRF not written), up to and including
 * the slash that ends the authority; the caller appends the request's path.
 * A failure is reported as url_to_path reports it, and leaves out empty. */
int ferry_request_url_base(const ferry_parsed_url_t *url, dyn_str_t *out);
/* The mounted path of an FTP/TFTP record (VRF included), without a report:
 * EINVAL for another protocol or a record that does not name one file below
 * its mount directory. */
int ferry_mount_path(const ferry_parsed_url_t *url, dyn_str_t *out);
/* Checks a remote record before any transport contacts anything: the port is
 * decimal digits from 1 to 65535; the host a host name (letters, digits, '-',
 * '_', '.'), an IPv4 address or a bracketed IPv6 address with an optional
 * zone id; the VRF a Linux interface name (at most 15 bytes, no '/', blank or
 * control character); user name and password free of control characters;
 * the path without a "." or ".." segment (also escaped), and for the
 * transports that move one file (FTP, TFTP, scp) naming one (not empty, not
 * ending in '/').
 * Returns 0, or EINVAL after a report (the password never shown). */
int ferry_check_remote_url(const ferry_parsed_url_t *url);

#ifdef __cplusplus
}
#endif

#endif
