/*
 * Internal steps of libferry shared between its modules. Nothing here is
 * exported from the shared library; white-box tests reach these through the
 * static archive.
 */
#ifndef FERRY_INTERNAL_H
#define FERRY_INTERNAL_H

#include <stdint.h>
#include <stdio.h>

#include "ferry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Report under the calling function's own name and line, to both outputs. */
#define FERRY_REPORT(...) ferry_report_err(1, 1, __func__, __LINE__, __VA_ARGS__)
/* Report under another function's name (a step reported in that step's name). */
#define FERRY_REPORT_AS(name, ...) ferry_report_err(1, 1, (name), __LINE__, __VA_ARGS__)

/* ---- error reporting ---- */
/* Opens path with mode (large-file fopen); on failure reports under
 * "fopen_wrapper", naming caller/caller_line, showing display (or the path
 * when display is null), stores a null stream and returns errno. */
int fopen_wrapper(const char *path, const char *mode, FILE **out, const char *caller, int caller_line,
                  const char *display);
#define FOPEN_WRAPPER(path, mode, out, display) fopen_wrapper((path), (mode), (out), __func__, __LINE__, (display))

/* ---- URL model ---- */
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
int convert_to_abspath(ferry_parsed_url_t *url);
/* Composes the text by which a transport reaches the location: the path below
 * the protocol's mount directory, or the request URL. A mount path is always
 * <mount dir><authority>/<path>, with no other '/', an authority that is not
 * empty, and neither component "." or "..": a record that would compose
 * otherwise is refused with EINVAL and a report. */
int url_to_path(const ferry_parsed_url_t *url, dyn_str_t *out, int vrf_allowed);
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

/* ---- copy endpoints and the copy engine ---- */
int ferry_file_open_tmp(ferry_file_t *file);
/* The name by which descriptor fd of this process is reached by path
 * ("/proc/<pid>/fd/<fd>": a program the copy runs opens it too), into buf of
 * FERRY_FD_PATH_SIZE bytes. */
#define FERRY_FD_PATH_SIZE 40
void ferry_fd_path(int fd, char *buf);
/* Display form of a path or URL text with the password masked, into out. */
int ferry_display_path(const char *path, dyn_str_t *out);
/* The same for a mounted path whose authority starts at offset authority. */
int ferry_display_mounted_path(const char *path, size_t authority, dyn_str_t *out);
int ferry_local(ferry_file_t src, ferry_file_t dest);
/* ferry_local into a copy's own temporary file: a source that cannot seek
 * (a FIFO, a pipe) is read from where it stands instead of refused. */
int ferry_local_stage(ferry_file_t src, ferry_file_t dest);
/* Writes the whole content of a staged temporary file, from its first byte,
 * to the descriptor out at out's own position (an O_APPEND descriptor
 * appends). Returns 0 or the errno value (reported). */
int ferry_write_staged(FILE *staged, int out);
/* The descriptor that a local path names in this process (/proc/self/fd/N,
 * /proc/<own pid>/fd/N, /dev/fd/N, /dev/stdin, /dev/stdout, /dev/stderr),
 * or -1. Such a path is a stream of the caller's, never a file to reopen. */
int ferry_descriptor_named(const char *path);
/* A download by a transport that writes a named file: fetch is called with
 * the path of a temporary file of the copy's own and fills it; only when it
 * returns 0 does the content reach path (replaced, written in place, or
 * written into the descriptor the path names). Returns fetch's result or an
 * errno value (reported). */
int ferry_fetch_to_path(const char *path, int (*fetch)(const char *tmp_path, void *arg), void *arg);
int ferry_internal(ferry_file_t src, ferry_file_t dest);
/* ferry_copy's body; *rc_out (when not null) receives ferry()'s result. With
 * neither options nor outcome it runs the engine alone (ferry()). */
int ferry_copy_run(ferry_file_t src, ferry_file_t dest, const ferry_copy_options_t *options,
                   ferry_outcome_t *outcome, int *rc_out);
/* A transport notes that its source plainly does not exist (no such remote
 * file), as opposed to any other failure; each copy starts with it clear. */
void ferry_note_missing_source(void);
int ferry_source_was_missing(void);

/* ---- remote transports ---- */
int ferry_remote(ferry_file_t src, ferry_file_t dest);
/* The words for the result rc of a transfer whose remote side is remote
 * (null: a local copy): an HTTP(S) transfer returns 1 or the client's own
 * codes, an scp transfer the runner's exit status (0x100 + status) or signal
 * (0x200 + signal), everything else an errno value. The text is in buf or
 * static; it never holds the password. */
const char *ferry_result_text(const ferry_parsed_url_t *remote, int rc, char *buf, size_t size);
int ferry_remote_ftp(ferry_file_t src, ferry_file_t dest);
int ferry_remote_tftp(ferry_file_t src, ferry_file_t dest);
int ferry_remote_scp(ferry_file_t src, ferry_file_t dest);
int scp_url_to_path(dyn_str_t *out, ferry_file_t endpoint);
int ferry_remote_http(ferry_file_t src, ferry_file_t dest);
/* EINVAL, after a report, when src (the identity of an upload's source) is the
 * HTTP client's answer file, which the answer would overwrite; else 0. */
struct stat;
int ferry_http_refuse_answer_file(const struct stat *src, const char *shown);
/* Forgets the words kept for this thread's last failed HTTP(S) transfer, which
 * ferry_result_text gives for its result until then. */
void ferry_http_forget_failure(void);

/* ---- prompting ---- */
int prompt_url_field(const char *label, const char *default_text, dyn_str_t *answer, int hidden, size_t max_len,
                     int allow_empty);

#ifdef __cplusplus
}
#endif

#endif
