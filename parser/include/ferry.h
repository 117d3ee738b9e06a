/*
 * libferry: copy a file between local paths and remote locations named by
 * URLs, open such a location as a stdio stream, and parse, edit and compose
 * the URLs.
 *
 * Results are 0 for success or an errno value (EINVAL for invalid input,
 * EINTR for anything the user cancelled); an HTTP(S) transfer may also end in
 * 1 or a code of the HTTP client. Failures are reported in words on standard
 * error and to the platform's error-message facility; a password never appears
 * in a report.
 *
 * Ownership: records are the caller's. ferry_parsed_url_t owns its six fields
 * (release with ferry_parsed_url_free); ferry_file_t borrows its path text and
 * stream unless its *_owned flags say otherwise (release with ferry_file_free);
 * openfile_t owns its endpoints until closefile.
 *
 * Thread safety: a function works only on the records it is given, so calls
 * on different records may run on any threads at once; calls on one record
 * need the caller's serialisation. Questions at the terminal (the prompting
 * below, and openfile's overwrite question) are asked one at a time for the
 * whole process: a thread whose question would overlap another's waits for
 * it. Reports are written whole, one line each. Nothing here is safe to call
 * from a signal handler.
 *
 * Fields and texts handed in are zero-terminated; a null pointer where a
 * record is required is a programming error (not checked unless said).
 */
#ifndef FERRY_H
#define FERRY_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "dyn_str.h"
#include "nyx.h"

#if defined(__GNUC__)
#define FERRY_API __attribute__((visibility("default")))
#define FERRY_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define FERRY_API
#define FERRY_PRINTF(f, a)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- URL model ------------------------------------------------------- */

typedef enum ferry_protocol {
    FERRY_PROTOCOL_UNKNOWN = 0,
    FERRY_PROTOCOL_FILE = 1,
    FERRY_PROTOCOL_RCP = 2, /* recognised, refused by transfers */
    FERRY_PROTOCOL_FTP = 3,
    FERRY_PROTOCOL_TFTP = 4,
    FERRY_PROTOCOL_HTTP = 5,
    FERRY_PROTOCOL_HTTPS = 6,
    FERRY_PROTOCOL_SCP = 7,
    FERRY_PROTOCOL_SFTP = 8 /* recognised, refused by transfers */
} ferry_protocol_t;

#define FERRY_PROTOCOL_COUNT 9

/* A URL split into a protocol and six text fields. Read str/len of a field
 * directly; an empty field has len 0 (its str may be null). */
typedef struct ferry_parsed_url {
    ferry_protocol_t protocol;
    dyn_str_t username;
    dyn_str_t password; /* stored unchanged; never shown in reports */
    dyn_str_t host;     /* an IPv6 address keeps its brackets */
    dyn_str_t port;
    dyn_str_t vrfname;
    dyn_str_t filepath; /* URL: after the slash that ends the authority; file: absolute */
} ferry_parsed_url_t;

/* Makes url empty with protocol UNKNOWN and no storage. Use on a record
 * whose fields hold nothing (anything they held is forgotten, not released).
 * Cannot fail. */
FERRY_API void ferry_parsed_url_zero_init(ferry_parsed_url_t *url);
/* The same, as the first step of a record's life: always returns 0. */
FERRY_API int ferry_parsed_url_init(ferry_parsed_url_t *url);
/* Empties every field (keeping its storage for reuse) and sets protocol
 * UNKNOWN. Cannot fail. */
FERRY_API void ferry_parsed_url_clear(ferry_parsed_url_t *url);
/* Releases every field's storage. The record may then be initialised again;
 * its fields must not be read before that. Cannot fail. */
FERRY_API void ferry_parsed_url_free(ferry_parsed_url_t *url);
/* The protocol whose scheme name the first len bytes of scheme equal or
 * begin (a zero byte ends the text early; "h" is http, "s" is scp): the first
 * match in the order file, rcp, ftp, tftp, http, https, scp, sftp. len 0 is
 * FILE; no match or a null scheme is UNKNOWN. Reads nothing else. */
FERRY_API ferry_protocol_t ferry_scheme_to_protocol(const char *scheme, size_t len);

/* Setters. Each replaces one field with a copy of the text (null or "" makes
 * it empty); the text may be the field's own (a value read back from it).
 * The record's protocol must be set: a setter on a record with protocol
 * UNKNOWN stops the process with an assertion report, in every build.
 * Return 0, EINVAL when the text is refused (reported), or ENOMEM (the field
 * is then empty). A text refused for its length leaves the field as it was. */
/* Refused: longer than the protocol's limit (127 bytes for http and https). */
FERRY_API int ferry_parsed_url_set_username(ferry_parsed_url_t *url, const char *username);
/* Refused: longer than the protocol's limit (127 bytes for http and https);
 * the report never shows the password. */
FERRY_API int ferry_parsed_url_set_password(ferry_parsed_url_t *url, const char *password);
/* Stores host, splitting off ":port" and ";vrf" (brackets protect IPv6 colons)
 * into the port and vrfname fields. Refused: a second port or VRF separator,
 * a bracket after either, or brackets that do not pair; the host field then
 * holds the unsplit text. */
FERRY_API int ferry_parsed_url_set_host(ferry_parsed_url_t *url, const char *host);
/* Never refused. */
FERRY_API int ferry_parsed_url_set_port(ferry_parsed_url_t *url, const char *port);
/* from_cli nonzero: a VRF given apart from the URL, which must agree with a
 * non-default VRF already in the record. Refused: longer than the protocol's
 * limit (31 bytes for http and https), or (from_cli, not a file URL) a VRF
 * other than "" and "default" that differs from a non-default one stored. */
FERRY_API int ferry_parsed_url_set_vrfname(ferry_parsed_url_t *url, const char *vrf, int from_cli);
/* Never refused. */
FERRY_API int ferry_parsed_url_set_filepath(ferry_parsed_url_t *url, const char *filepath);

/* Parsing. url must be initialised and empty. On failure the record holds
 * whatever was stored before the failing step: free it, do not use it. */

/* Parses a URL or a local path. A text whose part before its first ':'
 * (after leading slashes) names a protocol is a URL, split into the fields
 * with %XX decoded; anything else is a local path, decoded as a whole and
 * made absolute (symbolic links resolved when the file exists, else joined to
 * the working directory). Returns 0, EINVAL (null text, malformed URL or
 * escape, an http(s) field over its limit), ENOMEM, or the errno of realpath
 * or getcwd (reported). */
FERRY_API int ferry_parsed_url_parse(ferry_parsed_url_t *url, const char *text);
/* Stores in *protocol what ferry_parsed_url_parse would find: the named
 * protocol, or FILE for a local path; the text is parsed on a record of its
 * own and nothing is kept. Returns 0 or the parse's error (*protocol is set
 * either way), EINVAL for a null argument (*protocol untouched). */
FERRY_API int ferry_detect_url_protocol(const char *text, ferry_protocol_t *protocol);
/* Runs the URL splitter from the scheme on text, with no local-path case and
 * no limits check: "scheme:" must come first. Returns 0, EINVAL (null text,
 * unknown scheme, malformed URL or escape) or ENOMEM. */
FERRY_API int ferry_basic_parse_url(ferry_parsed_url_t *url, const char *text);

/* Composing. out is an initialised dynamic string, owned by the caller. */

/* Composes url as text: prefix in place of "scheme://" when given, then
 * user[:password]@ when there is a user name, host, :port, ;vrf (only with
 * with_vrf), "/" and the path. mask_password shows the password as one '*';
 * encode writes each byte of the user name, password, host and path outside
 * letters, digits and "$+-._" as %XX (runs of '/' in the path collapse to one
 * first). A file URL is its bare path. out is emptied first and left empty on
 * failure. Returns 0, EINVAL (an http(s) field over its limit) or ENOMEM
 * (reported; never with the password's bytes). */
FERRY_API int ferry_parsed_url_to_url(const ferry_parsed_url_t *url, dyn_str_t *out, const char *prefix,
                                      int mask_password, int encode, int with_vrf);
/* Appends text to out, %XX-encoded as above (collapse_slashes nonzero: runs of
 * '/' become one); out is not emptied first, and what was appended before a
 * failure stays. Returns 0 or ENOMEM (reported). A null text appends nothing. */
FERRY_API int ferry_append_encoded_url_field(const char *text, dyn_str_t *out, int collapse_slashes);
/* host[:port][;vrf] of url into out, emptied first (";vrf" only with
 * with_vrf); a bare IPv6 host gets its brackets back when a port follows.
 * Empty when there is no host. Returns 0 or ENOMEM (out may then hold a
 * part). */
FERRY_API int ferry_parsed_url_join_hostname(const ferry_parsed_url_t *url, dyn_str_t *out, int with_vrf);
/* Appends "scp://a.b.c.d/" for the node's internal address (out is not
 * emptied first). Returns 0, the errno carried by the platform's error
 * (EINVAL when it carries none, or when the address is 0), both reported, or
 * ENOMEM. */
FERRY_API int ferry_convert_nodeid_to_url(int nodeid, dyn_str_t *out);

/* ---- Prompting ------------------------------------------------------- */

#define FERRY_FLAG_PROMPT 0x01u
#define FERRY_FLAG_SOURCE 0x02u
#define FERRY_FLAG_DESTINATION 0x04u
#define FERRY_FLAG_ASK_USERNAME 0x08u
#define FERRY_FLAG_ASK_PASSWORD 0x10u
#define FERRY_FLAG_ASK_HOST 0x20u
#define FERRY_FLAG_ASK_FILENAME 0x40u
#define FERRY_FLAG_CONFIRM_OVERWRITE 0x80u

/* Asks at the terminal for the fields the URL leaves out; nothing is asked
 * when standard input is not a terminal. flags add ASK_* bits to those the
 * protocol always has; SOURCE and DESTINATION name the endpoint in the
 * questions. Host, user name, password (hidden, without echo; a stored
 * password "*" counts as missing) and file name are asked in that order, each
 * only when missing and wanted; each answer is stored at once.
 * Returns 0 (also when standard input is not a terminal), EINTR when the user
 * cancelled (control-C, control-Z, or a signal that took the terminal back;
 * "Copy operation cancelled" is printed), EINVAL (no record, a protocol outside
 * the enumeration, an empty or over-long answer (reported), end of input, no
 * line editor), ENOMEM, the errno of isatty or of a terminal call, or a
 * setter's error. Fields stored before a failure stay.
 * One question of the process is open at a time; the terminal's settings and
 * the caller's signal handlers are as before when the call returns, and a
 * signal that arrives during a hidden question finds them restored before the
 * caller's own disposition acts on it. */
FERRY_API int ferry_parsed_url_prompt_missing_fields(ferry_parsed_url_t *parsed_url, unsigned int flags);

/* ---- Copy endpoints and copying -------------------------------------- */

typedef struct ferry_file {
    char *path;           /* path or URL text */
    int32_t path_owned;   /* nonzero: freed by ferry_file_free */
    ferry_parsed_url_t parsed_url;
    FILE *fp;             /* set: the endpoint is local */
    int32_t fp_owned;     /* nonzero: closed by ferry_file_free */
} ferry_file_t;

/* Makes file empty: no path, no stream, nothing owned. Cannot fail. */
FERRY_API void ferry_file_zero_init(ferry_file_t *file);
/* Fills file from a path/URL text, a stream or both; never takes ownership
 * (path and fp must outlive the record). The text is parsed into parsed_url;
 * with FERRY_FLAG_PROMPT in flags the missing fields are then asked for (see
 * ferry_parsed_url_prompt_missing_fields). Returns 0, EINVAL (neither a
 * stream nor a non-empty path), or the parse's or the questions' error; a
 * failure is reported with the path's password masked, and leaves file
 * released (as ferry_file_free leaves it). */
FERRY_API int ferry_file_init(ferry_file_t *file, char *path, FILE *fp, int flags);
/* Closes the stream and frees the path when the record owns them, releases
 * the parse, and forgets both. Cannot fail; safe on a released record. */
FERRY_API void ferry_file_free(ferry_file_t *file);
/* Puts fp at its first byte (writing out what it buffers). Returns 0 or the
 * errno of the seek, reported. */
FERRY_API int ferry_safe_rewind(FILE *fp);

/* Return values of ferry(), by route (the HTTP(S) route's own are below):
 *   0        the copy is complete (the destination closed without error);
 *   EINVAL   an endpoint without path and stream, src and dest the same local
 *            file, both ends local streams given to the remote route, a
 *            protocol that copies refuse (rcp, sftp, unknown), an scp end
 *            without a file path;
 *   errno    local and mounted (ftp, tftp) routes: the error of the failing
 *            open, read, write, seek or close, unchanged (EIO for a write that
 *            keeps moving nothing); ENOMEM; a remote-to-remote copy returns
 *            the error of its failing half;
 *   scp route, the runner's result unchanged:
 *            1 .. 0xff          an errno: the runner could not start scp, or
 *                               EACCES when the password was refused;
 *            0x100 + status     scp exited with that status (1 .. 255);
 *            0x200 + signal     scp was ended by that signal.
 * Every failure is reported; no report shows a password. */

/* Copies src to dest. */
/*
 * Return values of ferry() when one side is an http:// or https:// URL.
 * They are not all errno values: 1 and the HTTP client's codes overlap
 * errno numbers, so read them by route, never through strerror().
 *   0        the transfer succeeded (the server answered with a 2xx status).
 *   1        the request was sent and failed: the server answered with
 *            another status, or no answer arrived (connection refused, host
 *            name not resolved, TLS or certificate failure, time-out, broken
 *            transfer, a local file the client could not read or write), or
 *            the request could not be prepared (an upload source that cannot
 *            be opened). The report line
 *              "ferry_http failed: <reason>"
 *            names the cause: "HTTP response received: <code> <reason
 *            phrase>" (e.g. "HTTP response received: 404 Not Found") for a
 *            status, otherwise the client's text for its code:
 *              "host name could not be resolved"
 *              "could not connect to server"   (refused or unreachable)
 *              "TLS handshake or certificate verification failed"
 *              "timed out"                     (connecting or a stalled peer)
 *              "transfer failed"               (connection broke, bad answer)
 *              "local file could not be read or written"
 *              "could not bind to VRF"
 *              "redirect refused or limit reached"
 *            or "request could not be prepared".
 *   2 to 17  the HTTP client refused the session or the request before
 *            anything was sent; the value is the client's code (httpc.h):
 *            2 invalid argument, 3 out of memory (also when the request URL
 *            could not be composed), 4 no such session, 5 too
 *            many sessions, 6 no response callback, 7 request not started,
 *            17 the HTTP engine (libcurl.so.4) could not be loaded.
 *   EINVAL   refused before anything was sent: a user name, password or VRF
 *            name holding a control character, an upload's local file name
 *            holding one (it would end the file-name header), a local side
 *            that is a bare stream, or a URL over the HTTP field limits.
 *   other    errno values of the local side, as for the other routes.
 */
FERRY_API int ferry(ferry_file_t src, ferry_file_t dest);

/* One HTTP(S) request through the platform's HTTP client: direction 1
 * downloads url into local_path, 2 uploads local_path to url. Returns 0, 1,
 * an HTTP client code or EINVAL, as ferry() does for the HTTP(S) route. */
#define FERRY_HTTP_DOWNLOAD 1
#define FERRY_HTTP_UPLOAD 2
FERRY_API int ferry_http(const char *url, const ferry_parsed_url_t *parsed_url, const char *local_path,
                         int direction);
/* The file that receives the server's answer to an upload. */
FERRY_API extern const char http_post_response[31];

/* ---- Copying for programs ------------------------------------------- */

/*
 * ferry_copy: the copy of ferry() for programs, with progress, cancel, a
 * digest checked before the destination changes, silence, and an outcome
 * record in place of words on standard error.
 *
 * Outcome kinds. ferry_copy returns one of them and stores it in
 * outcome->kind; the values are stable and new kinds only ever get new
 * numbers.
 *   FERRY_OK             0   the copy is complete
 *   FERRY_E_USAGE        1   refused before anything moved: bad arguments,
 *                            an endpoint without path or stream, a protocol
 *                            that copies refuse, the same file on both sides
 *   FERRY_E_NOT_FOUND    2   the source does not exist (ENOENT, HTTP 404/410,
 *                            scp's "No such file")
 *   FERRY_E_LOGIN        3   the server refused the credentials (HTTP 401/403,
 *                            FTP 530, scp's password refused)
 *   FERRY_E_HOST         4   the host name did not resolve, or no route to it
 *   FERRY_E_CONNECT      5   the host refused the connection
 *   FERRY_E_TLS          6   the TLS handshake or the certificate check failed
 *   FERRY_E_TIMEOUT      7   connecting took too long, or the transfer stalled
 *   FERRY_E_LOCAL_IO     8   a local file could not be read or written
 *   FERRY_E_NO_SPACE     9   no space left for the destination (ENOSPC, EDQUOT)
 *   FERRY_E_CHECKSUM     10  the copied bytes do not match options->digest;
 *                            the destination was not changed
 *   FERRY_E_CANCELLED    11  cancelled through options->cancel or a progress
 *                            callback's non-zero return; the destination was
 *                            not changed
 *   FERRY_E_PROTOCOL     12  any other failure of the remote side (another
 *                            HTTP status, a broken transfer, scp's failure)
 *   FERRY_E_NOT_MOUNTED  13  an FTP/TFTP copy while nothing is mounted on
 *                            /mnt/fuse (ferryfs is not running)
 */
#define FERRY_OK 0
#define FERRY_E_USAGE 1
#define FERRY_E_NOT_FOUND 2
#define FERRY_E_LOGIN 3
#define FERRY_E_HOST 4
#define FERRY_E_CONNECT 5
#define FERRY_E_TLS 6
#define FERRY_E_TIMEOUT 7
#define FERRY_E_LOCAL_IO 8
#define FERRY_E_NO_SPACE 9
#define FERRY_E_CHECKSUM 10
#define FERRY_E_CANCELLED 11
#define FERRY_E_PROTOCOL 12
#define FERRY_E_NOT_MOUNTED 13

/* A cancel flag. Made by ferry_cancel_new (null when out of memory) and owned
 * by the caller, who releases it with ferry_cancel_free once no copy uses it
 * any more. ferry_cancel may be called from any thread and from a signal
 * handler (it sets an atomic flag and does nothing else); a flag once set
 * stays set, and every copy that holds it ends with FERRY_E_CANCELLED within
 * about a second, leaving the destination as it was. */
typedef struct ferry_cancel ferry_cancel_t;
FERRY_API ferry_cancel_t *ferry_cancel_new(void);
FERRY_API void ferry_cancel(ferry_cancel_t *c);
FERRY_API void ferry_cancel_free(ferry_cancel_t *c);

/* Options of one copy; a null pointer, or every field zero, gives ferry()'s
 * behaviour. size must be sizeof(ferry_copy_options_t) as the caller was
 * compiled (fields past it are taken as zero); the record and the texts it
 * points to are only read, during the call. */
typedef struct ferry_copy_options {
    size_t size; /* sizeof(ferry_copy_options_t) */
    /* Called on the copying thread (or, for HTTP(S), on the HTTP client's
     * thread) with the bytes moved so far and the total (-1: unknown): at most
     * ten times a second (and once more when done reaches a known total),
     * and at least once a second while an HTTP(S) transfer stalls. A non-zero
     * return cancels the copy. May be null. */
    int (*progress)(void *arg, int64_t done, int64_t total);
    void *progress_arg;
    ferry_cancel_t *cancel; /* may be null */
    /* "sha256:HEX", "sha512:HEX" or "md5:HEX" (hex digits in either case), or
     * null: the digest of the copied bytes must equal HEX before the
     * destination changes, otherwise FERRY_E_CHECKSUM. */
    const char *digest;
    int quiet; /* nonzero: nothing to standard output, standard error or the log */
    /* Limits for connecting (HTTP(S); scp in whole seconds, rounded up) and
     * for an HTTP(S) transfer that moves no byte; 0 takes the defaults. */
    int connect_timeout_ms, stall_timeout_ms;
    /* Fields below are read only when size covers them. */
    /* Nonzero: a destination stream (or descriptor) that is a pipe, a
     * terminal or a socket gets the bytes as they arrive, not once the whole
     * copy is in hand (such a destination cannot be kept as it was anyway); a
     * failure midway leaves there what was already written. Ignored when
     * digest names a value to check: checked bytes are held back until then. */
    int direct_stream;
    /* HTTPS: PEM file of the certificate authorities that servers are
     * verified against, in place of the system's store; null: the store. */
    const char *ca_file;
    /* Further attempts after a transient failure (connection refused or
     * reset, a time-out or stall, HTTP 408/429/500/502/503/504, a mounted
     * FTP/TFTP transfer that broke (EIO, ETIMEDOUT, ECONNRESET, ENOTCONN),
     * ssh that could not connect); never after not-found, login, TLS,
     * checksum or local errors. Waits grow 1 s, 2 s, 4 s ... up to 60 s with
     * jitter (an HTTP Retry-After up to that cap); a cancel ends a wait at
     * once. 0: one attempt. */
    int retries;
    /* Bound in milliseconds on the whole copy, waits included, past which no
     * further attempt starts; 0: none. */
    int64_t retry_max_time_ms;
    /* Nonzero: an HTTP(S) download into a local path that breaks off keeps
     * its bytes in ".ferry-partial-<hash>" beside the destination (with a
     * ".info" file holding its validator), and a later copy with this flag
     * continues it when the server's file is still the same one. */
    int keep_partial;
    /* Bytes a second at most, in either direction, on every route; 0: no
     * limit. */
    int64_t limit_rate;
    /* Called, quiet or not, before each further attempt with the number of
     * the attempt that failed (1, 2, ...), the wait before the next one in
     * milliseconds and the cause in one line (password masked); null: the
     * library itself tells it on standard error unless quiet. */
    void (*retrying)(void *arg, int failed_attempt, int64_t wait_ms, const char *cause);
    void *retrying_arg;
} ferry_copy_options_t;

/* What a copy came to. Filled by ferry_copy whatever the result. */
typedef struct ferry_outcome {
    int kind;            /* FERRY_OK or one of FERRY_E_... */
    int err;             /* the errno value behind it, 0 if none */
    int http_status;     /* the server's HTTP status, 0 if none */
    int code;            /* the transport's own code (HTTP client code, scp's
                          * exit status), 0 if none */
    int64_t bytes;       /* bytes moved */
    char digest_hex[129]; /* lower-case hex digest of the copied bytes, when
                           * options->digest named one; "" otherwise */
    char message[512];   /* one line: the cause (or "copied"), the password
                          * masked, control bytes escaped as \xHH */
    /* Attempts made (1 + the retries that ran). Written only when options
     * is given and its size covers retries: an older caller's record ends
     * before it, and nothing past that end is written. */
    int attempts;
} ferry_outcome_t;

/* Copies src to dest as ferry() does (the same endpoints, routes and
 * replacement of a local destination), under options (null: defaults), and
 * fills outcome when it is not null. Returns outcome's kind.
 * ferry_copy(src, dest, NULL, NULL) behaves exactly as ferry(src, dest).
 * Threads: copies of different endpoint records may run on several threads
 * at once; each call's quiet, progress and cancel belong to that call only.
 * The questions at the terminal, the HTTP client's session table and the
 * process's file-creation mask are per process. */
FERRY_API int ferry_copy(ferry_file_t src, ferry_file_t dest, const ferry_copy_options_t *options,
                         ferry_outcome_t *outcome);

/* ---- URL-addressed streams ------------------------------------------- */

typedef struct openfile {
    FILE *fp;             /* the caller's stream; null after closefile */
    int32_t fp_owned;     /* closefile closes fp itself */
    int32_t write_back;   /* closefile copies tmp to target */
    int32_t is_remote;    /* fp is tmp's stream */
    ferry_file_t tmp;
    ferry_file_t target;
    int32_t err;          /* sticky: no write-back when set */
} openfile_t;

/* Opens path (a local path or a URL) as a stdio stream in obj->fp, with an
 * fopen mode. A local path is opened itself; a URL through an anonymous
 * temporary file, filled from the URL for "r" and "a" modes, and sent back by
 * closefile for "w" and "a" modes. vrf (null or "" for none) is applied as a
 * VRF given apart from the URL. With FERRY_FLAG_CONFIRM_OVERWRITE, opening an
 * existing local file for writing first asks the user at the terminal (one
 * question of the process at a time).
 * Returns 0; EINTR when the user declined the overwrite; EINVAL (a bad path or
 * VRF, an existing target that is not a regular file, no line editor for the
 * question); the errno of the open, of the temporary file or of taking the
 * question's lock; or a ferry() result of the copy-in. obj owns what it opened
 * until closefile; on failure nothing stays open and obj needs no closefile. */
FERRY_API int openfile(openfile_t *obj, char *path, char *vrf, char *mode, int flags);
/* Ends what openfile started: writes a remote target back (unless obj->err is
 * set), closes the streams obj owns and releases the endpoints; obj->fp is
 * null afterwards. Returns 0, the ferry() result of the write-back, or the
 * errno of closing a local target written through the stream (a lost write). */
FERRY_API int closefile(openfile_t *obj);
/* Makes obj a wrapper around a stream the caller opened; fp_owned nonzero
 * lets closefile close it. Cannot fail. */
FERRY_API void openfile_init_with_fp(openfile_t *obj, FILE *fp, int fp_owned);

/* ---- Error reporting --------------------------------------------------- */

/* Formats one report, "ERROR(libferry) (pid)(func_name@line): " and the text
 * (or "ERROR(libferry): " and the text when func_name is null), cut to 2048
 * bytes, and writes it as one line to standard error (to_stderr) and to the
 * platform's error-message facility (to_log). Cannot fail; any thread. */
FERRY_API void ferry_report_err(int to_stderr, int to_log, const char *func_name, int line, const char *fmt, ...)
    FERRY_PRINTF(5, 6);
/* The message record the reports are filed under, and its accessor. */
FERRY_API extern const nyx_msg_rec_t nyx_msg_rec_libferry_err_general;
FERRY_API const nyx_msg_rec_t *nyx_msg_rec_libferry_err_general_getfn(void);

#ifdef __cplusplus
}
#endif

#endif
