// HTTP(S) transfers: one copy becomes one request to the platform's HTTP
// client, whose outcome arrives on the client's thread through a callback
// while the calling thread waits for it.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>

#include "ferry_call.h"
#include "ferry_control_chars.h"
#include "ferry_http_internal.h"
#include "ferry_http_partial.h"
#include "ferry_retry.h"
#include "ferry_transport.h"
#include "zt_util.h"

extern "C" {

const char http_post_response[31] = "/tmp/httpc_upload_response.txt";

} // extern "C"

namespace
{

constexpr size_t kPathField = sizeof(httpc_request_params_t::response_path);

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

void set_why(ferry_http_ctx_t *ctx, const char *a, const char *b = nullptr)
{
    if (b != nullptr && b[0] != '\0')
        snprintf(ctx->why, sizeof ctx->why, "%s: %s", a, b);
    else
        snprintf(ctx->why, sizeof ctx->why, "%s", a);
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

// A field the client turns into request headers (credentials) or a device
// name (VRF): no control character, no zero byte inside its length.
bool field_is_clean(const dyn_str_t &field)
{
    if (field.len == 0)
        return true;
    return field.str != nullptr && strlen(field.str) == field.len && !ferry_has_control(field.str);
}

// The upload header: the prefix, then the local path as one quoted value
// with '"' and '\' escaped. A path that does not fit is cut, never inside an
// escape, and the closing quote always stays, so the header stays one
// well-formed line of at most FERRY_HTTP_HEADER_SIZE - 2 characters.
void write_upload_header(char *header, const char *local_path)
{
    constexpr size_t kPrefixLen = sizeof FERRY_HTTP_HEADER_PREFIX - 1;
    constexpr size_t kMax = FERRY_HTTP_HEADER_SIZE - 2;
    memcpy(header, FERRY_HTTP_HEADER_PREFIX, kPrefixLen);
    size_t n = kPrefixLen;
    header[n++] = '"';
    for (const char *p = local_path; *p != '\0'; ++p) {
        const bool escaped = *p == '"' || *p == '\\';
        if (n + (escaped ? 2 : 1) + 1 > kMax)
            break;
        if (escaped)
            header[n++] = '\\';
        header[n++] = *p;
    }
    header[n++] = '"';
    header[n] = '\0';
}

// ---- the request URL --------------------------------------------------

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters that stand as they are in a request's path and query:
// unreserved characters, sub-delimiters, ':' and '@' ('/' and '?' are
// handled by the caller).
bool is_pchar(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return strchr("-._~!$&'()*+,;=:@", c) != nullptr && c != '\0';
}

void append_escape(std::string &out, unsigned char c)
{
    static const char hex[] = "0123456789abcdef";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0x0f];
}

// The path and query of the request as the URL text writes them: escapes
// stay exactly as written (a literal %3f or %2f stays one), the path's
// repeated slashes collapse as the composer collapses them, the query is kept
// as it stands; any other byte is escaped.
std::string request_path_as_written(std::string_view path, std::string_view query)
{
    std::string out;
    for (const bool in_query : {false, true}) {
        const std::string_view part = in_query ? query : path;
        for (size_t i = 0; i < part.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(part[i]);
            if (c == '%' && i + 2 < part.size() && is_hex(part[i + 1]) && is_hex(part[i + 2])) {
                out.append(part.substr(i, 3));
                i += 2;
            } else if (c == '/' || (in_query && c == '?')) {
                if (!in_query && i != 0 && part[i - 1] == '/')
                    continue;
                out += static_cast<char>(c);
            } else if (is_pchar(c)) {
                out += static_cast<char>(c);
            } else {
                append_escape(out, c);
            }
        }
    }
    return out;
}

// The path of the request from the record alone: every byte escaped except
// the path's slashes (collapsed), so a '?' of a file name stays part of it.
std::string request_path_from_record(const char *path)
{
    std::string out;
    for (const char *p = path; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '/') {
            if (p != path && p[-1] == '/')
                continue;
            out += '/';
        } else if (is_pchar(c)) {
            out += static_cast<char>(c);
        } else {
            append_escape(out, c);
        }
    }
    return out;
}

// The path and query of the request when the endpoint's URL text still
// writes the path its record holds: the text parsed by the same rules as when
// the endpoint was made, its decoded path compared with the record's. A file
// name asked at the terminal is not in the text: false.
bool written_request_path(const ferry_file_t *remote, std::string_view *path, std::string_view *query)
{
    if (remote->path == nullptr)
        return false;
    ferry_parsed_url_t again;
    ferry_parsed_url_zero_init(&again);
    ferry_written_path_t written;
    const dyn_str_t &filepath = remote->parsed_url.filepath;
    bool same = ferry_parse_url_written(&again, remote->path, &written) == 0 && written.has_path != 0 &&
                again.filepath.len == filepath.len &&
                (filepath.len == 0 || memcmp(again.filepath.str, filepath.str, filepath.len) == 0);
    // The second reading holds the password too: wiped before it is released.
    for (dyn_str_t *f : {&again.username, &again.password, &again.host, &again.port, &again.vrfname, &again.filepath})
        if (f->str != nullptr)
            explicit_bzero(f->str, f->len);
    ferry_parsed_url_free(&again);
    if (!same)
        return false;
    const std::string_view text(remote->path);
    *path = text.substr(written.path_at, written.query_at - written.path_at);
    *query = text.substr(written.query_at, written.path_at + written.path_len - written.query_at);
    return true;
}

// The words for the last failed HTTP(S) transfer of this thread, for the
// dispatcher's last report line: the client's codes overlap errno values.
thread_local int last_failure_rc = 0;
thread_local char last_failure_text[sizeof(ferry_http_ctx_t::why)] = "";

struct direct_download {
    const char *url;
    const ferry_parsed_url_t *parsed_url;
};

int fetch_direct(const char *tmp_path, void *arg)
{
    auto *d = static_cast<direct_download *>(arg);
    return ferry_http_transfer(d->url, d->parsed_url, tmp_path, FERRY_HTTP_DOWNLOAD, nullptr, 0);
}

// The client's progress of a transfer made for a ferry_copy call.
int https_progress_cb(void *app_ctx, int64_t dltotal, int64_t dlnow, int64_t ultotal, int64_t ulnow)
{
    auto *ctx = static_cast<ferry_http_ctx_t *>(app_ctx);
    return ctx != nullptr ? ferry_call_http_progress(ctx->call, dltotal, dlnow, ultotal, ulnow) : 0;
}

// The client's header lines of a transfer: validators and Retry-After of the
// current response; a kept partial download records a 200's validator as
// soon as its headers end, before a byte of its body arrives.
void https_header_cb(void *app_ctx, const char *line, size_t len)
{
    auto *ctx = static_cast<ferry_http_ctx_t *>(app_ctx);
    if (ctx == nullptr)
        return;
    const std::string text(line, len);
    if (text.compare(0, 5, "HTTP/") == 0) {
        const size_t sp = text.find(' ');
        ctx->head_status = sp != std::string::npos ? static_cast<int32_t>(strtol(text.c_str() + sp + 1, nullptr, 10)) : 0;
        ctx->etag[0] = ctx->last_modified[0] = '\0';
        ctx->retry_after_ms = -1;
        return;
    }
    if (text.empty()) {
        if (ctx->info_path != nullptr && ctx->head_status == 200)
            ferry_partial_write_info(ctx->info_path, ferry_http_strong_validator(*ctx));
        return;
    }
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return;
    const std::string name = text.substr(0, colon);
    const size_t from = text.find_first_not_of(" \t", colon + 1);
    const std::string value = from == std::string::npos ? std::string() : text.substr(from);
    if (strcasecmp(name.c_str(), "ETag") == 0)
        snprintf(ctx->etag, sizeof ctx->etag, "%s", value.c_str());
    else if (strcasecmp(name.c_str(), "Last-Modified") == 0)
        snprintf(ctx->last_modified, sizeof ctx->last_modified, "%s", value.c_str());
    else if (strcasecmp(name.c_str(), "Retry-After") == 0)
        ctx->retry_after_ms = ferry_retry::retry_after_ms(value.c_str(), time(nullptr));
}

} // namespace

// A transfer tried again after transient failures as the current call
// allows. A download that broke after some bytes of a 200 or 206 answer
// continues from them when the answer named a strong validator: the next
// request asks for the rest with If-Range, and the client appends only a 206
// of the same version; a 200 starts the file over. A weak or missing
// validator, or a continued answer of another version, starts over too.
// if_range: the validator of what local_path already holds ("" for none).
int ferry_http_resumable(ferry_http_ctx_t &ctx, const char *url, const ferry_parsed_url_t *parsed_url,
                         const char *local_path, int direction, std::string if_range)
{
    off_t held = 0;
    for (;;) {
        ctx.if_range = direction == FERRY_HTTP_DOWNLOAD && !if_range.empty() ? if_range.c_str() : nullptr;
        const int rc = ferry_http_attempt(ctx, url, parsed_url, local_path, direction);
        if (rc == 0 || ctx.call == nullptr || !ferry_retry::transient_http(ctx.client_result, ctx.status))
            return rc;
        // A body that went into anything but a regular file (a pipe) cannot
        // be taken back: it is never written twice.
        struct stat into;
        if (direction == FERRY_HTTP_DOWNLOAD && ctx.head_status >= 200 && ctx.head_status <= 299 &&
            (stat(local_path, &into) != 0 || !S_ISREG(into.st_mode)))
            return rc;
        if (ctx.head_status == 200 || ctx.head_status == 206) {
            const std::string got = ferry_http_strong_validator(ctx);
            struct stat st;
            const off_t before = held;
            held = stat(local_path, &st) == 0 ? st.st_size : 0;
            if (ctx.head_status == 206 && got != if_range) {
                if_range.clear();
            } else {
                if_range = got;
                // Bytes that can be continued: the next wait is short again.
                if (!got.empty() && held > before)
                    ferry_call_retry_progressed(ctx.call);
            }
        }
        if (ferry_call_retry(ctx.call, ctx.retry_after_ms, ctx.why) == 0)
            return rc;
    }
}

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
    app->app_type = HTTPC_APP_TYPE_FILE_TRANSFER;
    app->flags |= HTTPC_APP_FLAG_CALLBACK | HTTPC_APP_FLAG_BODY_TO_FILE;
    if (parsed_url != nullptr) {
        if (parsed_url->username.len != 0)
            __strncpy_to_buf(sizeof app->username, app->username, parsed_url->username.str, sizeof app->username - 1);
        if (parsed_url->password.len != 0)
            __strncpy_to_buf(sizeof app->password, app->password, parsed_url->password.str, sizeof app->password - 1);
        if (const char *vrf = ferry_vrf_in_effect(parsed_url); vrf != nullptr)
            __strncpy_to_buf(sizeof app->vrf_name, app->vrf_name, vrf, sizeof app->vrf_name - 1);
    }
    app->app_ctx = ctx;
    return 0;
}

int send_https_request_prep_post(const char *url, const char *local_path, httpc_app_params_t *app,
                                 httpc_request_params_t *req, char *header, ferry_http_ctx_t *ctx)
{
    // Opened to learn that the file exists and how long it is; the client
    // reads it itself, through its path, or through the descriptor's path
    // when the name does not fit the request.
    int fd = open(local_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        FERRY_REPORT("Didn't find file '%s'", local_path);
        return 1;
    }
    struct stat64 st;
    if (fstat64(fd, &st) != 0) {
        FERRY_REPORT("Error in fstat for file '%s'", local_path);
        close(fd);
        return 1;
    }
    char fd_path[FERRY_FD_PATH_SIZE];
    const char *upload_path = local_path;
    if (strlen(local_path) >= kPathField) {
        ctx->local_fd = fd;
        ferry_fd_path(fd, fd_path);
        upload_path = fd_path;
    } else {
        close(fd);
    }

    req->app = app;
    req->url = strdup(url);
    if (req->url == nullptr) {
        FERRY_REPORT("strdup failed, requested size = %d", static_cast<int>(strlen(url) + 1));
        return 1;
    }
    __strncpy_s_to_buf(sizeof req->upload_path, req->upload_path, upload_path, strlen(upload_path) + 1);
    req->upload_size = static_cast<uint64_t>(st.st_size);
    req->upload_kind = HTTPC_DATA_FILE;
    __strncpy_s_to_buf(sizeof req->response_path, req->response_path, http_post_response,
                       strlen(http_post_response) + 1);
    req->response_kind = HTTPC_DATA_FILE;
    ctx->answer_file = http_post_response;
    // The whole local path is the file name the server sees.
    write_upload_header(header, local_path);
    req->header = header;
    return 0;
}

int send_https_request(uint8_t session, const char *url, const ferry_parsed_url_t *parsed_url, const char *local_path,
                       int direction, httpc_app_params_t *app, httpc_request_params_t *req, char *header,
                       ferry_http_ctx_t *ctx)
{
    // The request carries a record of libferry's fields alone: cleared and
    // filled again, without the client's initialiser (the session keeps the
    // record it was registered with).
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
        if (send_https_request_prep_post(url, local_path, app, req, header, ctx) != 0)
            return 1;
    } else {
        // A download is always written into a file of the copy's own, whose
        // descriptor path fits the record.
        const char *response_path = local_path;
        if (strlen(local_path) >= kPathField) {
            FERRY_REPORT("local path does not fit the request: %s", strerror(ENAMETOOLONG));
            return 1;
        }
        req->url = strdup(url);
        if (req->url == nullptr)
            return 1;
        req->app = app;
        __strncpy_s_to_buf(sizeof req->response_path, req->response_path, response_path, strlen(response_path) + 1);
        req->response_kind = HTTPC_DATA_FILE;
        req->if_range = ctx->if_range;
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
    // On the client's thread: reports and silence are those of the call.
    struct adopt_t {
        ferry_call_t *before;
        ~adopt_t() { ferry_call_adopt(before); }
    } adopt{ferry_call_adopt(ctx->call)};
    if (response == nullptr) {
        FERRY_REPORT("error occurred during getting response from HTTP(s)");
        set_why(ctx, "no response from the HTTP client");
        finish(ctx, 1);
        return 1;
    }
    ctx->status = static_cast<int32_t>(response->status);
    ctx->client_result = result;
    if (result == HTTPC_RESPONSE && response->status >= 200 && response->status <= 299) {
        // Kept as the device prints it, misspelling included (callers match
        // this line); held by the success cases of the HTTP record and
        // end-to-end tests.
        if (!ferry_call_quiet()) {
            fprintf(stdout, "\nCopy is Sucessfull with HTTPC Response: %s\n", response->text);
            fflush(stdout);
        }
        ferry_call_note_http(ctx->call, result, static_cast<int32_t>(response->status), response->sys_errno,
                             response->text);
        free(response);
        finish(ctx, 0);
        return 0;
    }
    const char *reason = httpc_get_errstring(result);
    if (result == HTTPC_RESPONSE) {
        // The server's status line names what went wrong ("404 Not Found").
        if (response->text[0] != '\0')
            FERRY_REPORT("error occurred during copy operation: %s: %s", reason, response->text);
        else
            FERRY_REPORT("error occurred during copy operation: %s", reason);
        set_why(ctx, reason, response->text);
    } else {
        FERRY_REPORT("error occurred during copy operation: %s", reason);
        if (response->text[0] != '\0')
            FERRY_REPORT("HTTPC response: %s", response->text);
        else
            FERRY_REPORT("HTTPC response: invalid file/server not reachable");
        set_why(ctx, reason);
    }
    // The outcome reads the cause from the client's own words (libcurl's
    // error text); the report keeps its wording.
    char words[sizeof ctx->why + 256];
    snprintf(words, sizeof words, "%s: %s", reason, response->text);
    ferry_call_note_http(ctx->call, result, static_cast<int32_t>(response->status), response->sys_errno,
                         result == HTTPC_RESPONSE ? ctx->why : words);
    // What a failed upload left in its answer file goes. Any other file the
    // response names (a download's, which is a temporary file of the copy's
    // own or its caller's, or a file the client chose instead of the answer
    // file) is never removed here.
    char path[256];
    int n = snprintf(path, sizeof path, "/%.*s",
                     static_cast<int>(strnlen(response->file_name, sizeof response->file_name)), response->file_name);
    if (ctx->answer_file != nullptr && n > 1 && static_cast<size_t>(n) < sizeof path &&
        strcmp(path, ctx->answer_file) == 0)
        unlink(path);
    free(response);
    finish(ctx, 1);
    return 1;
}

} // extern "C"

int ferry_http_attempt(ferry_http_ctx_t &ctx, const char *url, const ferry_parsed_url_t *parsed_url,
                       const char *local_path, int direction)
{
    struct cleanup_t { // the records carry the password; a descriptor path's file stays open until the end
        ferry_http_ctx_t &ctx;
        httpc_app_params_t app;
        ~cleanup_t()
        {
            explicit_bzero(&app, sizeof app);
            if (ctx.local_fd >= 0) {
                close(ctx.local_fd);
                ctx.local_fd = -1;
            }
        }
    } c{ctx, {}};
    httpc_app_params_t &app = c.app;
    httpc_request_params_t req;
    char header[FERRY_HTTP_HEADER_SIZE];

    // Caller data that the client turns into headers or a device name is
    // refused, before anything is sent, when it holds a control character:
    // it could end a header line and start another.
    if (parsed_url != nullptr && (!field_is_clean(parsed_url->username) || !field_is_clean(parsed_url->password) ||
                                  !field_is_clean(parsed_url->vrfname))) {
        FERRY_REPORT_AS("ferry_http", "user name, password or VRF name holds a control character: %s",
                         strerror(EINVAL));
        set_why(&ctx, strerror(EINVAL));
        return EINVAL;
    }
    if (direction == FERRY_HTTP_UPLOAD && local_path != nullptr && ferry_has_control(local_path)) {
        FERRY_REPORT_AS("ferry_http",
                        "local file name holds a control character, not sent as the upload's file name: %s",
                        strerror(EINVAL));
        set_why(&ctx, strerror(EINVAL));
        return EINVAL;
    }

    // The answer to an upload is written into the answer file: an upload of
    // that file itself would be overwritten by its answer (and removed when
    // the upload fails).
    struct stat local_st;
    if (direction == FERRY_HTTP_UPLOAD && local_path != nullptr && stat(local_path, &local_st) == 0 &&
        ferry_http_refuse_answer_file(&local_st, local_path) != 0) {
        set_why(&ctx, "the source is the HTTP client's answer file");
        return EINVAL;
    }

    httpc_set_response_callback(https_response_data_cb);
    httpc_set_progress_callback(https_progress_cb);
    httpc_set_header_callback(https_header_cb);
    httpc_init_app_params(&app);
    int rc = https_prep_app_params(&app, parsed_url, &ctx) != 0 ? 1 : 0;
    ferry_call_http_timeouts(ctx.call, &app.connect_timeout_ms, &app.stall_timeout_ms);
    app.max_recv_bps = app.max_send_bps = ferry_call_limit_rate(ctx.call);
    ctx.head_status = 0;
    ctx.client_result = 0;
    ctx.etag[0] = ctx.last_modified[0] = '\0';
    ctx.retry_after_ms = -1;
    app.ca_file = ferry_call_ca_file(ctx.call);
    if (rc == 0)
        rc = httpc_session_register(&app, &ctx.session);
    if (rc != 0) {
        ferry_report_err(1, 0, nullptr, 0, "error occurred during http(s) initialization: %s", httpc_get_errstring(rc));
        set_why(&ctx, httpc_get_errstring(rc));
        httpc_session_unregister(ctx.session);
        return rc;
    }

    rc = send_https_request(ctx.session, url, parsed_url, local_path, direction, &app, &req, header, &ctx);
    if (rc != 0) {
        ferry_report_err(1, 0, nullptr, 0, "error occurred during http(s) send request: %s", httpc_get_errstring(rc));
        set_why(&ctx, rc == 1 ? "request could not be prepared" : httpc_get_errstring(rc));
        httpc_session_unregister(ctx.session);
        return rc;
    }

    // The '!' once a second on standard output and the "\n\n" on standard
    // error are kept as the device prints them (ferrycp filters them); held
    // by the wait test of the HTTP record tests and the end-to-end copies.
    const bool quiet = ferry_call_quiet() != 0;
    while (ctx.done.load(std::memory_order_acquire) == 0) {
        if (!quiet) {
            fputs("!", stdout);
            fflush(stdout);
        }
        wait_up_to_a_second(&ctx.done);
    }
    ctx.done.store(0, std::memory_order_relaxed);
    if (!quiet) {
        fputs("\n\n", stderr);
        fflush(stderr);
    }
    httpc_session_unregister(ctx.session);
    if (ctx.result != 0 && direction == FERRY_HTTP_DOWNLOAD && (ctx.status == 404 || ctx.status == 410))
        ferry_note_missing_source();
    if (ctx.result != 0)
        ferry_call_note_retry_after(ctx.call, ctx.retry_after_ms);
    return ctx.result;
}

std::string ferry_http_strong_validator(const ferry_http_ctx_t &ctx)
{
    if (ctx.etag[0] != '\0')
        return strncmp(ctx.etag, "W/", 2) == 0 ? std::string() : std::string(ctx.etag);
    return ctx.last_modified;
}

int ferry_http_transfer(const char *url, const ferry_parsed_url_t *parsed_url, const char *local_path, int direction,
                        char *why, size_t why_size)
{
    ferry_http_ctx_t ctx;
    ctx.call = ferry_call_current();
    int rc = ferry_http_resumable(ctx, url, parsed_url, local_path, direction, std::string());
    if (why != nullptr && why_size != 0)
        snprintf(why, why_size, "%s", ctx.why);
    return rc;
}

extern "C" {

int ferry_http(const char *url, const ferry_parsed_url_t *parsed_url, const char *local_path, int direction)
{
    // Called directly, not through the dispatcher: the record is checked here
    // the same way before anything is sent.
    if (parsed_url != nullptr && parsed_url->host.len != 0) {
        int rc = ferry_check_remote_url(parsed_url);
        if (rc != 0)
            return rc;
    }
    if (direction != FERRY_HTTP_DOWNLOAD || local_path == nullptr || url == nullptr)
        return ferry_http_transfer(url, parsed_url, local_path, direction, nullptr, 0);
    // A download reaches the named file only once the whole body is in hand.
    direct_download d{url, parsed_url};
    return ferry_fetch_to_path(local_path, fetch_direct, &d);
}

int ferry_http_refuse_answer_file(const struct stat *src, const char *shown)
{
    struct stat answer;
    if (src == nullptr || stat(http_post_response, &answer) != 0 || src->st_dev != answer.st_dev ||
        src->st_ino != answer.st_ino)
        return 0;
    FERRY_REPORT_AS("ferry_http", "src (%s) is the HTTP client's answer file: %s",
                     shown != nullptr ? shown : "<stream>", strerror(EINVAL));
    return EINVAL;
}

void ferry_http_forget_failure(void)
{
    last_failure_rc = 0;
    last_failure_text[0] = '\0';
}

const char *ferry_http_result_text(int rc)
{
    if (rc != 0 && rc == last_failure_rc && last_failure_text[0] != '\0')
        return last_failure_text;
    if (rc == 1)
        return "HTTP(S) transfer failed";
    if (rc > 1 && rc < HTTPC_ERR_COUNT)
        return httpc_get_errstring(rc);
    return strerror(rc);
}

} // extern "C"

int ferry_http_request_url(const ferry_file_t *remote, dyn_str_t *composed, std::string *out)
{
    int rc = ferry_request_url_base(&remote->parsed_url, composed);
    if (rc != 0)
        return rc;
    const dyn_str_t &filepath = remote->parsed_url.filepath;
    std::string_view path, query;
    const bool as_written = written_request_path(remote, &path, &query);
    // Room for the longest request path first: the string never moves, so
    // no copy of the password is left behind in freed storage.
    out->reserve(composed->len + 3 * std::max(filepath.len, path.size() + query.size()) + 1);
    out->assign(composed->str, composed->len);
    if (as_written)
        *out += request_path_as_written(path, query);
    else
        *out += request_path_from_record(filepath.str != nullptr ? filepath.str : "");
    return 0;
}

extern "C" {

int ferry_remote_http(ferry_file_t src, ferry_file_t dest)
{
    ferry_http_forget_failure();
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
    std::string request_url;
    struct url_guard { // the composed URL carries the password in clear
        dyn_str_t &s;
        std::string &r;
        ~url_guard()
        {
            if (s.str != nullptr)
                explicit_bzero(s.str, s.len);
            dyn_str_free(&s);
            explicit_bzero(r.data(), r.size());
        }
    } guard{url, request_url};

    rc = ferry_http_request_url(remote, &url, &request_url);
    // On this route 12 reads as the client's time-out: a URL that could not
    // be composed for want of memory is the client's "out of memory".
    if (rc == ENOMEM)
        rc = HTTPC_ERR_NO_MEMORY;
    if (rc != 0)
        return rc;
    if (local_path == nullptr || local_path[0] == '\0') {
        FERRY_REPORT("http/https infra in ZT does not support using file pointers, so both src and dest must have "
                     "paths!");
        return EINVAL;
    }
    char why[sizeof(ferry_http_ctx_t::why)] = "";
    int kept = 0;
    if (direction == FERRY_HTTP_DOWNLOAD)
        rc = ferry_http_download_kept(request_url.c_str(), &remote->parsed_url, local_path, why, sizeof why, &kept);
    if (kept == 0)
        rc = ferry_http_transfer(request_url.c_str(), &remote->parsed_url, local_path, direction, why, sizeof why);
    if (rc != 0) {
        FERRY_REPORT("ferry_http failed: %s", why[0] != '\0' ? why : ferry_http_result_text(rc));
        snprintf(last_failure_text, sizeof last_failure_text, "%s", why);
        last_failure_rc = rc;
    }
    return rc;
}

} // extern "C"

namespace
{

const char *http_result_text(int rc, char *, size_t)
{
    return ferry_http_result_text(rc);
}

// Results that the client refused before anything was sent: 1, the request
// could not be prepared (its local file); a client code, refused as asked.
bool http_decode(int rc, ferry_transport_outcome *out, char *, size_t)
{
    if (rc == 1) {
        *out = {FERRY_E_LOCAL_IO, 0, 0, nullptr};
        return true;
    }
    if (rc != EINVAL && rc > 1 && rc < HTTPC_ERR_COUNT) {
        *out = {FERRY_E_PROTOCOL, 0, rc, httpc_get_errstring(rc)};
        return true;
    }
    return false;
}

} // namespace

extern "C" const ferry_transport ferry_transport_http = {
    "ferry_remote_http", ferry_remote_http, ferry_remote_http, http_result_text, http_decode, nullptr,
    FERRY_TRANSPORT_BY_NAME | FERRY_TRANSPORT_ANSWER_FILE, nullptr, ferry_progress_source::client_report, nullptr,
    nullptr,
};
