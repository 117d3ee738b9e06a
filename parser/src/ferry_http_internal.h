/*
 * Internal steps of the HTTP(S) transfer, shared with the white-box tests.
 * Nothing here is exported from the shared library.
 */
#ifndef FERRY_HTTP_INTERNAL_H
#define FERRY_HTTP_INTERNAL_H

#include <atomic>
#include <cstdint>

#include "ferry_internal.h"
#include "httpc.h"

/* The upload header: this prefix, then the local path in double quotes. */
#define FERRY_HTTP_HEADER_PREFIX "Content-Type: application/octet-stream\nContent-Disposition: attachment; filename="
#define FERRY_HTTP_HEADER_SIZE 257

/* One per call of ferry_http, in its frame. The callback writes result and
 * then done (release), and touches nothing of the context after that. */
typedef struct ferry_http_ctx {
    std::atomic<int32_t> done;
    uint8_t session;
    int32_t result;
    int32_t status; /* the server's HTTP status, 0 when none arrived */
} ferry_http_ctx_t;

extern "C" {

int https_prep_app_params(httpc_app_params_t *app, const ferry_parsed_url_t *parsed_url, ferry_http_ctx_t *ctx);
int send_https_request_prep_post(const char *url, const char *local_path, httpc_app_params_t *app,
                                 httpc_request_params_t *req, char *header);
int send_https_request(uint8_t session, const char *url, const ferry_parsed_url_t *parsed_url, const char *local_path,
                       int direction, httpc_app_params_t *app, httpc_request_params_t *req, char *header,
                       ferry_http_ctx_t *ctx);
int https_response_data_cb(uint8_t session, uint32_t request, int32_t result, httpc_response_t *response,
                           int32_t direction, const char *path, void *app_ctx);

} // extern "C"

#endif
