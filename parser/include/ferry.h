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

FERRY_API void ferry_parsed_url_zero_init(ferry_parsed_url_t *url);
FERRY_API int ferry_parsed_url_init(ferry_parsed_url_t *url);
FERRY_API void ferry_parsed_url_clear(ferry_parsed_url_t *url);
FERRY_API void ferry_parsed_url_free(ferry_parsed_url_t *url);
FERRY_API ferry_protocol_t ferry_scheme_to_protocol(const char *scheme, size_t len);

/* Setters. The record's protocol must be set (a programming error otherwise). */
FERRY_API int ferry_parsed_url_set_username(ferry_parsed_url_t *url, const char *username);
FERRY_API int ferry_parsed_url_set_password(ferry_parsed_url_t *url, const char *password);
/* Stores host, splitting off ":port" and ";vrf" (brackets protect IPv6 colons). */
FERRY_API int ferry_parsed_url_set_host(ferry_parsed_url_t *url, const char *host);
FERRY_API int ferry_parsed_url_set_port(ferry_parsed_url_t *url, const char *port);
/* from_cli nonzero: a VRF given apart from the URL, which must agree with a
 * non-default VRF already in the record. */
FERRY_API int ferry_parsed_url_set_vrfname(ferry_parsed_url_t *url, const char *vrf, int from_cli);
FERRY_API int ferry_parsed_url_set_filepath(ferry_parsed_url_t *url, const char *filepath);

/* Parsing. url must be initialised and empty. */
FERRY_API int ferry_parsed_url_parse(ferry_parsed_url_t *url, const char *text);
FERRY_API int ferry_detect_url_protocol(const char *text, ferry_protocol_t *protocol);
FERRY_API int ferry_basic_parse_url(ferry_parsed_url_t *url, const char *text);

/* Composing. */
FERRY_API int ferry_parsed_url_to_url(const ferry_parsed_url_t *url, dyn_str_t *out, const char *prefix,
                                      int mask_password, int encode, int with_vrf);
FERRY_API int ferry_append_encoded_url_field(const char *text, dyn_str_t *out, int collapse_slashes);
FERRY_API int ferry_parsed_url_join_hostname(const ferry_parsed_url_t *url, dyn_str_t *out, int with_vrf);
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
 * when standard input is not a terminal. */
FERRY_API int ferry_parsed_url_prompt_missing_fields(ferry_parsed_url_t *parsed_url, unsigned int flags);

/* ---- Copy endpoints and copying -------------------------------------- */

typedef struct ferry_file {
    char *path;           /* path or URL text */
    int32_t path_owned;   /* nonzero: freed by ferry_file_free */
    ferry_parsed_url_t parsed_url;
    FILE *fp;             /* set: the endpoint is local */
    int32_t fp_owned;     /* nonzero: closed by ferry_file_free */
} ferry_file_t;

FERRY_API void ferry_file_zero_init(ferry_file_t *file);
/* Fills file from a path/URL text, a stream or both; never takes ownership. */
FERRY_API int ferry_file_init(ferry_file_t *file, char *path, FILE *fp, int flags);
FERRY_API void ferry_file_free(ferry_file_t *file);
FERRY_API int ferry_safe_rewind(FILE *fp);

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
 *            2 invalid argument, 3 out of memory, 4 no such session, 5 too
 *            many sessions, 6 no response callback, 7 request not started,
 *            17 the HTTP engine (libcurl.so.4) could not be loaded.
 *   EINVAL   refused before anything was sent: a user name, password or VRF
 *            name holding a control character, an upload's local file name
 *            holding one (it would end the file-name header), a local side
 *            that is a bare stream, or a URL over the HTTP field limits.
 *   ENOMEM   the request URL could not be composed.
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

FERRY_API int openfile(openfile_t *obj, char *path, char *vrf, char *mode, int flags);
FERRY_API int closefile(openfile_t *obj);
FERRY_API void openfile_init_with_fp(openfile_t *obj, FILE *fp, int fp_owned);

/* ---- Error reporting --------------------------------------------------- */

FERRY_API void ferry_report_err(int to_stderr, int to_log, const char *func_name, int line, const char *fmt, ...)
    FERRY_PRINTF(5, 6);
FERRY_API extern const nyx_msg_rec_t nyx_msg_rec_libferry_err_general;
FERRY_API const nyx_msg_rec_t *nyx_msg_rec_libferry_err_general_getfn(void);

#ifdef __cplusplus
}
#endif

#endif
