// HTTP(S) transfers: one copy becomes one request to the platform's HTTP
// client, whose outcome arrives on the client's thread through a callback
// while the calling thread waits for it.
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ferry_http_internal.h"
#include "zt_util.h"

extern "C" {

const char http_post_response[31] = "/tmp/httpc_upload_response.txt";

} // extern "C"

namespace
{

// Sleeps until *flag is no longer 0 or the second is over, whichever comes
// first; the callback's wake ends the sleep at once.
void wait_up_to_a_second(std::atomic<int32_t> *flag)
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 1;
    while (flag->load(std::memory_order_acquire) == 0) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long left_ns = (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
        if (left_ns <= 0)
            return;
        struct timespec left = {static_cast<time_t>(left_ns / 1000000000LL), static_cast<long>(left_ns % 1000000000LL)};
        // EINTR, EAGAIN (the flag changed first) and spurious wakes all loop.
        syscall(SYS_futex, reinterpret_cast<int32_t *>(flag), FUTEX_WAIT_PRIVATE, 0, &left, nullptr, 0);
    }
}

// The callback's last touch of the context: the result is visible to the
// waiter once it sees the flag. Waking through the address afterwards is
// harmless even if the waiter has already returned.
void finish(ferry_http_ctx_t *ctx, int32_t result)
{
    ctx->result = result;
    std::atomic<int32_t> *flag = &ctx->done;
    flag->store(1, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<int32_t *>(flag), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// The URL copy carries the password in clear: wiped before it is released.
void release_url_copy(httpc_request_params_t *req)
{
    if (req->url != nullptr) {
        explicit_bzero(req->url, strlen(req->url));
        free(req->url);
        req->url = nullptr;
    }
}

} // namespace

extern "C" {

int https_prep_app_params(httpc_app_params_t *app, const ferry_parsed_url_t *parsed_url, ferry_http_ctx_t *ctx)
{
    if (app == nullptr)
        return EINVAL;
    char tid[11];
    char pid[11];
    itoa(static_cast<int>(zt_gettid()), tid, 10);
    itoa(static_cast<int>(getpid()), pid, 10);
    // Process and thread id keep the names of concurrent transfers apart;
    // the name is cut to its field.
    char name[40];
    snprintf(name, sizeof name, "%s_%s_%s", "cp", pid, tid);
    __strncpy_to_buf(sizeof app->app_name, app->app_name, name, sizeof app->app_name - 1);
    app->app_type = 1;
    app->flags |= 5;
    if (parsed_url != nullptr) {
        if (parsed_url->username.len != 0)
            __strncpy_to_buf(sizeof app->username, app->username, parsed_url->username.str, sizeof app->username - 1);
        if (parsed_url->password.len != 0)
            __strncpy_to_buf(sizeof app->password, app->password, parsed_url->password.str, sizeof app->password - 1);
        if (parsed_url->vrfname.len != 0 && !ferry_vrf_is_default(parsed_url->vrfname.str))
            __strncpy_to_buf(sizeof app->vrf_name, app->vrf_name, parsed_url->vrfname.str, sizeof app->vrf_name - 1);
    }
    app->app_ctx = ctx;
    return 0;
}

int send_https_request_prep_post(const char *url, const char *local_path, httpc_app_params_t *app,
                                 httpc_request_params_t *req, char *header)
{
    // Opened only to learn that the file exists and how long it is; the
    // client reads it itself through its path.
    FILE *fp = fopen64(local_path, "rb");
    if (fp == nullptr) {
        FERRY_REPORT("Didn't find file '%s'", local_path);
        return 1;
    }
    struct stat64 st;
    if (fstat64(fileno(fp), &st) != 0) {
        FERRY_REPORT("Error in fstat for file '%s'", local_path);
        fclose(fp);
        return 1;
    }
    fclose(fp);

    req->app = app;
    req->url = strdup(url);
    if (req->url == nullptr) {
        FERRY_REPORT("strdup failed, requested size = %d", static_cast<int>(strlen(url) + 1));
        return 1;
    }
    __strncpy_s_to_buf(sizeof req->upload_path, req->upload_path, local_path, strlen(local_path) + 1);
    req->upload_size = static_cast<uint64_t>(st.st_size);
    req->upload_kind = 2;
    __strncpy_s_to_buf(sizeof req->response_path, req->response_path, http_post_response,
                       strlen(http_post_response) + 1);
    req->response_kind = 2;
    // The whole local path is the file name the server sees.
    int n = snprintf(header, FERRY_HTTP_HEADER_SIZE - 1, "%s\"%s\"", FERRY_HTTP_HEADER_PREFIX, local_path);
    (void)n;
    req->header = header;
    return 0;
}

int send_https_request(uint8_t session, const char *url, const ferry_parsed_url_t *parsed_url, const char *local_path,
                       int direction, httpc_app_params_t *app, httpc_request_params_t *req, char *header,
                       ferry_http_ctx_t *ctx)
{
    memset(app, 0, sizeof *app);
    memset(req, 0, sizeof *req);
    memset(header, 0, FERRY_HTTP_HEADER_SIZE);
    if (url == nullptr || local_path == nullptr) {
        FERRY_REPORT("invalid arguments");
        return 1;
    }
    if (https_prep_app_params(app, parsed_url, ctx) != 0)
        return 1;
    httpc_init_request_params(direction, req);
    if (direction == FERRY_HTTP_UPLOAD) {
        if (send_https_request_prep_post(url, local_path, app, req, header) != 0)
            return 1;
    } else {
        req->url = strdup(url);
        if (req->url == nullptr)
            return 1;
        req->app = app;
        __strncpy_s_to_buf(sizeof req->response_path, req->response_path, local_path, strlen(local_path) + 1);
        req->response_kind = 2;
    }
    int32_t wait = 0;
    int rc = httpc_send_request(session, direction, req, &wait);
    release_url_copy(req);
    return rc;
}

int https_response_data_cb(uint8_t, uint32_t, int32_t result, httpc_response_t *response, int32_t, const char *,
                           void *app_ctx)
{
    auto *ctx = static_cast<ferry_http_ctx_t *>(app_ctx);
    if (response == nullptr) {
        FERRY_REPORT("error occurred during getting response from HTTP(s)");
        finish(ctx, 1);
        return 1;
    }
    ctx->status = static_cast<int32_t>(response->status);
    if (result == HTTPC_RESPONSE && response->status >= 200 && response->status <= 299) {
        fprintf(stdout, "\nCopy is Sucessfull with HTTPC Response: %s\n", response->text);
        fflush(stdout);
        free(response);
        finish(ctx, 0);
        return 0;
    }
    FERRY_REPORT("error occurred during copy operation: %s", httpc_get_errstring(result));
    if (result != HTTPC_RESPONSE) {
        if (response->text[0] != '\0')
            FERRY_REPORT("HTTPC response: %s", response->text);
        else
            FERRY_REPORT("HTTPC response: invalid file/server not reachable");
    }
    // What the failed request left in its response file goes.
    char path[256];
    int n = snprintf(path, sizeof path, "/%.*s",
                     static_cast<int>(strnlen(response->file_name, sizeof response->file_name)), response->file_name);
    (void)n;
    unlink(path);
    free(response);
    finish(ctx, 1);
    return 1;
}

int ferry_http(const char *url, const ferry_parsed_url_t *parsed_url, const char *local_path, int direction)
{
    ferry_http_ctx_t ctx;
    ctx.done.store(0, std::memory_order_relaxed);
    ctx.session = 0;
    ctx.result = 0;
    ctx.status = 0;
    httpc_app_params_t app;
    httpc_request_params_t req;
    char header[FERRY_HTTP_HEADER_SIZE];
    struct wipe_t { // the records carry the password
        httpc_app_params_t &app;
        ~wipe_t() { explicit_bzero(&app, sizeof app); }
    } wipe{app};

    httpc_set_response_callback(https_response_data_cb);
    httpc_init_app_params(&app);
    int rc = https_prep_app_params(&app, parsed_url, &ctx) != 0 ? 1 : 0;
    if (rc == 0)
        rc = httpc_session_register(&app, &ctx.session);
    if (rc != 0) {
        ferry_report_err(1, 0, nullptr, 0, "error occurred during http(s) initialization: %s", httpc_get_errstring(rc));
        httpc_session_unregister(ctx.session);
        return rc;
    }

    rc = send_https_request(ctx.session, url, parsed_url, local_path, direction, &app, &req, header, &ctx);
    if (rc != 0) {
        ferry_report_err(1, 0, nullptr, 0, "error occurred during http(s) send request: %s", httpc_get_errstring(rc));
        httpc_session_unregister(ctx.session);
        return rc;
    }

    while (ctx.done.load(std::memory_order_acquire) == 0) {
        fputs("!", stdout);
        fflush(stdout);
        wait_up_to_a_second(&ctx.done);
    }
    ctx.done.store(0, std::memory_order_relaxed);
    fputs("\n\n", stderr);
    fflush(stderr);
    httpc_session_unregister(ctx.session);
    if (ctx.result != 0 && direction == FERRY_HTTP_DOWNLOAD && (ctx.status == 404 || ctx.status == 410))
        ferry_note_missing_source();
    return ctx.result;
}

int ferry_remote_http(ferry_file_t src, ferry_file_t dest)
{
    dyn_str_t url;
    int rc = dyn_str_init(&url, 1024);
    if (rc != 0) {
        FERRY_REPORT("dyn_str_init filepath failed: %s", strerror(rc));
        return rc;
    }
    const ferry_file_t *remote = &src;
    const char *local_path = dest.parsed_url.filepath.str;
    int direction = FERRY_HTTP_DOWNLOAD;
    if (src.fp != nullptr) {
        remote = &dest;
        local_path = src.parsed_url.filepath.str;
        direction = FERRY_HTTP_UPLOAD;
    }
    struct url_guard { // the composed URL carries the password in clear
        dyn_str_t &s;
        ~url_guard()
        {
            if (s.str != nullptr)
                explicit_bzero(s.str, s.len);
            dyn_str_free(&s);
        }
    } guard{url};

    rc = url_to_path(&remote->parsed_url, &url, 0);
    if (rc != 0)
        return rc;
    if (local_path == nullptr || local_path[0] == '\0') {
        FERRY_REPORT("http/https infra in ZT does not support using file pointers, so both src and dest must have "
                     "paths!");
        return EINVAL;
    }
    rc = ferry_http(url.str, &remote->parsed_url, local_path, direction);
    if (rc != 0)
        FERRY_REPORT("ferry_http failed: %s", strerror(rc));
    return rc;
}

} // extern "C"
