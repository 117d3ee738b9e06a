/*
 * The platform's HTTP client. Applications register a session, send requests
 * in it and learn each request's outcome later, through one response callback
 * that the client calls on a thread of its own.
 *
 * A request moves one file: a download (direction 1) GETs the URL and writes
 * the body into the request's response file; an upload (direction 2) POSTs a
 * local file and writes the server's answer into the response file. The client
 * works with paths only; it opens, reads and writes the files itself.
 *
 * Records are exchanged byte for byte; the offsets below are part of the
 * contract and are checked at compile time.
 *
 * Settings read from the environment (when a request is sent):
 *   HTTPC_CA_FILE          PEM file of the certificate authorities that TLS
 *                          peers are verified against, in place of the
 *                          system's certificate store.
 *   HTTPC_STALL_TIMEOUT_MS a transfer that moves no byte for this long ends
 *                          with HTTPC_ERR_TIMEOUT (default 30000).
 *   HTTPC_CONNECT_TIMEOUT_MS  limit for connecting (default 15000).
 * Values in a session's application parameters take precedence over them.
 *
 * The engine, libcurl.so.4, is loaded by the first request that is sent, not
 * when the client is loaded; when it cannot be loaded, httpc_send_request
 * refuses every request with HTTPC_ERR_ENGINE.
 */
#ifndef HTTPC_H
#define HTTPC_H

#include <stddef.h>
#include <stdint.h>

#include "platform_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- result codes ---------------------------------------------------- */
enum {
    HTTPC_OK = 0,
    HTTPC_ERR_FAILED = 1,      /* unspecified failure */
    HTTPC_ERR_INVALID_ARG = 2, /* a record or argument the client cannot use */
    HTTPC_ERR_NO_MEMORY = 3,
    HTTPC_ERR_NO_SESSION = 4,    /* unknown or unregistered session handle */
    HTTPC_ERR_SESSION_LIMIT = 5, /* every session handle is in use */
    HTTPC_ERR_NO_CALLBACK = 6,   /* no response callback has been set */
    HTTPC_ERR_THREAD = 7,        /* the request could not be started */
    HTTPC_RESPONSE = 8,          /* a response arrived; its HTTP status is in the record */
    HTTPC_ERR_RESOLVE = 9,       /* host name not resolved */
    HTTPC_ERR_CONNECT = 10,      /* connection refused or host unreachable */
    HTTPC_ERR_TLS = 11,          /* TLS handshake or peer verification failed */
    HTTPC_ERR_TIMEOUT = 12,      /* connecting took too long or the peer stalled */
    HTTPC_ERR_LOCAL_FILE = 13,   /* a local file could not be read or written */
    HTTPC_ERR_TRANSFER = 14,     /* the connection broke or the answer was malformed */
    HTTPC_ERR_VRF = 15,          /* the transfer could not be bound to the VRF */
    HTTPC_ERR_REDIRECT = 16,     /* too many redirects, or one to a refused scheme */
    HTTPC_ERR_ENGINE = 17,       /* the HTTP engine (libcurl.so.4) could not be loaded */
    HTTPC_ERR_COUNT = 18
};

/* Directions of a request. */
#define HTTPC_DIR_DOWNLOAD 1
#define HTTPC_DIR_UPLOAD 2

/* ---- application parameters (1008 bytes) ------------------------------ */

/* app_type: the kind of application; this client serves file transfers. */
#define HTTPC_APP_TYPE_FILE_TRANSFER 1
/* flags: outcomes are reported through the response callback (required). */
#define HTTPC_APP_FLAG_CALLBACK 0x01u
/* flags: response bodies are stored in the request's response file; without
 * it a body is read and discarded and the response names no file. */
#define HTTPC_APP_FLAG_BODY_TO_FILE 0x04u

typedef struct httpc_app_params {
    char app_name[20];          /*   0: the application's name, for logs */
    int32_t app_type;           /*  20: HTTPC_APP_TYPE_FILE_TRANSFER */
    int32_t connect_timeout_ms; /*  24: 0 takes the default */
    int32_t stall_timeout_ms;   /*  28: 0 takes the default */
    int32_t max_redirects;      /*  32: 0 takes the default (5), negative: none followed */
    uint8_t reserved36[4];      /*  36 */
    const char *ca_file;        /*  40: PEM file of trusted authorities, or null:
                                 *      HTTPC_CA_FILE, else the system's store */
    int64_t max_recv_bps;       /*  48: bytes a second received at most; 0: no limit */
    int64_t max_send_bps;       /*  56: bytes a second sent at most; 0: no limit */
    uint8_t reserved64[218];    /*  64 */
    char vrf_name[32];          /* 282: empty: no binding; else the VRF's device */
    uint8_t reserved314[134];   /* 314 */
    void *app_ctx;              /* 448: handed back to the callback */
    uint8_t flags;              /* 456: HTTPC_APP_FLAG_* */
    uint8_t reserved457[16];    /* 457 */
    char username[128];         /* 473: basic authentication, when not empty */
    char password[128];         /* 601 */
    uint8_t reserved729[279];   /* 729 */
} httpc_app_params_t;

/* ---- request parameters (568 bytes) ----------------------------------- */

/* Kinds of the two file fields: 0 none, 2 a path to a local file. */
#define HTTPC_DATA_NONE 0
#define HTTPC_DATA_FILE 2

typedef struct httpc_request_params {
    char *url;               /*   0: the request URL; copied by httpc_send_request */
    httpc_app_params_t *app; /*   8: credentials, VRF and context of this request */
    int32_t response_kind;   /*  16: HTTPC_DATA_FILE, or HTTPC_DATA_NONE to discard */
    char response_path[256]; /*  20: the file that receives the response body */
    uint8_t reserved276[4];  /* 276 */
    /* 280: downloads: null, or a strong validator (an ETag with its quotes,
     * or a Last-Modified date) of the bytes the response file already holds:
     * the request then asks for the rest (Range from the file's size, with
     * If-Range). A 206 whose range starts there and whose validator is the
     * same is appended; a 200 replaces the file's content from its start; any
     * other answer leaves the file as it was. */
    const char *if_range;
    int32_t upload_kind;     /* 288: uploads: HTTPC_DATA_FILE */
    char upload_path[256];   /* 292: uploads: the local file that is posted */
    uint8_t reserved548[4];  /* 548 */
    const char *header;      /* 552: uploads: header lines separated by '\n', or null */
    uint64_t upload_size;    /* 560: uploads: the number of bytes posted */
} httpc_request_params_t;

/* ---- response record ------------------------------------------------- */

/* Made by the client with malloc for each outcome; the callback owns it and
 * releases it with free. */
typedef struct httpc_response {
    int32_t status; /*  0: HTTP status, 0 when no response arrived */
    int32_t sys_errno; /*  4: the system's error behind a failed connection
                        *     (ECONNREFUSED, EHOSTUNREACH, ...), 0 if none */
    char file_name[64]; /*  8: the file that received the body, relative to "/";
                         *     empty when no file was written or the name does
                         *     not fit */
    char text[];        /* 72: short text: the status line, or what went wrong */
} httpc_response_t;

/* The response callback, called once for every accepted request, on a thread
 * of the client:
 *   session   the request's session handle
 *   request   the request's number within the client
 *   result    HTTPC_RESPONSE, or the error code when no response arrived
 *   response  the response record (never null from this client), now owned by
 *             the callee
 *   direction the request's direction
 *   path      the response file's path as given in the request (valid during
 *             the call only)
 *   app_ctx   app_ctx of the request's application parameters
 * Its result is not used by the client. */
typedef int (*httpc_response_cb_t)(uint8_t session, uint32_t request, int32_t result, httpc_response_t *response,
                                   int32_t direction, const char *path, void *app_ctx);

/* The progress callback, called on the request's thread while it runs (as
 * often as data moves, and about once a second while nothing does) with the
 * byte counts so far; a total is 0 while unknown. A non-zero result aborts
 * the request, which then ends with HTTPC_ERR_TRANSFER ("transfer cancelled
 * by the application"). */
typedef int (*httpc_progress_cb_t)(void *app_ctx, int64_t dltotal, int64_t dlnow, int64_t ultotal, int64_t ulnow);

/* The header callback, called on the request's thread with each header
 * line of each response as it arrives (the status line included, its line
 * ending removed), for reading validators, Retry-After or Content-Range. */
typedef void (*httpc_header_cb_t)(void *app_ctx, const char *line, size_t len);

/* ---- operations ------------------------------------------------------ */

/* Sets the callback for every session of the process. Returns 0. */
PLATFORM_API int httpc_set_response_callback(httpc_response_cb_t cb);
/* Sets the progress callback for every session of the process (null: none).
 * Returns 0. */
PLATFORM_API int httpc_set_progress_callback(httpc_progress_cb_t cb);
/* Sets the header callback for every session of the process (null: none).
 * Returns 0. */
PLATFORM_API int httpc_set_header_callback(httpc_header_cb_t cb);
/* Fills app with the client's defaults (zero, app_type 1, callback and
 * body-to-file flags, the default time-outs and redirect limit). */
PLATFORM_API int httpc_init_app_params(httpc_app_params_t *app);
/* Registers a session with a copy of app; writes its handle (1..255). The
 * session's time-outs and redirect limit come from this record. */
PLATFORM_API int httpc_session_register(const httpc_app_params_t *app, uint8_t *handle);
/* Clears req for a request in the given direction. */
PLATFORM_API int httpc_init_request_params(int32_t direction, httpc_request_params_t *req);
/* Sends a request in a session. On 0 the request was accepted: the client
 * has copied what it needs of req (the URL text, paths, header text and the
 * application parameters it points to), and the outcome arrives through the
 * callback exactly once. Any other result: nothing was started and no
 * callback follows. *wait nonzero makes the call return only after the
 * callback has returned; the client never writes *wait. */
PLATFORM_API int httpc_send_request(uint8_t handle, int32_t direction, httpc_request_params_t *req, int32_t *wait);
/* Ends a session. Requests already accepted still report their outcome; a
 * request whose callback is running is waited for, so that no callback of the
 * session is running once this returns (unless called from that callback). */
PLATFORM_API int httpc_session_unregister(uint8_t handle);
/* A short text for a result code (never null). */
PLATFORM_API const char *httpc_get_errstring(int code);

#ifdef __cplusplus
#define HTTPC_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define HTTPC_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
HTTPC_STATIC_ASSERT(sizeof(httpc_app_params_t) == 1008, "application parameters are 1008 bytes");
HTTPC_STATIC_ASSERT(offsetof(httpc_app_params_t, app_type) == 20, "app_type at 20");
HTTPC_STATIC_ASSERT(offsetof(httpc_app_params_t, ca_file) == 40, "ca_file at 40");
HTTPC_STATIC_ASSERT(offsetof(httpc_app_params_t, max_recv_bps) == 48, "max_recv_bps at 48");
HTTPC_STATIC_ASSERT(offsetof(httpc_app_params_t, vrf_name) == 282, "vrf_name at 282");
HTTPC_STATIC_ASSERT(offsetof(httpc_app_params_t, app_ctx) == 448, "app_ctx at 448");
HTTPC_STATIC_ASSERT(offsetof(httpc_app_params_t, flags) == 456, "flags at 456");
HTTPC_STATIC_ASSERT(offsetof(httpc_app_params_t, username) == 473, "username at 473");
HTTPC_STATIC_ASSERT(offsetof(httpc_app_params_t, password) == 601, "password at 601");
HTTPC_STATIC_ASSERT(sizeof(httpc_request_params_t) == 568, "request parameters are 568 bytes");
HTTPC_STATIC_ASSERT(offsetof(httpc_request_params_t, app) == 8, "app at 8");
HTTPC_STATIC_ASSERT(offsetof(httpc_request_params_t, response_kind) == 16, "response_kind at 16");
HTTPC_STATIC_ASSERT(offsetof(httpc_request_params_t, response_path) == 20, "response_path at 20");
HTTPC_STATIC_ASSERT(offsetof(httpc_request_params_t, if_range) == 280, "if_range at 280");
HTTPC_STATIC_ASSERT(offsetof(httpc_request_params_t, upload_kind) == 288, "upload_kind at 288");
HTTPC_STATIC_ASSERT(offsetof(httpc_request_params_t, upload_path) == 292, "upload_path at 292");
HTTPC_STATIC_ASSERT(offsetof(httpc_request_params_t, header) == 552, "header at 552");
HTTPC_STATIC_ASSERT(offsetof(httpc_request_params_t, upload_size) == 560, "upload_size at 560");
HTTPC_STATIC_ASSERT(offsetof(httpc_response_t, sys_errno) == 4, "sys_errno at 4");
HTTPC_STATIC_ASSERT(offsetof(httpc_response_t, file_name) == 8, "file_name at 8");
HTTPC_STATIC_ASSERT(offsetof(httpc_response_t, text) == 72, "text at 72");
#undef HTTPC_STATIC_ASSERT

#ifdef __cplusplus
}
#endif

#endif
