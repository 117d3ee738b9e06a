/*
 * Internal steps of the HTTP(S) transfer, shared with the white-box tests.
 * Nothing here is exported from the shared library.
 */
#ifndef FERRY_HTTP_INTERNAL_H
#define FERRY_HTTP_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ferry_engine.h"
#include "ferry_remote.h"
#include "ferry_reporting.h"
#include "ferry_url_model.h"
#include "httpc.h"

/* The upload header: this prefix, then the local path in double quotes. */
#define FERRY_HTTP_HEADER_PREFIX "Content-Type: application/octet-stream\nContent-Disposition: attachment; filename="
#define FERRY_HTTP_HEADER_SIZE 257

/* One per call of ferry_http, in its frame. The callback writes result and
 * why, then done (release), and touches nothing of the context after that. */
typedef struct ferry_http_ctx {
    std::atomic<int32_t> done{0};
    uint8_t session = 0;
    int32_t result = 0;
    int32_t status = 0; /* the server's HTTP status, 0 when none arrived */
    /* What went wrong, in words: the server's status line after the client's
     * text ("HTTP response received: 404 Not Found"), or the client's text. */
    char why[160] = "";
    /* An upload's local file handed to the client by its descriptor's path
     * (its own name does not fit the request); closed when the transfer
     * ends. */
    int local_fd = -1;
    /* The one received file that a failed request removes: an upload's
     * answer file. Every other file (a download's, always a file of the
     * copy's own or the caller's) is left to its owner. */
    const char *answer_file = nullptr;
    /* The ferry_copy call the transfer works for (ferry_call.h), or null. */
    struct ferry_call *call = nullptr;
    /* A download that continues the bytes its file holds: their validator
     * (sent as If-Range), or null to start the file over. */
    const char *if_range = nullptr;
    /* What the last response said of itself (written on the client's thread
     * before done): its status, validators and Retry-After (ms, -1: none). */
    int32_t head_status = 0;
    int32_t client_result = 0; /* the client's result code of the last request */
    char etag[256] = "";
    char last_modified[64] = "";
    int64_t retry_after_ms = -1;
    /* Kept partial downloads: the file that records the validator of a 200
     * answer as soon as its headers end, or null. */
    const char *info_path = nullptr;
} ferry_http_ctx_t;

extern "C" {

int https_prep_app_params(httpc_app_params_t *app, const ferry_parsed_url_t *parsed_url, ferry_http_ctx_t *ctx);
int send_https_request_prep_post(const char *url, const char *local_path, httpc_app_params_t *app,
                                 httpc_request_params_t *req, char *header, ferry_http_ctx_t *ctx);
int send_https_request(uint8_t session, const char *url, const ferry_parsed_url_t *parsed_url, const char *local_path,
                       int direction, httpc_app_params_t *app, httpc_request_params_t *req, char *header,
                       ferry_http_ctx_t *ctx);
int https_response_data_cb(uint8_t session, uint32_t request, int32_t result, httpc_response_t *response,
                           int32_t direction, const char *path, void *app_ctx);
/* Words for a value that ferry_remote_http returned: its own errno values,
 * 1 (the transfer failed) or an HTTP client code. */
const char *ferry_http_result_text(int rc);

} // extern "C"

/* The strong validator of a response: its ETag unless weak, else its
 * Last-Modified date; "" when it has neither. */
std::string ferry_http_strong_validator(const ferry_http_ctx_t &ctx);
/* One request of a transfer with the context's resume fields in place
 * (if_range, info_path in; the response's fields out). */
int ferry_http_attempt(ferry_http_ctx_t &ctx, const char *url, const ferry_parsed_url_t *parsed_url,
                       const char *local_path, int direction);
/* ferry_http_attempt tried again after transient failures as the current
 * call allows, continuing a download's bytes where it can; if_range is the
 * validator of what local_path already holds ("" for nothing). */
int ferry_http_resumable(ferry_http_ctx_t &ctx, const char *url, const ferry_parsed_url_t *parsed_url,
                         const char *local_path, int direction, std::string if_range);
/* ferry_http that also hands back what went wrong, in words, into why. */
int ferry_http_transfer(const char *url, const ferry_parsed_url_t *parsed_url, const char *local_path, int direction,
                        char *why, size_t why_size);
/* The URL of the request for a remote endpoint: the composer's text up to
 * the authority's slash, then the path and query where the endpoint's URL
 * text writes them, as the parser reads it (a '?' starts the query; escapes
 * stay as written), or from the record alone when the text no longer writes
 * the record's path (a file name asked at the terminal). composed receives
 * the composer's text. */
int ferry_http_request_url(const ferry_file_t *remote, dyn_str_t *composed, std::string *out);

#endif
