// The HTTP client on libcurl: sessions, requests performed on a thread each,
// outcomes delivered once through the process-wide response callback.
//
// libcurl and its closure (TLS, Kerberos, LDAP, ...) cost a short-lived
// program more to load than everything else it links, so the client is not
// linked with it: the first request loads libcurl.so.4 and resolves the few
// functions used here into a table. A program that never sends a request
// never loads it.
#include "httpc.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr int32_t kDefaultConnectMs = 15000;
constexpr int32_t kDefaultStallMs = 30000;
constexpr int32_t kDefaultRedirects = 5;
constexpr size_t kMaxResponseText = 200;
constexpr long kReceiveBuffer = 256 * 1024;

const char *const kErrorTexts[HTTPC_ERR_COUNT] = {
    "success",
    "request failed",
    "invalid argument",
    "out of memory",
    "no such session",
    "too many sessions",
    "no response callback set",
    "request could not be started",
    "HTTP response received",
    "host name could not be resolved",
    "could not connect to server",
    "TLS handshake or certificate verification failed",
    "timed out",
    "local file could not be read or written",
    "transfer failed",
    "could not bind to VRF",
    "redirect refused or limit reached",
    "HTTP engine libcurl.so.4 could not be loaded",
};

// Hand-off between a sending thread that asked to wait and the worker.
struct sync_state_t {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};

struct job_t {
    uint8_t session = 0;
    uint32_t id = 0;
    int32_t direction = 0;
    httpc_response_cb_t cb = nullptr;
    void *app_ctx = nullptr;
    std::string url; // credentials removed
    std::string username, password;
    bool have_credentials = false;
    std::string vrf;
    std::string ca_file;
    std::string response_path; // empty: body discarded
    std::string upload_path;
    uint64_t upload_size = 0;
    std::vector<std::string> headers;
    int32_t connect_ms = kDefaultConnectMs;
    int32_t stall_ms = kDefaultStallMs;
    int32_t max_redirects = kDefaultRedirects;
    int64_t max_recv_bps = 0, max_send_bps = 0;
    std::string if_range; // downloads: continue the response file under this validator
    std::shared_ptr<sync_state_t> sync;

    ~job_t() { explicit_bzero(password.data(), password.size()); }

    // Owned by the registry (g_mu).
    pthread_t thread{};
    std::atomic<bool> in_callback{false}; // only the callback's remainder is left
    bool finished = false;                // the thread is about to end; join it
    bool orphaned = false;                // detached; the thread frees the job itself
};

struct session_t {
    bool in_use = false;
    httpc_app_params_t app{};
    std::vector<job_t *> jobs;
};

std::mutex g_mu;
session_t g_sessions[256]; // index = handle; 0 is never handed out
std::atomic<httpc_response_cb_t> g_cb{nullptr};
std::atomic<httpc_progress_cb_t> g_progress_cb{nullptr};
std::atomic<httpc_header_cb_t> g_header_cb{nullptr};
std::atomic<uint32_t> g_next_id{1};

// The libcurl functions the client calls, resolved once from the library.
// The types come from libcurl's own header, so a mismatch fails the build.
struct curl_api_t {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_free) free;
};

constexpr char kCurlSoname[] = "libcurl.so.4";

curl_api_t g_curl{};
bool g_curl_ready = false; // written once under g_curl_once
std::once_flag g_curl_once;

template <class F> bool resolve(void *lib, F &slot, const char *name)
{
    slot = reinterpret_cast<F>(dlsym(lib, name));
    return slot != nullptr;
}

// Loads libcurl and initialises it, once per process, on the first request.
// The library stays loaded until the process ends: requests of any session
// may still be running on their threads.
bool curl_setup_once()
{
    std::call_once(g_curl_once, [] {
        void *lib = dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr)
            return;
        curl_api_t api{};
        bool ok = resolve(lib, api.global_init, "curl_global_init") && resolve(lib, api.easy_init, "curl_easy_init") &&
                  resolve(lib, api.easy_setopt, "curl_easy_setopt") &&
                  resolve(lib, api.easy_perform, "curl_easy_perform") &&
                  resolve(lib, api.easy_getinfo, "curl_easy_getinfo") &&
                  resolve(lib, api.easy_cleanup, "curl_easy_cleanup") &&
                  resolve(lib, api.easy_strerror, "curl_easy_strerror") &&
                  resolve(lib, api.slist_append, "curl_slist_append") &&
                  resolve(lib, api.slist_free_all, "curl_slist_free_all") && resolve(lib, api.url, "curl_url") &&
                  resolve(lib, api.url_cleanup, "curl_url_cleanup") && resolve(lib, api.url_set, "curl_url_set") &&
                  resolve(lib, api.url_get, "curl_url_get") && resolve(lib, api.free, "curl_free");
        if (!ok || api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            dlclose(lib);
            return;
        }
        g_curl = api;
        g_curl_ready = true;
    });
    return g_curl_ready;
}

// curl_easy_setopt through the table; its argument is one of a long, a
// pointer or a curl_off_t, as the option requires.
template <class T> void setopt(CURL *h, CURLoption opt, T value)
{
    g_curl.easy_setopt(h, opt, value);
}

std::string field_text(const char *field, size_t width)
{
    return std::string(field, strnlen(field, width));
}

int32_t env_ms(const char *name, int32_t fallback)
{
    const char *v = getenv(name);
    if (v == nullptr || *v == '\0')
        return fallback;
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    if (*end != '\0' || n <= 0 || n > 86400000L)
        return fallback;
    return static_cast<int32_t>(n);
}

// Replaces every occurrence of secret in text by "*".
void scrub(std::string &text, const std::string &secret)
{
    if (secret.empty())
        return;
    std::string out;
    size_t from = 0;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, from)) {
        out.append(text, from, at - from);
        out += '*';
        from = at + secret.size();
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

// Printable ASCII only: the text ends up on a terminal.
std::string printable(const std::string &in)
{
    std::string out;
    for (char c : in) {
        if (out.size() >= kMaxResponseText)
            break;
        unsigned char u = static_cast<unsigned char>(c);
        out.push_back(u >= 0x20 && u < 0x7f ? c : (c == '\t' ? ' ' : '?'));
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// Text that goes into a request line, a header or a device name: no
// control character may end it early or start another line.
bool has_control(const std::string &text)
{
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            return true;
    }
    return false;
}

struct curlu_guard {
    CURLU *u = g_curl.url();
    ~curlu_guard() { g_curl.url_cleanup(u); }
};

struct curl_text {
    char *s = nullptr;
    ~curl_text() { g_curl.free(s); }
};

// Checks the URL and splits off its credentials. Returns HTTPC_OK or an error.
int prepare_url(job_t &job, const char *url)
{
    curlu_guard g;
    if (g.u == nullptr)
        return HTTPC_ERR_NO_MEMORY;
    // The path goes as given: removing its dot segments would name another
    // resource than the caller's.
    if (g_curl.url_set(g.u, CURLUPART_URL, url, CURLU_PATH_AS_IS) != CURLUE_OK)
        return HTTPC_ERR_INVALID_ARG;
    curl_text scheme;
    if (g_curl.url_get(g.u, CURLUPART_SCHEME, &scheme.s, 0) != CURLUE_OK ||
        (strcmp(scheme.s, "http") != 0 && strcmp(scheme.s, "https") != 0))
        return HTTPC_ERR_INVALID_ARG;
    curl_text raw_user, raw_pass;
    bool url_user = g_curl.url_get(g.u, CURLUPART_USER, &raw_user.s, 0) == CURLUE_OK;
    bool url_pass = g_curl.url_get(g.u, CURLUPART_PASSWORD, &raw_pass.s, 0) == CURLUE_OK;
    if (url_user && !job.have_credentials) {
        // Credentials that do not decode (a control character) are refused,
        // not silently dropped.
        curl_text user, pass;
        if (g_curl.url_get(g.u, CURLUPART_USER, &user.s, CURLU_URLDECODE) != CURLUE_OK ||
            (url_pass && g_curl.url_get(g.u, CURLUPART_PASSWORD, &pass.s, CURLU_URLDECODE) != CURLUE_OK))
            return HTTPC_ERR_INVALID_ARG;
        job.username = user.s;
        if (pass.s != nullptr)
            job.password = pass.s;
        job.have_credentials = true;
    }
    g_curl.url_set(g.u, CURLUPART_USER, nullptr, 0);
    g_curl.url_set(g.u, CURLUPART_PASSWORD, nullptr, 0);
    curl_text full;
    if (g_curl.url_get(g.u, CURLUPART_URL, &full.s, 0) != CURLUE_OK)
        return HTTPC_ERR_INVALID_ARG;
    job.url = full.s;
    return HTTPC_OK;
}

// Splits the header text at its line feeds into "Name: value" lines (a
// "\r\n" ending is accepted). A line holding any other control character is
// refused: it would reach the server as more than one header.
int split_headers(job_t &job, const char *text)
{
    std::string line;
    bool bad = false;
    auto flush = [&] {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (has_control(line))
            bad = true;
        size_t colon = line.find(':');
        if (colon != std::string::npos && colon > 0) // "Name: value" lines only
            job.headers.push_back(line);
        line.clear();
    };
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '\n')
            flush();
        else
            line.push_back(*p);
    }
    flush();
    return bad ? HTTPC_ERR_INVALID_ARG : HTTPC_OK;
}

// ---- the worker ---------------------------------------------------------

struct transfer_t {
    job_t *job;
    int out_fd = -1;
    int in_fd = -1;
    uint64_t upload_left = 0;
    bool local_error = false;
    bool stalled = false;
    bool cancelled = false;
    // A continued download: where the file's bytes end, and what the current
    // response says about itself.
    bool resuming = false;
    off_t resume_at = 0;
    long status = 0;
    std::string etag, last_modified;
    long long range_start = -1;
    bool body_decided = false;
    bool body_discarded = false;
    bool resume_refused = false;
    std::string status_line;
    // Pacing of a download held to a rate: the bytes taken since it began.
    int64_t paced = 0;
    std::chrono::steady_clock::time_point pace_start = std::chrono::steady_clock::now();
    curl_off_t last_total = -1;
    std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
};

// A continued download's first body byte: where the bytes go is decided by
// the answer. A 206 for the asked range under the same validator appends; a
// 200 (the server ignored the range, or the file changed) starts the file
// over; anything else is not the file's content and leaves it as it was.
// Returns false when the transfer is to stop.
bool decide_resumed_body(transfer_t &t)
{
    t.body_decided = true;
    if (t.status == 206) {
        const std::string &want = t.job->if_range;
        const bool same = (!t.etag.empty() && t.etag == want) || (t.etag.empty() && t.last_modified == want);
        if (t.range_start != static_cast<long long>(t.resume_at) || !same) {
            t.resume_refused = true;
            return false;
        }
        return lseek(t.out_fd, t.resume_at, SEEK_SET) == t.resume_at && ftruncate(t.out_fd, t.resume_at) == 0;
    }
    if (t.status >= 200 && t.status <= 299)
        return lseek(t.out_fd, 0, SEEK_SET) == 0 && ftruncate(t.out_fd, 0) == 0;
    t.body_discarded = true;
    return true;
}

// Holds the body back to the job's receive rate: the callback returns only
// when the bytes so far are due, so the connection's own flow control slows
// the sender. libcurl's own receive limit lets a fast local sender through
// in bursts far above the rate, hence this.
void pace_received(transfer_t &t, size_t len)
{
    if (t.job->max_recv_bps <= 0)
        return;
    t.paced += static_cast<int64_t>(len);
    const auto due = t.pace_start + std::chrono::microseconds(t.paced * 1000000 / t.job->max_recv_bps);
    const auto now = std::chrono::steady_clock::now();
    if (due > now)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(due - now, std::chrono::seconds(2)));
}

size_t on_body(char *data, size_t size, size_t n, void *arg)
{
    auto *t = static_cast<transfer_t *>(arg);
    size_t len = size * n;
    pace_received(*t, len);
    if (t->out_fd < 0)
        return len;
    if (t->resuming && !t->body_decided && !decide_resumed_body(*t)) {
        t->local_error = !t->resume_refused;
        return 0;
    }
    if (t->body_discarded)
        return len;
    size_t done = 0;
    while (done < len) {
        ssize_t w = write(t->out_fd, data + done, len - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            t->local_error = true;
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    return len;
}

size_t on_upload(char *data, size_t size, size_t n, void *arg)
{
    auto *t = static_cast<transfer_t *>(arg);
    size_t want = size * n;
    if (want > t->upload_left)
        want = static_cast<size_t>(t->upload_left);
    if (want == 0)
        return 0;
    for (;;) {
        ssize_t r = read(t->in_fd, data, want);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) { // the file shrank below the announced size, or broke
            t->local_error = true;
            return CURL_READFUNC_ABORT;
        }
        t->upload_left -= static_cast<uint64_t>(r);
        return static_cast<size_t>(r);
    }
}

size_t on_header(char *data, size_t size, size_t n, void *arg)
{
    auto *t = static_cast<transfer_t *>(arg);
    size_t len = size * n;
    std::string line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.size() > 5 && line.compare(0, 5, "HTTP/") == 0) {
        // A new response (after a redirect or an interim answer).
        t->status_line.assign(data, len);
        size_t sp = line.find(' ');
        t->status = sp != std::string::npos ? strtol(line.c_str() + sp + 1, nullptr, 10) : 0;
        t->etag.clear();
        t->last_modified.clear();
        t->range_start = -1;
    } else if (size_t colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char &c : name)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        size_t from = line.find_first_not_of(" \t", colon + 1);
        std::string value = from == std::string::npos ? "" : line.substr(from);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.pop_back();
        if (name == "etag")
            t->etag = value;
        else if (name == "last-modified")
            t->last_modified = value;
        else if (name == "content-range" && value.compare(0, 6, "bytes ") == 0)
            t->range_start = strtoll(value.c_str() + 6, nullptr, 10);
    }
    if (httpc_header_cb_t cb = g_header_cb.load(); cb != nullptr)
        cb(t->job->app_ctx, line.c_str(), line.size());
    return len;
}

int on_progress(void *arg, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow)
{
    auto *t = static_cast<transfer_t *>(arg);
    if (httpc_progress_cb_t cb = g_progress_cb.load();
        cb != nullptr && cb(t->job->app_ctx, dltotal, dlnow, ultotal, ulnow) != 0) {
        t->cancelled = true;
        return 1;
    }
    auto now = std::chrono::steady_clock::now();
    curl_off_t total = dlnow + ulnow;
    if (total != t->last_total) {
        t->last_total = total;
        t->last_move = now;
        return 0;
    }
    if (now - t->last_move > std::chrono::milliseconds(t->job->stall_ms)) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

// "200 OK" from "HTTP/1.1 200 OK\r\n".
std::string status_text(const std::string &line, long status)
{
    std::string text = std::to_string(status);
    size_t sp = line.find(' ');
    if (sp != std::string::npos) {
        size_t sp2 = line.find(' ', sp + 1);
        if (sp2 != std::string::npos) {
            std::string reason = line.substr(sp2 + 1);
            while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' || reason.back() == ' '))
                reason.pop_back();
            if (!reason.empty())
                text += " " + reason;
        }
    }
    return text;
}

int map_error(CURLcode rc, const transfer_t &t)
{
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return HTTPC_ERR_RESOLVE;
    case CURLE_COULDNT_CONNECT:
        return HTTPC_ERR_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
        return HTTPC_ERR_TIMEOUT;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
        return HTTPC_ERR_TLS;
    case CURLE_INTERFACE_FAILED:
        return HTTPC_ERR_VRF;
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return HTTPC_ERR_REDIRECT;
    case CURLE_OUT_OF_MEMORY:
        return HTTPC_ERR_NO_MEMORY;
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
        if (t.resume_refused)
            return HTTPC_ERR_TRANSFER;
        if (t.stalled)
            return HTTPC_ERR_TIMEOUT;
        if (t.cancelled)
            return HTTPC_ERR_TRANSFER;
        if (t.local_error)
            return HTTPC_ERR_LOCAL_FILE;
        return HTTPC_ERR_TRANSFER;
    default:
        return HTTPC_ERR_TRANSFER;
    }
}

// The predictable upload answer file lives in a directory anyone may write
// to: a link or someone else's file planted under its name is never
// followed or written. Returns the descriptor, or -1.
int open_answer_file_safely(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
        ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) || ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

// Opens the file that receives the body; fills `used` with the path written.
int open_response_file(const job_t &job, std::string &used)
{
    used = job.response_path;
    if (job.direction != HTTPC_DIR_UPLOAD)
        return open(used.c_str(), O_WRONLY | O_CREAT | (job.if_range.empty() ? O_TRUNC : 0) | O_CLOEXEC, 0666);
    int fd = open_answer_file_safely(used);
    if (fd >= 0)
        return fd;
    // Something unsafe holds the name (a link, another user's object): the
    // answer goes to a private unnamed file in the same directory, which
    // disappears with its descriptor and leaves nothing behind; the response
    // then names no file.
    size_t slash = used.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : used.substr(0, slash);
    fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    used.clear();
    return fd;
}

// The name relative to "/" that goes into the response record; empty when
// it would not fit (a cut name could name another file).
void fill_file_name(httpc_response_t *r, const std::string &path)
{
    std::string abs = path;
    if (!abs.empty() && abs[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr)
            return;
        abs = std::string(cwd) + "/" + abs;
    }
    size_t from = abs.find_first_not_of('/');
    if (from == std::string::npos)
        return;
    std::string rel = abs.substr(from);
    if (rel.size() < sizeof r->file_name)
        memcpy(r->file_name, rel.c_str(), rel.size() + 1);
}

httpc_response_t *make_response(long status, const std::string &text)
{
    auto *r = static_cast<httpc_response_t *>(calloc(1, offsetof(httpc_response_t, text) + text.size() + 1));
    if (r == nullptr)
        return nullptr;
    r->status = static_cast<int32_t>(status);
    memcpy(r->text, text.c_str(), text.size() + 1);
    return r;
}

struct slist_guard {
    curl_slist *l = nullptr;
    ~slist_guard() { g_curl.slist_free_all(l); }
};

// Runs the transfer; returns the result code and fills status/text/used path.
int perform(job_t &job, long &status, std::string &text, std::string &used_path, bool &file_opened, int &sys_errno)
{
    transfer_t t;
    t.job = &job;
    struct fd_guard {
        int &fd;
        ~fd_guard()
        {
            if (fd >= 0)
                close(fd);
        }
    } in_g{t.in_fd}, out_g{t.out_fd};

    if (job.direction == HTTPC_DIR_UPLOAD) {
        t.in_fd = open(job.upload_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (t.in_fd < 0) {
            text = "cannot open upload file: " + std::string(strerror(errno));
            return HTTPC_ERR_LOCAL_FILE;
        }
        t.upload_left = job.upload_size;
    }
    if (!job.response_path.empty()) {
        t.out_fd = open_response_file(job, used_path);
        if (t.out_fd < 0) {
            text = "cannot open response file: " + std::string(strerror(errno));
            return HTTPC_ERR_LOCAL_FILE;
        }
        file_opened = true;
        struct stat st;
        if (!job.if_range.empty() && fstat(t.out_fd, &st) == 0 && st.st_size > 0) {
            t.resuming = true;
            t.resume_at = st.st_size;
        }
    }

    CURL *h = g_curl.easy_init();
    if (h == nullptr)
        return HTTPC_ERR_NO_MEMORY;
    char errbuf[CURL_ERROR_SIZE] = "";
    slist_guard hdrs;
    for (const auto &line : job.headers)
        hdrs.l = g_curl.slist_append(hdrs.l, line.c_str());
    if (job.direction == HTTPC_DIR_UPLOAD)
        hdrs.l = g_curl.slist_append(hdrs.l, "Expect:");
    if (t.resuming) {
        const std::string range = "Range: bytes=" + std::to_string(static_cast<long long>(t.resume_at)) + "-";
        const std::string if_range = "If-Range: " + job.if_range;
        hdrs.l = g_curl.slist_append(hdrs.l, range.c_str());
        hdrs.l = g_curl.slist_append(hdrs.l, if_range.c_str());
    }

    setopt(h, CURLOPT_URL, job.url.c_str());
    setopt(h, CURLOPT_PATH_AS_IS, 1L);
    setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    setopt(h, CURLOPT_NOSIGNAL, 1L);
    setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(job.connect_ms));
    setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    if (job.max_send_bps > 0)
        setopt(h, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(job.max_send_bps));
    if (job.max_redirects >= 0) {
        setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(job.max_redirects));
    }
    // Credentials go only to the host named in the request, never to the
    // host of a redirect.
    setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    if (job.have_credentials) {
        setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        setopt(h, CURLOPT_USERNAME, job.username.c_str());
        setopt(h, CURLOPT_PASSWORD, job.password.c_str());
    }
    setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!job.ca_file.empty())
        setopt(h, CURLOPT_CAINFO, job.ca_file.c_str());
    std::string iface;
    if (!job.vrf.empty()) {
        iface = "if!" + job.vrf;
        setopt(h, CURLOPT_INTERFACE, iface.c_str());
    }
    setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    setopt(h, CURLOPT_WRITEDATA, &t);
    setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    setopt(h, CURLOPT_HEADERDATA, &t);
    setopt(h, CURLOPT_NOPROGRESS, 0L);
    setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    setopt(h, CURLOPT_XFERINFODATA, &t);
    if (hdrs.l != nullptr)
        setopt(h, CURLOPT_HTTPHEADER, hdrs.l);
    if (job.direction == HTTPC_DIR_UPLOAD) {
        setopt(h, CURLOPT_POST, 1L);
        setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(job.upload_size));
        setopt(h, CURLOPT_READFUNCTION, on_upload);
        setopt(h, CURLOPT_READDATA, &t);
    } else {
        setopt(h, CURLOPT_HTTPGET, 1L);
    }

    CURLcode rc = g_curl.easy_perform(h);
    g_curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    long os_errno = 0;
    if (rc == CURLE_COULDNT_CONNECT && g_curl.easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK)
        sys_errno = static_cast<int>(os_errno);
    g_curl.easy_cleanup(h);
    // A continued download answered without a body byte still decides what
    // the file holds (a 200 with an empty body empties it).
    if (rc == CURLE_OK && t.resuming && !t.body_decided && !decide_resumed_body(t))
        rc = CURLE_WRITE_ERROR;

    if (rc == CURLE_OK) {
        text = status_text(t.status_line, status);
        return HTTPC_RESPONSE;
    }
    int code = map_error(rc, t);
    if (t.cancelled)
        text = "transfer cancelled by the application";
    else if (t.resume_refused)
        text = "the continued answer is not the rest of the same file";
    else if (code == HTTPC_ERR_TIMEOUT && t.stalled)
        text = "no data moved for " + std::to_string(job.stall_ms) + " ms";
    else if (code == HTTPC_ERR_LOCAL_FILE)
        text = job.direction == HTTPC_DIR_UPLOAD && t.upload_left > 0 && t.in_fd >= 0
                   ? "upload file ended before its announced size"
                   : "cannot write response file";
    else
        text = errbuf[0] != '\0' ? errbuf : g_curl.easy_strerror(rc);
    return code;
}

void *worker_main(void *arg)
{
    auto *job = static_cast<job_t *>(arg);
    long status = 0;
    std::string text, used_path;
    bool file_opened = false;
    int sys_errno = 0;
    int code = perform(*job, status, text, used_path, file_opened, sys_errno);
    scrub(text, job->password);
    text = printable(text);

    httpc_response_t *resp = make_response(status, text);
    if (resp == nullptr)
        resp = make_response(0, "");
    if (resp != nullptr)
        resp->sys_errno = sys_errno;
    if (resp != nullptr && file_opened)
        fill_file_name(resp, used_path);
    // The client's contract: one callback per accepted request, with a record.
    job->in_callback.store(true);
    job->cb(job->session, job->id, code, resp, job->direction, job->response_path.c_str(), job->app_ctx);

    if (job->sync) {
        std::lock_guard<std::mutex> lk(job->sync->mu);
        job->sync->done = true;
        job->sync->cv.notify_all();
    }
    std::unique_lock<std::mutex> lk(g_mu);
    if (job->orphaned) {
        lk.unlock();
        delete job;
        return nullptr;
    }
    job->finished = true;
    return nullptr;
}

// Joins the finished requests of a session (g_mu held by the caller, which
// joins after releasing it).
void take_finished(session_t &s, std::vector<job_t *> &out)
{
    std::vector<job_t *> keep;
    for (job_t *j : s.jobs)
        (j->finished ? out : keep).push_back(j);
    s.jobs.swap(keep);
}

void join_all(std::vector<job_t *> &jobs)
{
    for (job_t *j : jobs) {
        pthread_join(j->thread, nullptr);
        delete j;
    }
    jobs.clear();
}

} // namespace

extern "C" {

int httpc_set_response_callback(httpc_response_cb_t cb)
{
    g_cb.store(cb);
    return HTTPC_OK;
}

int httpc_set_progress_callback(httpc_progress_cb_t cb)
{
    g_progress_cb.store(cb);
    return HTTPC_OK;
}

int httpc_set_header_callback(httpc_header_cb_t cb)
{
    g_header_cb.store(cb);
    return HTTPC_OK;
}

int httpc_init_app_params(httpc_app_params_t *app)
{
    if (app == nullptr)
        return HTTPC_ERR_INVALID_ARG;
    memset(app, 0, sizeof *app);
    app->app_type = HTTPC_APP_TYPE_FILE_TRANSFER;
    app->connect_timeout_ms = env_ms("HTTPC_CONNECT_TIMEOUT_MS", kDefaultConnectMs);
    app->stall_timeout_ms = env_ms("HTTPC_STALL_TIMEOUT_MS", kDefaultStallMs);
    app->max_redirects = kDefaultRedirects;
    app->flags = HTTPC_APP_FLAG_CALLBACK | HTTPC_APP_FLAG_BODY_TO_FILE;
    return HTTPC_OK;
}

int httpc_session_register(const httpc_app_params_t *app, uint8_t *handle)
{
    if (app == nullptr || handle == nullptr || app->app_type != HTTPC_APP_TYPE_FILE_TRANSFER ||
        (app->flags & HTTPC_APP_FLAG_CALLBACK) == 0)
        return HTTPC_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> lk(g_mu);
    for (int h = 1; h < 256; ++h) {
        if (!g_sessions[h].in_use) {
            g_sessions[h].in_use = true;
            g_sessions[h].app = *app;
            g_sessions[h].jobs.clear();
            *handle = static_cast<uint8_t>(h);
            return HTTPC_OK;
        }
    }
    return HTTPC_ERR_SESSION_LIMIT;
}

int httpc_init_request_params(int32_t direction, httpc_request_params_t *req)
{
    if (req == nullptr || (direction != HTTPC_DIR_DOWNLOAD && direction != HTTPC_DIR_UPLOAD))
        return HTTPC_ERR_INVALID_ARG;
    memset(req, 0, sizeof *req);
    return HTTPC_OK;
}

int httpc_send_request(uint8_t handle, int32_t direction, httpc_request_params_t *req, int32_t *wait)
{
    if (req == nullptr || req->url == nullptr || (direction != HTTPC_DIR_DOWNLOAD && direction != HTTPC_DIR_UPLOAD))
        return HTTPC_ERR_INVALID_ARG;
    httpc_response_cb_t cb = g_cb.load();
    if (cb == nullptr)
        return HTTPC_ERR_NO_CALLBACK;

    std::unique_ptr<job_t> job(new (std::nothrow) job_t);
    if (!job)
        return HTTPC_ERR_NO_MEMORY;
    job->session = handle;
    job->direction = direction;
    job->cb = cb;

    httpc_app_params_t session_app;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        if (!g_sessions[handle].in_use || handle == 0)
            return HTTPC_ERR_NO_SESSION;
        session_app = g_sessions[handle].app;
    }
    // Credentials, VRF and context: the request's own record when it has one.
    const httpc_app_params_t &app = req->app != nullptr ? *req->app : session_app;
    job->app_ctx = app.app_ctx;
    job->username = field_text(app.username, sizeof app.username);
    job->password = field_text(app.password, sizeof app.password);
    job->have_credentials = !job->username.empty();
    job->vrf = field_text(app.vrf_name, sizeof app.vrf_name);
    job->connect_ms = session_app.connect_timeout_ms > 0 ? session_app.connect_timeout_ms
                                                         : env_ms("HTTPC_CONNECT_TIMEOUT_MS", kDefaultConnectMs);
    job->stall_ms = session_app.stall_timeout_ms > 0 ? session_app.stall_timeout_ms
                                                     : env_ms("HTTPC_STALL_TIMEOUT_MS", kDefaultStallMs);
    job->max_redirects = session_app.max_redirects == 0 ? kDefaultRedirects : session_app.max_redirects;
    job->max_recv_bps = session_app.max_recv_bps > 0 ? session_app.max_recv_bps : 0;
    job->max_send_bps = session_app.max_send_bps > 0 ? session_app.max_send_bps : 0;
    if (direction == HTTPC_DIR_DOWNLOAD && req->if_range != nullptr) {
        job->if_range = req->if_range;
        // It becomes a header line.
        if (has_control(job->if_range))
            return HTTPC_ERR_INVALID_ARG;
    }
    if (app.ca_file != nullptr && app.ca_file[0] != '\0')
        job->ca_file = app.ca_file;
    else if (session_app.ca_file != nullptr && session_app.ca_file[0] != '\0')
        job->ca_file = session_app.ca_file;
    else if (const char *ca = getenv("HTTPC_CA_FILE"); ca != nullptr)
        job->ca_file = ca;

    if (!curl_setup_once())
        return HTTPC_ERR_ENGINE;
    if (int rc = prepare_url(*job, req->url); rc != HTTPC_OK)
        return rc;
    // Credentials become a header and the VRF a device name.
    if (has_control(job->username) || has_control(job->password) || has_control(job->vrf))
        return HTTPC_ERR_INVALID_ARG;

    bool body_to_file = (app.flags & HTTPC_APP_FLAG_BODY_TO_FILE) != 0;
    if (req->response_kind == HTTPC_DATA_FILE && body_to_file) {
        job->response_path = field_text(req->response_path, sizeof req->response_path);
        if (job->response_path.empty())
            return HTTPC_ERR_INVALID_ARG;
    } else if (req->response_kind != HTTPC_DATA_NONE && req->response_kind != HTTPC_DATA_FILE) {
        return HTTPC_ERR_INVALID_ARG;
    }
    if (direction == HTTPC_DIR_UPLOAD) {
        if (req->upload_kind != HTTPC_DATA_FILE)
            return HTTPC_ERR_INVALID_ARG;
        job->upload_path = field_text(req->upload_path, sizeof req->upload_path);
        if (job->upload_path.empty())
            return HTTPC_ERR_INVALID_ARG;
        job->upload_size = req->upload_size;
        if (req->header != nullptr) {
            if (int rc = split_headers(*job, req->header); rc != HTTPC_OK)
                return rc;
        }
    }
    bool waiting = wait != nullptr && *wait != 0;
    if (waiting)
        job->sync = std::make_shared<sync_state_t>();
    std::shared_ptr<sync_state_t> sync = job->sync;

    std::vector<job_t *> reap;
    int rc = HTTPC_OK;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        session_t &s = g_sessions[handle];
        if (!s.in_use) {
            rc = HTTPC_ERR_NO_SESSION;
        } else {
            take_finished(s, reap);
            job->id = g_next_id.fetch_add(1);
            job_t *raw = job.get();
            if (pthread_create(&raw->thread, nullptr, worker_main, raw) != 0)
                rc = HTTPC_ERR_THREAD; // nothing started; the job goes with the unique_ptr
            else
                s.jobs.push_back(job.release());
        }
    }
    join_all(reap);
    if (rc != HTTPC_OK)
        return rc;
    if (sync) {
        std::unique_lock<std::mutex> lk(sync->mu);
        sync->cv.wait(lk, [&] { return sync->done; });
    }
    return HTTPC_OK;
}

int httpc_session_unregister(uint8_t handle)
{
    std::vector<job_t *> to_join;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        session_t &s = g_sessions[handle];
        if (handle == 0 || !s.in_use)
            return HTTPC_ERR_NO_SESSION;
        for (job_t *j : s.jobs) {
            // A request still running keeps going and reports its outcome on
            // its own; one in its callback is waited for, so that nothing of
            // this session runs once the call returns.
            if ((j->in_callback.load() || j->finished) && !pthread_equal(j->thread, pthread_self())) {
                to_join.push_back(j);
            } else {
                j->orphaned = true;
                pthread_detach(j->thread);
            }
        }
        s.jobs.clear();
        s.in_use = false;
        memset(&s.app, 0, sizeof s.app);
    }
    join_all(to_join);
    return HTTPC_OK;
}

const char *httpc_get_errstring(int code)
{
    if (code < 0 || code >= HTTPC_ERR_COUNT)
        return "unknown HTTP client error";
    return kErrorTexts[code];
}

} // extern "C"
