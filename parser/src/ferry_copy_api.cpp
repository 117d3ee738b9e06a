// ferry_copy and its cancel flag: one copy of the engine run under a
// per-call state (ferry_call.h) that carries the caller's options to the
// engine's hooks and collects what the outcome record needs; the outcome's
// kind is read from the engine's result by the remote side's transport.
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "ferry_call.h"
#include "proc_children.h"
#include "ferry_internal.h"
#include "ferry_protocols.h"
#include "ferry_retry.h"
#include "ferryfs_ioctl.h"
#include "httpc.h"
#include "sshpass.h"

struct ferry_cancel {
    std::atomic<int> flag{0};
};
static_assert(std::atomic<int>::is_always_lock_free, "ferry_cancel must be async-signal-safe");

namespace
{

constexpr decltype(statfs::f_type) FUSE_MAGIC = 0x65735546;
constexpr int64_t PROGRESS_INTERVAL_NS = 100'000'000; // at most ten calls a second
constexpr int64_t STALL_CALL_NS = 1'000'000'000;       // at least one a second
constexpr const char *MOUNT_ROOT = "/mnt/fuse";

int64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// ---- digests ---------------------------------------------------------------

// The handful of OpenSSL EVP entry points used, loaded on first use so that
// a copy without a digest never loads libcrypto.
struct evp_api {
    void *(*md_ctx_new)();
    void (*md_ctx_free)(void *);
    const void *(*get_digestbyname)(const char *);
    int (*digest_init_ex)(void *, const void *, void *);
    int (*digest_update)(void *, const void *, size_t);
    int (*digest_final_ex)(void *, unsigned char *, unsigned int *);
    bool ok = false;
};

const evp_api &evp()
{
    static evp_api api;
    static std::once_flag once;
    std::call_once(once, [] {
        void *lib = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr)
            return;
        bool all = true;
        auto sym = [&](auto &fn, const char *name) {
            void *p = dlsym(lib, name);
            all = all && p != nullptr;
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
        };
        sym(api.md_ctx_new, "EVP_MD_CTX_new");
        sym(api.md_ctx_free, "EVP_MD_CTX_free");
        sym(api.get_digestbyname, "EVP_get_digestbyname");
        sym(api.digest_init_ex, "EVP_DigestInit_ex");
        sym(api.digest_update, "EVP_DigestUpdate");
        sym(api.digest_final_ex, "EVP_DigestFinal_ex");
        api.ok = all;
    });
    return api;
}

size_t digest_hex_length(const std::string &alg)
{
    return alg == "md5" ? 32 : alg == "sha256" ? 64 : alg == "sha512" ? 128 : 0;
}

// The lower-case hex digest of what fd holds from offset 0. Returns 0, or
// an errno value (ENOSYS: libcrypto could not be loaded).
int digest_of_fd(const std::string &alg, int fd, std::string &hex)
{
    const evp_api &e = evp();
    if (!e.ok)
        return ENOSYS;
    const void *md = e.get_digestbyname(alg.c_str());
    void *ctx = md != nullptr ? e.md_ctx_new() : nullptr;
    if (ctx == nullptr || e.digest_init_ex(ctx, md, nullptr) != 1) {
        if (ctx != nullptr)
            e.md_ctx_free(ctx);
        return ENOMEM;
    }
    std::vector<unsigned char> buf(1 << 16);
    off_t at = 0;
    int err = 0;
    for (;;) {
        ssize_t n = pread(fd, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0)
            break;
        e.digest_update(ctx, buf.data(), static_cast<size_t>(n));
        at += n;
    }
    unsigned char out[64];
    unsigned int len = 0;
    if (err == 0 && e.digest_final_ex(ctx, out, &len) != 1)
        err = EIO;
    e.md_ctx_free(ctx);
    if (err != 0)
        return err;
    static const char digits[] = "0123456789abcdef";
    hex.clear();
    for (unsigned int i = 0; i < len; ++i) {
        hex += digits[out[i] >> 4];
        hex += digits[out[i] & 15];
    }
    return 0;
}

// "alg:HEX" (or "alg" alone: computed, not checked) into its parts, lower
// case; false when the text is not of that form.
bool parse_digest(const char *text, std::string &alg, std::string &hex)
{
    std::string s(text);
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    size_t colon = s.find(':');
    alg = s.substr(0, colon);
    hex = colon == std::string::npos ? "" : s.substr(colon + 1);
    const size_t want = digest_hex_length(alg);
    if (want == 0)
        return false;
    if (colon == std::string::npos)
        return true;
    return hex.size() == want && hex.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// ---- message -----------------------------------------------------------------

// One line for the outcome: every known password replaced by "*", control
// bytes and backslashes escaped, cut to the record's size.
void write_message(char *out, size_t size, std::string text, const std::vector<std::string> &secrets)
{
    for (const std::string &secret : secrets) {
        if (secret.empty())
            continue;
        // Built anew rather than replaced in place: the text with the secret
        // is wiped before it goes.
        std::string masked;
        masked.reserve(text.size());
        size_t from = 0;
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, from)) {
            masked.append(text, from, at - from);
            masked += '*';
            from = at + secret.size();
        }
        if (from == 0)
            continue;
        masked.append(text, from, std::string::npos);
        explicit_bzero(text.data(), text.size());
        text.swap(masked);
    }
    std::string line;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char esc[8];
            std::snprintf(esc, sizeof esc, c == '\\' ? "\\\\" : "\\x%02x", c);
            line += esc;
        } else {
            line += static_cast<char>(c);
        }
    }
    // Cut at a character boundary of the escapes' ASCII, never inside one.
    if (line.size() >= size) {
        size_t cut = size - 1;
        size_t bs = line.rfind('\\', cut);
        if (bs != std::string::npos && cut - bs < 4)
            cut = bs;
        line.resize(cut);
    }
    std::memcpy(out, line.c_str(), line.size() + 1);
}

thread_local ferry_call_t *current_call = nullptr;

// How far this process's children (scp, which reads an upload's source
// itself) have read the file that fd names: the largest position of any of
// their descriptors on it, from /proc; 0 when none has it open.
int64_t read_by_children(int fd)
{
    struct stat want;
    if (fstat(fd, &want) != 0)
        return 0;
    int64_t best = 0;
    for (const pid_t child : ferry_common::children_of_self()) {
        const std::string base = "/proc/" + std::to_string(child);
        DIR *d = opendir((base + "/fd").c_str());
        if (d == nullptr)
            continue;
        while (dirent *e = readdir(d)) {
            struct stat st;
            if (e->d_name[0] == '.' || stat((base + "/fd/" + e->d_name).c_str(), &st) != 0 ||
                st.st_dev != want.st_dev || st.st_ino != want.st_ino)
                continue;
            FILE *info = std::fopen((base + "/fdinfo/" + e->d_name).c_str(), "re");
            long long pos = 0;
            if (info != nullptr) {
                if (std::fscanf(info, "pos: %lld", &pos) == 1 && pos > best)
                    best = pos;
                std::fclose(info);
            }
        }
        closedir(d);
    }
    return best;
}

} // namespace

// The state of one ferry_copy call.
struct ferry_call {
    // The caller's options.
    int (*progress)(void *, int64_t, int64_t) = nullptr;
    void *progress_arg = nullptr;
    ferry_cancel_t *cancel = nullptr;
    bool quiet = false;
    int connect_ms = 0, stall_ms = 0;
    bool direct_stream = false;
    std::string ca_file;
    std::string digest_alg, digest_want, digest_got;
    int retries = 0;
    int64_t retry_max_ms = 0;
    bool keep_partial = false;
    int64_t limit_rate = 0;
    void (*retrying)(void *, int, int64_t, const char *) = nullptr;
    void *retrying_arg = nullptr;

    // Attempts and pacing.
    int attempts = 1;
    int waits = 0; // retries since the copy last moved forward
    int64_t start_ns = 0;
    int64_t retry_after_ms = -1;     // the last answer's Retry-After
    const char *no_rerun = nullptr;  // why the copy cannot run again, or null
    int64_t pace_start_ns = 0;
    int followed_fd = -1;
    std::atomic<int> stream_err{0};

    // What the engine told on its way.
    std::atomic<bool> cancelled{false};
    bool checksum_failed = false;
    bool past_no_return = false;
    int64_t total = -1;
    int64_t done = 0;
    std::atomic<int64_t> bytes{0};
    int64_t last_emit = 0;
    bool emitted = false;
    bool completed = false;

    bool http_ran = false;
    int32_t http_result = 0, http_status = 0, http_errno = 0;
    std::string http_why;

    std::mutex report_mu;
    std::string first_report;
    int noted_kind = 0;
    std::string noted_cause;

    bool cancel_requested() const
    {
        return cancelled.load(std::memory_order_relaxed) || stream_err.load(std::memory_order_relaxed) != 0 ||
               (cancel != nullptr && cancel->flag.load(std::memory_order_relaxed) != 0);
    }

    // Progress through the caller's callback (rate-limited); true when the
    // copy is to stop.
    bool step(int64_t now_done, int64_t now_total)
    {
        if (now_done > bytes.load(std::memory_order_relaxed))
            bytes.store(now_done, std::memory_order_relaxed);
        if (cancel_requested()) {
            cancelled = true;
            return true;
        }
        if (progress == nullptr)
            return false;
        std::lock_guard<std::mutex> lock(emit_mu);
        const int64_t t = now_ns();
        // The call that reaches a known total is always made, once.
        const bool completes = now_total > 0 && now_done == now_total && !completed;
        if (!completes && emitted && t - last_emit < PROGRESS_INTERVAL_NS)
            return false;
        completed = completed || completes;
        emitted = true;
        last_emit = t;
        if (progress(progress_arg, now_done, now_total) != 0) {
            cancelled = true;
            return true;
        }
        return false;
    }

    // While a byte copy from the FTP/TFTP mount waits in a read for the
    // server's bytes, the copying thread cannot call; a ticker does, once a
    // second, with what has moved so far.
    std::mutex emit_mu; // one progress call at a time, and the fields it moves
    std::thread ticker;
    std::mutex tick_mu;
    std::condition_variable tick_cv;
    bool ticking = false;
    int64_t tick_since = 0;
    std::atomic<int64_t> tick_total{-1};

    void tick_loop()
    {
        std::unique_lock<std::mutex> lock(tick_mu);
        while (ticking) {
            tick_cv.wait_for(lock, std::chrono::milliseconds(200));
            if (!ticking)
                break;
            lock.unlock();
            {
                std::lock_guard<std::mutex> emit(emit_mu);
                const int64_t t = now_ns();
                if (!cancelled && t - (emitted ? last_emit : tick_since) >= STALL_CALL_NS) {
                    emitted = true;
                    last_emit = t;
                    if (progress(progress_arg, bytes.load(), tick_total.load()) != 0)
                        cancelled = true; // seen by the copy once its read returns
                }
            }
            lock.lock();
        }
    }

    void start_ticker(int64_t with_total)
    {
        if (progress == nullptr || ticker.joinable())
            return;
        tick_total = with_total;
        tick_since = now_ns();
        ticking = true;
        try {
            ticker = std::thread(&ferry_call::tick_loop, this);
        } catch (...) {
            ticking = false; // no thread: the calls come from the copy alone
        }
    }

    void stop_ticker()
    {
        {
            std::lock_guard<std::mutex> lock(tick_mu);
            ticking = false;
        }
        tick_cv.notify_all();
        if (ticker.joinable())
            ticker.join();
    }

    ~ferry_call() { stop_ticker(); }
};

extern "C" {

// ---- the cancel flag -----------------------------------------------------------

ferry_cancel_t *ferry_cancel_new(void)
{
    return new (std::nothrow) struct ferry_cancel;
}

void ferry_cancel(ferry_cancel_t *c)
{
    if (c != nullptr)
        c->flag.store(1, std::memory_order_relaxed);
}

void ferry_cancel_free(ferry_cancel_t *c)
{
    delete c;
}

// ---- hooks -----------------------------------------------------------------------

ferry_call_t *ferry_call_current(void)
{
    return current_call;
}

ferry_call_t *ferry_call_adopt(ferry_call_t *call)
{
    ferry_call_t *before = current_call;
    current_call = call;
    return before;
}

int ferry_call_quiet(void)
{
    return current_call != nullptr && current_call->quiet ? 1 : 0;
}

void ferry_call_note_report(const char *text)
{
    ferry_call_t *call = current_call;
    if (call == nullptr || text == nullptr)
        return;
    std::lock_guard<std::mutex> lock(call->report_mu);
    try {
        if (call->first_report.empty())
            call->first_report = text;
    } catch (...) {
        // Out of memory: the outcome names the errno instead.
    }
}

int ferry_call_streams_to(int out_fd)
{
    ferry_call_t *call = current_call;
    struct stat st;
    if (call == nullptr || !call->direct_stream || !call->digest_want.empty() || out_fd < 0)
        return 0;
    return fstat(out_fd, &st) == 0 && !S_ISREG(st.st_mode) ? 1 : 0;
}

void ferry_call_set_followed(int staged_fd)
{
    if (current_call != nullptr)
        current_call->followed_fd = staged_fd;
}

int ferry_call_is_followed(int fd)
{
    return current_call != nullptr && fd >= 0 && current_call->followed_fd == fd ? 1 : 0;
}

void ferry_call_stream_failed(ferry_call_t *call, int err)
{
    if (call == nullptr)
        return;
    int none = 0;
    call->stream_err.compare_exchange_strong(none, err != 0 ? err : EIO);
}

const char *ferry_call_ca_file(ferry_call_t *call)
{
    return call != nullptr && !call->ca_file.empty() ? call->ca_file.c_str() : nullptr;
}

void ferry_call_note_cause(int kind, const char *text)
{
    ferry_call_t *call = current_call;
    if (call == nullptr || text == nullptr || call->noted_kind != 0)
        return;
    try {
        call->noted_cause = text;
        call->noted_kind = kind;
    } catch (...) {
        // Out of memory: the result alone tells the kind.
    }
}

void ferry_call_transfer_begin(int in_fd)
{
    ferry_call_t *call = current_call;
    if (call == nullptr)
        return;
    struct stat st;
    call->total = fstat(in_fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
    call->done = 0;
    call->completed = false;
    call->pace_start_ns = now_ns();
    struct statfs fs;
    if (fstatfs(in_fd, &fs) == 0 && fs.f_type == FUSE_MAGIC)
        call->start_ticker(call->total);
}

void ferry_call_transfer_end(void)
{
    if (current_call != nullptr)
        current_call->stop_ticker();
}

namespace
{
// Holds a byte copy back to the call's rate: the bytes so far may not come
// sooner than the rate allows since the copy began. Sleeps in short slices
// so that a cancel is seen.
void pace(ferry_call_t *call)
{
    if (call->limit_rate <= 0)
        return;
    if (call->pace_start_ns == 0)
        call->pace_start_ns = now_ns();
    const int64_t due = call->pace_start_ns + static_cast<int64_t>(static_cast<double>(call->done) * 1e9 /
                                                                   static_cast<double>(call->limit_rate));
    for (int64_t t = now_ns(); t < due && !call->cancel_requested(); t = now_ns()) {
        const int64_t left = std::min<int64_t>(due - t, 100'000'000);
        struct timespec ts = {0, static_cast<long>(left)};
        nanosleep(&ts, nullptr);
    }
}
} // namespace

int ferry_call_moved(int out_fd, int64_t n)
{
    ferry_call_t *call = current_call;
    if (call == nullptr)
        return 0;
    call->done += n;
    pace(call);
    if (!call->step(call->done, call->total))
        return 0;
    struct statfs fs;
    const bool on_mount = fstatfs(out_fd, &fs) == 0 && fs.f_type == FUSE_MAGIC;
    if (call->past_no_return && !on_mount) {
        // A local file written in place: breaking off would leave it half
        // new, so the write runs to its end (it is local and short).
        call->cancelled = false;
        return 0;
    }
    if (on_mount) {
        // ferryfs uploads a written file at its release: told first that the
        // bytes are abandoned, it keeps the server's file as it was. An older
        // daemon that does not know the request answers ENOTTY.
        ioctl(out_fd, FERRYFS_IOC_ABANDON);
    }
    return ECANCELED;
}

int ferry_call_send_mounted(int out_fd)
{
    ferry_call_t *call = current_call;
    if (call == nullptr || (call->cancel == nullptr && call->progress == nullptr))
        return fsync(out_fd) == 0 ? 0 : errno;
    struct send_t {
        int fd;
        int rc = 0;
        std::atomic<bool> done{false};
    } send{out_fd};
    pthread_t helper;
    if (pthread_create(
            &helper, nullptr,
            [](void *arg) -> void * {
                auto *s = static_cast<send_t *>(arg);
                s->rc = fsync(s->fd) == 0 ? 0 : errno;
                s->done = true;
                return nullptr;
            },
            &send) != 0)
        return fsync(out_fd) == 0 ? 0 : errno;
    bool abandoned = false;
    while (!send.done.load()) {
        struct timespec tick = {0, 20'000'000};
        nanosleep(&tick, nullptr);
        if (!abandoned && !send.done.load() && call->step(call->done, call->total)) {
            // The daemon cancels the upload the fsync waits for; an older
            // one that does not know the request answers ENOTTY, and the
            // upload runs to its end.
            ioctl(out_fd, FERRYFS_IOC_ABANDON);
            abandoned = true;
        }
    }
    pthread_join(helper, nullptr);
    if (send.rc == 0) {
        // The server has the whole new file: the copy is done.
        call->cancelled = false;
        return 0;
    }
    if (abandoned) {
        call->cancelled = true;
        return ECANCELED;
    }
    return send.rc;
}

int ferry_call_staged(FILE *fp, int final)
{
    ferry_call_t *call = current_call;
    if (call == nullptr)
        return 0;
    if (call->cancel_requested()) {
        call->cancelled = true;
        return ECANCELED;
    }
    const int fd = fileno(fp);
    // What a stream written here still buffers goes to the file first (a
    // source only read is left alone: a pipe cannot be flushed back).
    const int mode = fcntl(fd, F_GETFL);
    if (mode >= 0 && (mode & O_ACCMODE) != O_RDONLY && std::fflush(fp) != 0)
        return errno != 0 ? errno : EIO;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        call->bytes.store(st.st_size, std::memory_order_relaxed);
    if (!call->digest_alg.empty()) {
        int rc;
        try {
            rc = digest_of_fd(call->digest_alg, fd, call->digest_got);
        } catch (...) {
            rc = ENOMEM; // no exception crosses the engine's frames
        }
        if (rc != 0) {
            FERRY_REPORT("cannot compute the %s digest of the copy: %s", call->digest_alg.c_str(),
                         rc == ENOSYS ? "libcrypto.so.3 could not be loaded" : std::strerror(rc));
            return rc;
        }
        if (!call->digest_want.empty() && call->digest_got != call->digest_want) {
            call->checksum_failed = true;
            FERRY_REPORT("checksum mismatch: expected %s:%s, got %s:%s; the destination was not changed",
                         call->digest_alg.c_str(), call->digest_want.c_str(), call->digest_alg.c_str(),
                         call->digest_got.c_str());
            return EBADMSG;
        }
    }
    if (final)
        call->past_no_return = true;
    return 0;
}

int ferry_call_run_scp(const char *cmd, const char *password, int watch_fd, int upload)
{
    ferry_call_t *call = current_call;
    if (call == nullptr || (call->cancel == nullptr && call->progress == nullptr))
        return parser_sshpass(cmd, password);
    struct run_t {
        const char *cmd, *password;
        int rc = 0;
        int cancel = 0; // the runner's cancel flag: it ends only the scp it started
        std::atomic<bool> done{false};
    } run{cmd, password};
    pthread_t helper;
    if (pthread_create(
            &helper, nullptr,
            [](void *arg) -> void * {
                auto *r = static_cast<run_t *>(arg);
                r->rc = parser_sshpass_cancellable(r->cmd, r->password, &r->cancel);
                r->done = true;
                return nullptr;
            },
            &run) != 0)
        return parser_sshpass(cmd, password);
    bool ended = false;
    while (!run.done.load()) {
        struct timespec tick = {0, 100'000'000};
        nanosleep(&tick, nullptr);
        struct stat st;
        int64_t done = 0, total = -1;
        if (upload && watch_fd >= 0 && fstat(watch_fd, &st) == 0 && S_ISREG(st.st_mode)) {
            total = st.st_size;
            try {
                done = read_by_children(watch_fd);
            } catch (...) {
                done = 0; // out of memory: no progress this time
            }
        } else if (!upload && watch_fd >= 0 && fstat(watch_fd, &st) == 0) {
            done = st.st_size;
        }
        if (!ended && !run.done.load() && call->step(done, total)) {
            __atomic_store_n(&run.cancel, 1, __ATOMIC_RELAXED);
            ended = true;
        }
    }
    pthread_join(helper, nullptr);
    struct stat st;
    if (run.rc == 0 && !ended && upload && watch_fd >= 0 && fstat(watch_fd, &st) == 0 && S_ISREG(st.st_mode))
        call->step(st.st_size, st.st_size); // the whole source was sent
    return run.rc;
}

void ferry_call_http_timeouts(ferry_call_t *call, int32_t *connect_ms, int32_t *stall_ms)
{
    if (call == nullptr)
        return;
    if (call->connect_ms > 0)
        *connect_ms = call->connect_ms;
    if (call->stall_ms > 0)
        *stall_ms = call->stall_ms;
}

int ferry_call_http_progress(ferry_call_t *call, int64_t dltotal, int64_t dlnow, int64_t ultotal, int64_t ulnow)
{
    if (call == nullptr)
        return 0;
    const bool upload = ultotal > 0 || ulnow > 0;
    const int64_t done = upload ? ulnow : dlnow;
    const int64_t total = upload ? ultotal : (dltotal > 0 ? dltotal : -1);
    return call->step(done, total) ? 1 : 0;
}

int ferry_call_retry(ferry_call_t *call, int64_t retry_after_ms, const char *why)
{
    if (call == nullptr || call->attempts > call->retries || call->past_no_return || call->checksum_failed)
        return 0;
    if (call->cancel_requested()) {
        call->cancelled = true;
        return 0;
    }
    // A stream destination followed while the copy lands in its staging has
    // been given, or is being given, what the staging holds: an attempt that
    // wrote there cannot run again without writing twice.
    struct stat staged;
    if (call->no_rerun == nullptr && call->followed_fd >= 0 && fstat(call->followed_fd, &staged) == 0 &&
        staged.st_size > 0)
        call->no_rerun = "the destination stream already received bytes";
    if (call->no_rerun != nullptr) {
        if (call->retrying != nullptr) {
            char line[640];
            std::snprintf(line, sizeof line, "%s; not tried again: %s", why != nullptr ? why : "", call->no_rerun);
            call->retrying(call->retrying_arg, call->attempts, -1, line);
        } else if (!call->quiet) {
            std::fprintf(stderr, "ferry: attempt %d failed: %s; not tried again: %s\n", call->attempts,
                         why != nullptr ? why : "", call->no_rerun);
            std::fflush(stderr);
        }
        return 0;
    }
    thread_local unsigned seed = static_cast<unsigned>(now_ns()) ^ static_cast<unsigned>(pthread_self());
    const double jitter = static_cast<double>(rand_r(&seed) % 1000) / 1000.0;
    const int64_t wait = ferry_retry::wait_ms(call->waits + 1, jitter, retry_after_ms);
    const int64_t elapsed_ms = (now_ns() - call->start_ns) / 1'000'000;
    if (call->retry_max_ms > 0 && elapsed_ms + wait > call->retry_max_ms) {
        if (call->retrying != nullptr) {
            char line[640];
            std::snprintf(line, sizeof line, "%s; not tried again: the retry time limit is reached",
                          why != nullptr ? why : "");
            call->retrying(call->retrying_arg, call->attempts, -1, line);
        } else if (!call->quiet) {
            std::fprintf(stderr, "ferry: attempt %d failed: %s; not tried again: the retry time limit is reached\n",
                         call->attempts, why != nullptr ? why : "");
            std::fflush(stderr);
        }
        return 0;
    }
    if (call->retrying != nullptr) {
        call->retrying(call->retrying_arg, call->attempts, wait, why != nullptr ? why : "");
    } else if (!call->quiet) {
        std::fprintf(stderr, "ferry: attempt %d of %d failed: %s; trying again in %.1f s\n", call->attempts,
                     call->retries + 1, why != nullptr ? why : "", static_cast<double>(wait) / 1000.0);
        std::fflush(stderr);
    }
    const int64_t until = now_ns() + wait * 1'000'000;
    for (int64_t t = now_ns(); t < until; t = now_ns()) {
        if (call->cancel_requested()) {
            call->cancelled = true;
            return 0;
        }
        const int64_t left = std::min<int64_t>(until - t, 50'000'000);
        struct timespec ts = {0, static_cast<long>(left)};
        nanosleep(&ts, nullptr);
    }
    if (call->cancel_requested()) {
        call->cancelled = true;
        return 0;
    }
    ++call->attempts;
    ++call->waits;
    call->retry_after_ms = -1;
    return 1;
}

void ferry_call_retry_progressed(ferry_call_t *call)
{
    if (call != nullptr)
        call->waits = 0;
}

int ferry_call_keep_partial(void)
{
    return current_call != nullptr && current_call->keep_partial ? 1 : 0;
}

int64_t ferry_call_limit_rate(ferry_call_t *call)
{
    return call != nullptr ? call->limit_rate : 0;
}

void ferry_call_timeouts(int32_t *connect_ms, int32_t *stall_ms)
{
    ferry_call_t *call = current_call;
    *connect_ms = call != nullptr ? call->connect_ms : 0;
    *stall_ms = call != nullptr ? call->stall_ms : 0;
}

void ferry_call_note_retry_after(ferry_call_t *call, int64_t ms)
{
    if (call != nullptr)
        call->retry_after_ms = ms;
}

void ferry_call_note_http(ferry_call_t *call, int32_t result, int32_t status, int32_t sys_errno, const char *why)
{
    if (call == nullptr)
        return;
    call->http_ran = true;
    call->http_errno = sys_errno;
    call->http_result = result;
    call->http_status = status;
    try {
        call->http_why = why != nullptr ? why : "";
    } catch (...) {
        call->http_why.clear(); // out of memory: the kind still tells
    }
}

} // extern "C"

namespace
{

// Puts a call in place on this thread for its duration.
class call_scope
{
  public:
    explicit call_scope(ferry_call_t *call) : before_(ferry_call_adopt(call)) {}
    ~call_scope() { ferry_call_adopt(before_); }
    call_scope(const call_scope &) = delete;
    call_scope &operator=(const call_scope &) = delete;

  private:
    ferry_call_t *before_;
};

bool is_local(const ferry_file_t &f)
{
    return f.fp != nullptr || ferry_protocol_value(&f.parsed_url) == FERRY_PROTOCOL_FILE;
}

// The remote side of the copy, or null for a local one.
const ferry_parsed_url_t *remote_of(const ferry_file_t &src, const ferry_file_t &dest)
{
    if (!is_local(src))
        return &src.parsed_url;
    if (!is_local(dest))
        return &dest.parsed_url;
    return nullptr;
}

// The transport of the copy's remote side, or null for a local copy.
const ferry_transport *transport_of(const ferry_parsed_url_t *remote)
{
    return remote == nullptr ? nullptr : ferry_transport_of(remote);
}

int kind_of_errno(int err, const ferry_transport *transport)
{
    switch (err) {
    case 0:
        return FERRY_OK;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return FERRY_E_NO_SPACE;
    case EINVAL:
    case EISDIR:
    case ENAMETOOLONG:
    case ENODEV:
        return FERRY_E_USAGE;
    case EINTR:
    case ECANCELED:
        return FERRY_E_CANCELLED;
    case EHOSTUNREACH:
    case ENETUNREACH:
        return FERRY_E_HOST;
    case ECONNREFUSED:
        return FERRY_E_CONNECT;
    case ETIMEDOUT:
        return FERRY_E_TIMEOUT;
    case EACCES:
    case EPERM:
        // ferryfs answers a refused login (FTP 530) with EACCES.
        return transport != nullptr && (transport->flags & FERRY_TRANSPORT_EACCES_IS_LOGIN) != 0 ? FERRY_E_LOGIN
                                                                                                 : FERRY_E_LOCAL_IO;
    case EIO:
    case EPROTO:
    case ECOMM:
    case ENOTCONN:
    case ECONNRESET:
        return transport == nullptr ? FERRY_E_LOCAL_IO : FERRY_E_PROTOCOL;
    default:
        return FERRY_E_LOCAL_IO;
    }
}

int kind_of_http(int32_t result, int32_t status)
{
    if (result == HTTPC_RESPONSE) {
        if (status == 404 || status == 410)
            return FERRY_E_NOT_FOUND;
        if (status == 401 || status == 403 || status == 407)
            return FERRY_E_LOGIN;
        return FERRY_E_PROTOCOL;
    }
    switch (result) {
    case HTTPC_ERR_RESOLVE:
        return FERRY_E_HOST;
    case HTTPC_ERR_CONNECT:
    case HTTPC_ERR_VRF:
        return FERRY_E_CONNECT;
    case HTTPC_ERR_TLS:
        return FERRY_E_TLS;
    case HTTPC_ERR_TIMEOUT:
        return FERRY_E_TIMEOUT;
    case HTTPC_ERR_LOCAL_FILE:
        return FERRY_E_LOCAL_IO;
    default:
        return FERRY_E_PROTOCOL;
    }
}

bool contains(const std::string &text, const char *needle)
{
    return text.find(needle) != std::string::npos;
}

// The cause of a failed HTTP(S) request in a few words, from the client's
// result and its own text (why: "<result>: <libcurl's words>").
std::string http_cause(int32_t result, int32_t status, int32_t sys_errno, const std::string &why,
                       const ferry_parsed_url_t *remote)
{
    switch (result) {
    case HTTPC_RESPONSE: {
        const size_t colon = why.find(": ");
        return colon != std::string::npos ? "HTTP " + why.substr(colon + 2) : "HTTP " + std::to_string(status);
    }
    case HTTPC_ERR_RESOLVE:
        return "host not found";
    case HTTPC_ERR_CONNECT:
        if (sys_errno == EHOSTUNREACH || sys_errno == ENETUNREACH)
            return std::strerror(sys_errno);
        return sys_errno == ETIMEDOUT ? "timed out" : "connection refused";
    case HTTPC_ERR_TLS:
        // https to a port that answers in plain HTTP: OpenSSL reads the
        // answer as a record of an unknown version.
        if (contains(why, "wrong version number"))
            return "TLS: wrong version number";
        if (contains(why, "subject name") || contains(why, "does not match") || contains(why, "target host name")) {
            std::string host = remote != nullptr && remote->host.str != nullptr ? remote->host.str : "the host";
            return "certificate does not match " + host;
        }
        if (contains(why, "certificate"))
            return "certificate not trusted";
        return "TLS handshake failed";
    case HTTPC_ERR_TIMEOUT:
        return "timed out";
    case HTTPC_ERR_LOCAL_FILE:
        return "local file could not be read or written";
    case HTTPC_ERR_TRANSFER:
        return "transfer broken off";
    case HTTPC_ERR_VRF:
        return "VRF not usable";
    case HTTPC_ERR_REDIRECT:
        return "redirect refused";
    case HTTPC_ERR_ENGINE:
        return "HTTP engine libcurl.so.4 could not be loaded";
    default:
        return why;
    }
}

// The outcome of a finished engine run whose result is rc.
void classify(ferry_call_t &call, const ferry_file_t &src, const ferry_file_t &dest, int rc, ferry_outcome_t &out)
{
    const ferry_parsed_url_t *remote = remote_of(src, dest);
    const ferry_transport *transport = transport_of(remote);
    ferry_transport_outcome decoded{};
    char decoded_text[128];
    std::string why;
    out.bytes = call.bytes.load();
    if (call.http_ran)
        out.http_status = call.http_status;
    if (!call.digest_got.empty())
        std::snprintf(out.digest_hex, sizeof out.digest_hex, "%s", call.digest_got.c_str());

    if (rc == 0) {
        out.kind = FERRY_OK;
        why = "copied";
    } else if (call.stream_err.load() != 0) {
        // The destination stream refused the bytes (a reader that went away).
        out.kind = FERRY_E_LOCAL_IO;
        out.err = call.stream_err.load();
        why = std::string("write error: ") + std::strerror(out.err);
    } else if (call.cancelled) {
        out.kind = FERRY_E_CANCELLED;
        out.err = ECANCELED;
        why = "cancelled; the destination was kept";
    } else if (call.checksum_failed) {
        out.kind = FERRY_E_CHECKSUM;
        out.err = EBADMSG;
        why = "checksum mismatch: expected " + call.digest_alg + ":" + call.digest_want + ", got " + call.digest_alg +
              ":" + call.digest_got;
    } else if (transport != nullptr && transport->available != nullptr && !transport->available()) {
        out.kind = FERRY_E_NOT_MOUNTED;
        out.err = rc;
        why = std::string("ferryfs is not mounted on ") + MOUNT_ROOT;
    } else if (call.http_ran) {
        out.kind = kind_of_http(call.http_result, call.http_status);
        out.code = call.http_result;
        out.err = call.http_errno;
        why = http_cause(call.http_result, call.http_status, call.http_errno, call.http_why, remote);
        // The client counts these as not connecting; it is the host that
        // cannot be reached, or that never answered.
        if (call.http_errno == EHOSTUNREACH || call.http_errno == ENETUNREACH)
            out.kind = FERRY_E_HOST;
        else if (call.http_result == HTTPC_ERR_CONNECT && call.http_errno == ETIMEDOUT)
            out.kind = FERRY_E_TIMEOUT;
    } else if (call.noted_kind != 0) {
        // The transport read the cause in its program's own words (ssh's).
        out.kind = call.noted_kind;
        if (transport != nullptr && transport->decode != nullptr &&
            transport->decode(rc, &decoded, decoded_text, sizeof decoded_text)) {
            out.err = decoded.err;
            out.code = decoded.code;
        } else {
            out.err = rc;
        }
        why = call.noted_cause;
    } else if (transport != nullptr && transport->decode != nullptr &&
               transport->decode(rc, &decoded, decoded_text, sizeof decoded_text)) {
        // The transport's own result code.
        out.kind = decoded.kind;
        out.err = decoded.err;
        out.code = decoded.code;
        if (decoded.why != nullptr)
            why = decoded.why;
    } else {
        out.err = rc;
        out.kind = kind_of_errno(rc, transport);
        if (rc == ENOENT) {
            struct stat st;
            const bool local_src_missing = src.fp == nullptr &&
                                           ferry_protocol_value(&src.parsed_url) == FERRY_PROTOCOL_FILE &&
                                           src.parsed_url.filepath.str != nullptr &&
                                           stat(src.parsed_url.filepath.str, &st) != 0 && errno == ENOENT;
            if (ferry_source_was_missing() || local_src_missing)
                out.kind = FERRY_E_NOT_FOUND;
        }
        // ferryfs answers a refused login (FTP 530) with EACCES; the runner
        // answers a refused password the same way.
        if (out.kind == FERRY_E_LOGIN)
            why = "login refused";
    }
    if (why.empty()) {
        std::lock_guard<std::mutex> lock(call.report_mu);
        why = !call.first_report.empty() ? call.first_report : std::string(std::strerror(rc));
    }
    std::vector<std::string> secrets;
    for (const ferry_file_t *f : {&src, &dest})
        if (f->parsed_url.password.str != nullptr && f->parsed_url.password.len > 0)
            secrets.emplace_back(f->parsed_url.password.str, f->parsed_url.password.len);
    write_message(out.message, sizeof out.message, why, secrets);
    for (std::string &s : secrets)
        explicit_bzero(s.data(), s.size());
}

// A remote source into a caller's stream with a digest to check: the bytes
// are staged in an unnamed file of this call's own and reach the stream,
// at its position, only once checked.
int staged_into_stream(const ferry_file_t &src, const ferry_file_t &dest)
{
    ferry_file_t tmp;
    std::memset(&tmp, 0, sizeof tmp);
    int rc = ferry_file_open_tmp(&tmp);
    if (rc != 0) {
        FERRY_REPORT("failed to open tmp file: %s", std::strerror(rc));
        return rc;
    }
    rc = ferry_internal(src, tmp);
    if (rc == 0)
        rc = ferry_call_staged(tmp.fp, 1);
    if (rc == 0 && std::fflush(dest.fp) != 0)
        rc = errno;
    const int in = fileno(tmp.fp);
    const int out = fileno(dest.fp);
    char buf[1 << 15];
    for (off_t at = 0; rc == 0;) {
        ssize_t n = pread(in, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            rc = n < 0 ? errno : 0;
            break;
        }
        at += n;
        for (ssize_t put = 0; put < n && rc == 0;) {
            ssize_t w = write(out, buf + put, static_cast<size_t>(n - put));
            if (w < 0 && errno != EINTR)
                rc = errno;
            else if (w == 0)
                rc = EIO;
            else if (w > 0)
                put += w;
        }
    }
    if (rc != 0)
        FERRY_REPORT("failed to copy remote src to dest stream: %s", std::strerror(rc));
    ferry_file_free(&tmp);
    return rc;
}

// How much of the caller's outcome record may be written: a caller whose
// options end before the retry fields was built before the record had its
// attempt count (so does one without options: the count needs them).
size_t outcome_size_for(const ferry_copy_options_t *options)
{
    return options != nullptr && options->size >= offsetof(ferry_copy_options_t, retries) + sizeof(int)
               ? sizeof(ferry_outcome_t)
               : offsetof(ferry_outcome_t, attempts);
}

// One attempt of the copy.
int run_once(const ferry_file_t &src, const ferry_file_t &dest, const ferry_call_t &call)
{
    if (!call.digest_alg.empty() && dest.fp != nullptr && src.fp == nullptr && !is_local(src))
        return staged_into_stream(src, dest);
    return ferry_internal(src, dest);
}

// Whether a failed attempt (rc, read as failed) failed for a reason that may
// pass: HTTP(S) by the client's result and the server's status; a transport
// with result codes of its own (scp) when it could not connect (ssh's exit
// status 255); a mounted FTP/TFTP transfer by its errno.
bool transient_failure(const ferry_call_t &call, const ferry_file_t &src, const ferry_file_t &dest, int rc,
                       const ferry_outcome_t &failed)
{
    if (call.cancelled || call.checksum_failed || ferry_source_was_missing() || failed.kind == FERRY_E_NOT_MOUNTED)
        return false;
    if (call.http_ran)
        return ferry_retry::transient_http(call.http_result, call.http_status);
    const ferry_transport *transport = transport_of(remote_of(src, dest));
    if (transport == nullptr)
        return false;
    if (transport->decode != nullptr) {
        ferry_transport_outcome decoded{};
        char text[128];
        if (transport->decode(rc, &decoded, text, sizeof text))
            return decoded.kind == FERRY_E_CONNECT;
    }
    return transport->available != nullptr && ferry_retry::transient_mounted(rc);
}

// The copy, tried again after transient failures as the call allows. A
// source stream is read again from where it stood at the start, when it can
// be; one that cannot (a pipe) ends the retries.
int run_attempts(ferry_call_t &call, const ferry_file_t &src, const ferry_file_t &dest)
{
    off_t src_at = -1;
    if (src.fp != nullptr) {
        struct stat st;
        if (fstat(fileno(src.fp), &st) == 0 && S_ISREG(st.st_mode))
            src_at = ftello(src.fp);
        if (src_at < 0)
            call.no_rerun = "the source stream cannot be read again";
    }
    int rc = run_once(src, dest, call);
    while (rc != 0 && call.retries > 0) {
        ferry_outcome_t failed;
        std::memset(&failed, 0, sizeof failed);
        classify(call, src, dest, rc, failed);
        if (!transient_failure(call, src, dest, rc, failed) ||
            ferry_call_retry(&call, call.retry_after_ms, failed.message) == 0)
            break;
        if (src_at >= 0 && fseeko(src.fp, src_at, SEEK_SET) != 0)
            break;
        // What the failed attempt told is forgotten; the next one tells anew.
        call.http_ran = false;
        call.http_result = call.http_status = call.http_errno = 0;
        call.http_why.clear();
        {
            std::lock_guard<std::mutex> lock(call.report_mu);
            call.first_report.clear();
        }
        call.bytes = 0;
        call.done = 0;
        call.total = -1;
        call.completed = false;
        rc = run_once(src, dest, call);
    }
    return rc;
}

} // namespace

// The engine run under a call; *rc_out gets ferry()'s result.
extern "C" int ferry_copy_run(ferry_file_t src, ferry_file_t dest, const ferry_copy_options_t *options,
                              ferry_outcome_t *outcome, int *rc_out)
{
    if (options == nullptr && outcome == nullptr) {
        // ferry(): the engine as it is, with no call state around it.
        int rc = ferry_internal(src, dest);
        if (rc_out != nullptr)
            *rc_out = rc;
        return rc == 0 ? FERRY_OK : FERRY_E_LOCAL_IO;
    }
    ferry_copy_options_t opt;
    std::memset(&opt, 0, sizeof opt);
    if (options != nullptr)
        std::memcpy(&opt, options, options->size < sizeof opt ? options->size : sizeof opt);
    const size_t outcome_size = outcome_size_for(options);
    if (outcome != nullptr)
        std::memset(outcome, 0, outcome_size);

    ferry_call_t call;
    call.progress = opt.progress;
    call.progress_arg = opt.progress_arg;
    call.cancel = opt.cancel;
    call.quiet = opt.quiet != 0;
    call.connect_ms = opt.connect_timeout_ms;
    call.stall_ms = opt.stall_timeout_ms;
    call.retries = opt.retries > 0 ? opt.retries : 0;
    call.retry_max_ms = opt.retry_max_time_ms > 0 ? opt.retry_max_time_ms : 0;
    call.keep_partial = opt.keep_partial != 0;
    call.limit_rate = opt.limit_rate > 0 ? opt.limit_rate : 0;
    call.retrying = opt.retrying;
    call.retrying_arg = opt.retrying_arg;
    call.start_ns = now_ns();
    call.direct_stream = opt.direct_stream != 0;
    if (opt.ca_file != nullptr)
        call.ca_file = opt.ca_file;
    call_scope scope(&call);

    int rc = 0;
    if (options != nullptr && options->size < offsetof(ferry_copy_options_t, progress)) {
        FERRY_REPORT("options record too short (size %zu): %s", options->size, std::strerror(EINVAL));
        rc = EINVAL;
    } else if (opt.digest != nullptr && !parse_digest(opt.digest, call.digest_alg, call.digest_want)) {
        FERRY_REPORT("digest wants sha256:HEX, sha512:HEX or md5:HEX: %s", std::strerror(EINVAL));
        call.digest_alg.clear();
        rc = EINVAL;
    } else if (call.cancel_requested()) {
        call.cancelled = true;
        rc = ECANCELED;
    } else {
        rc = run_attempts(call, src, dest);
    }
    if (rc_out != nullptr)
        *rc_out = rc;
    // Filled in a whole record of this build and handed over up to the
    // caller's end.
    ferry_outcome_t out;
    std::memset(&out, 0, sizeof out);
    classify(call, src, dest, rc, out);
    out.attempts = call.attempts;
    if (outcome != nullptr)
        std::memcpy(outcome, &out, outcome_size);
    return out.kind;
}

extern "C" int ferry_copy(ferry_file_t src, ferry_file_t dest, const ferry_copy_options_t *options,
                          ferry_outcome_t *outcome)
{
    try {
        return ferry_copy_run(src, dest, options, outcome, nullptr);
    } catch (...) {
        // No exception leaves the library; the allocation that failed is the
        // only way here.
        if (outcome != nullptr) {
            std::memset(outcome, 0, outcome_size_for(options));
            outcome->kind = FERRY_E_LOCAL_IO;
            outcome->err = ENOMEM;
            std::snprintf(outcome->message, sizeof outcome->message, "%s", std::strerror(ENOMEM));
        }
        return FERRY_E_LOCAL_IO;
    }
}
