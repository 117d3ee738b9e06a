// The copy dispatcher: opens the local files of a copy on demand, refuses a
// copy of a file onto itself, and routes between the byte copy of two local
// streams, a local/remote transfer, and two transfers through a temporary
// file when both sides are remote. Every local destination gets the new
// content only once all of it is in hand: a path is replaced or written in
// place (ferry_replace.h), a caller's stream is written at its position. It
// closes every stream it opened.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <time.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ferry_call.h"
#include "ferry_dyn_str.h"
#include "ferry_engine.h"
#include "ferry_http_partial.h"
#include "ferry_remote.h"
#include "ferry_reporting.h"
#include "ferry_url_model.h"
#include "ferry_protocols.h"
#include "ferry_replace.h"

namespace
{
// Set by a transport whose source plainly does not exist (as opposed to any
// other failure); read by openfile's append mode.
thread_local int source_missing = 0;
} // namespace

extern "C" {
void ferry_note_missing_source(void)
{
    source_missing = 1;
}
int ferry_source_was_missing(void)
{
    return source_missing;
}
} // extern "C"

namespace
{

// Opens a local endpoint's file by its parsed path; the endpoint then owns
// the stream. On failure fp stays null and fopen_wrapper has reported.
int ferry_file_open_local(ferry_file_t *file, const char *mode)
{
    file->fp = nullptr;
    const char *path = file->parsed_url.filepath.str != nullptr ? file->parsed_url.filepath.str : "";
    FILE *fp = nullptr;
    int rc = FOPEN_WRAPPER(path, mode, &fp, nullptr);
    if (rc != 0)
        return rc;
    file->fp = fp;
    file->fp_owned = 1;
    return 0;
}

bool needs_local_open(const ferry_file_t &file)
{
    return ferry_protocol_value(&file.parsed_url) == FERRY_PROTOCOL_FILE && file.fp == nullptr;
}

// How an endpoint is named in a report: its path text with any password
// masked, or a word for a bare stream.
struct endpoint_name : ferry_shown_path {
    explicit endpoint_name(const ferry_file_t &file) : ferry_shown_path(file.path) {}
};

// The identity of a local side: its open stream, or the file its path names.
bool local_identity(const ferry_file_t &file, struct stat *st)
{
    if (file.fp != nullptr) {
        int fd = fileno(file.fp);
        return fd >= 0 && fstat(fd, st) == 0;
    }
    return needs_local_open(file) && file.parsed_url.filepath.str != nullptr &&
           stat(file.parsed_url.filepath.str, st) == 0;
}

// Opening the destination with "wb" would empty a file that is also the
// source before a byte of it is read, so such a copy is refused here, after
// the source is open and before the destination is. Names meet in many ways
// (links, "..", /proc/self/fd/N), so the file's identity decides.
int refuse_same_file(const ferry_file_t &src, const ferry_file_t &dest)
{
    struct stat src_st, dest_st;
    if (src.fp == nullptr || !local_identity(src, &src_st) || !local_identity(dest, &dest_st))
        return 0;

    if (src_st.st_dev != dest_st.st_dev || src_st.st_ino != dest_st.st_ino)
        return 0;
    endpoint_name src_name(src);
    endpoint_name dest_name(dest);
    FERRY_REPORT_AS("ferry_open_files", "src (%s) and dest (%s) are the same file: %s", src_name.shown, dest_name.shown,
                    std::strerror(EINVAL));
    return EINVAL;
}

// A mounted FTP/TFTP file is a local file too: copying it onto itself
// through its URL is refused like any other same-file copy.
int refuse_same_mounted(const ferry_file_t &src, const ferry_file_t &dest)
{
    const ferry_file_t *remote = nullptr;
    const ferry_file_t *local = nullptr;
    if (src.fp != nullptr && !needs_local_open(dest)) {
        remote = &dest;
        local = &src;
    } else if (src.fp == nullptr && (dest.fp != nullptr || needs_local_open(dest))) {
        remote = &src;
        local = &dest;
    } else {
        return 0;
    }
    if (ferry_protocol_row_of(ferry_protocol_value(&remote->parsed_url)).mount_dir == nullptr)
        return 0;
    struct stat local_st;
    if (!local_identity(*local, &local_st))
        return 0;

    dyn_str_t mounted;
    dyn_str_zero_init(&mounted);
    struct stat mounted_st;
    // A record that names nothing below its mount directory is left to the
    // transport's own refusal: nothing outside the mount is looked at here.
    bool same = ferry_mount_path(&remote->parsed_url, &mounted) == 0 && mounted.str != nullptr &&
                stat(mounted.str, &mounted_st) == 0 && mounted_st.st_dev == local_st.st_dev &&
                mounted_st.st_ino == local_st.st_ino;
    if (mounted.str != nullptr)
        explicit_bzero(mounted.str, mounted.len); // it may carry the password
    dyn_str_free(&mounted);
    if (!same)
        return 0;
    endpoint_name src_name(src);
    endpoint_name dest_name(dest);
    FERRY_REPORT_AS("ferry_open_files", "src (%s) and dest (%s) are the same file: %s", src_name.shown,
                     dest_name.shown, std::strerror(EINVAL));
    return EINVAL;
}

// Opens the source when it is a local file without a stream, and refuses a
// copy of a file onto itself. The destination is left to the caller.
int ferry_open_src(ferry_file_t *src, ferry_file_t *dest)
{
    if (needs_local_open(*src)) {
        int rc = src->path == nullptr ? EINVAL : ferry_file_open_local(src, "rb");
        if (rc != 0) {
            FERRY_REPORT_AS("ferry_open_files", "failed to open src");
            return rc;
        }
    }
    int rc = refuse_same_file(*src, *dest);
    if (rc == 0)
        rc = refuse_same_mounted(*src, *dest);
    return rc;
}

// A temporary file of the copy's own (unnamed, reached by its descriptor
// path) that receives a whole content before it goes anywhere else.
int open_staging(ferry_file_t *staged)
{
    std::memset(staged, 0, sizeof *staged);
    int rc = ferry_file_open_tmp(staged);
    if (rc != 0)
        FERRY_REPORT_AS("ferry_internal", "failed to open tmp file: %s", std::strerror(rc));
    return rc;
}

// The transfer between two endpoints of which at least one is local. Two
// local streams meet only when the destination is a temporary file of the
// copy's own: a source that cannot seek is read from where it stands.
int route(const ferry_file_t &src, const ferry_file_t &dest)
{
    int rc;
    if (src.fp != nullptr && dest.fp != nullptr) {
        rc = ferry_local_stage(src, dest);
        if (rc != 0)
            FERRY_REPORT_AS("ferry_internal", "failed to copy local src to local dest: %s",
                             std::strerror(rc));
    } else {
        ferry_http_forget_failure();
        rc = ferry_remote(src, dest);
        if (rc != 0) {
            char text[64];
            const ferry_parsed_url_t *remote = src.fp == nullptr ? &src.parsed_url : &dest.parsed_url;
            FERRY_REPORT_AS("ferry_internal", "failed to copy local<->remote: %s",
                             ferry_result_text(remote, rc, text, sizeof text));
        }
    }
    return rc;
}

// Forwards what lands in a staged file to a caller's descriptor while the
// copy that fills it runs (a pipe or a terminal that wants the bytes as they
// arrive).
class stream_follower
{
  public:
    stream_follower(int in, int out) : in_(in), out_(out), call_(ferry_call_current()) {}
    ~stream_follower() { finish(); }
    stream_follower(const stream_follower &) = delete;
    stream_follower &operator=(const stream_follower &) = delete;

    bool start()
    {
        try {
            thread_ = std::thread([this] { run(); });
            return true;
        } catch (...) {
            return false; // no thread: the copy is staged whole instead
        }
    }
    // Forwards what the file holds by now and stops; 0 or the write's errno.
    int finish()
    {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
        return err_;
    }

  private:
    void run()
    {
        char buf[1 << 16];
        off_t at = 0;
        for (;;) {
            const bool last = done_.load();
            ssize_t n = pread(in_, buf, sizeof buf, at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                err_ = errno;
                break;
            }
            if (n == 0) {
                if (last)
                    break;
                struct timespec tick = {0, 5'000'000};
                nanosleep(&tick, nullptr);
                continue;
            }
            for (ssize_t put = 0; put < n && err_ == 0;) {
                ssize_t w = write(out_, buf + put, static_cast<size_t>(n - put));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    err_ = w < 0 ? errno : EIO;
                else
                    put += w;
            }
            if (err_ != 0) {
                ferry_call_stream_failed(call_, err_); // the copy stops
                break;
            }
            at += n;
        }
    }

    int in_, out_;
    ferry_call_t *call_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    int err_ = 0;
};

// A pipe, terminal or socket as the destination, when the call wants the
// bytes as they arrive: the copy still lands in a staged file (every route
// writes one), which is forwarded while it grows. Returns false when the
// copy was not run here.
bool copy_following(const ferry_file_t &src, FILE *out_fp, int out_fd, int &rc)
{
    const int target = out_fp != nullptr ? fileno(out_fp) : out_fd;
    if (!ferry_call_streams_to(target))
        return false;
    if (out_fp != nullptr && std::fflush(out_fp) != 0) {
        rc = errno != 0 ? errno : EIO;
        return true;
    }
    ferry_file_t staged;
    rc = open_staging(&staged);
    if (rc != 0)
        return true;
    {
        stream_follower follower(fileno(staged.fp), target);
        if (!follower.start()) {
            ferry_file_free(&staged);
            return false;
        }
        ferry_call_set_followed(fileno(staged.fp));
        rc = route(src, staged);
        ferry_call_set_followed(-1);
        const int werr = follower.finish();
        if (werr != 0) {
            FERRY_REPORT_AS("ferry_internal", "failed to write into dest stream: %s", std::strerror(werr));
            if (rc == 0)
                rc = werr;
        }
    }
    if (rc == 0)
        rc = ferry_call_staged(staged.fp, 1); // the digest of what went out
    ferry_file_free(&staged);
    return true;
}

// A caller's stream (or a descriptor its path names) as the destination: the
// whole content is fetched into a temporary file of the copy's own first,
// then written into the stream at its position (a stream opened for
// appending appends). The file behind the stream is never reopened,
// truncated, replaced or removed, and a failed copy writes nothing into it.
int copy_to_stream(const ferry_file_t &src, FILE *out_fp, int out_fd)
{
    int rc = 0;
    if (copy_following(src, out_fp, out_fd, rc))
        return rc;
    ferry_file_t staged;
    rc = open_staging(&staged);
    if (rc != 0)
        return rc;
    rc = route(src, staged);
    if (rc == 0)
        rc = ferry_call_staged(staged.fp, 1); // ferry_copy: the digest check, before the stream gets a byte
    if (rc == 0) {
        if (out_fp != nullptr) {
            // What the caller wrote into the stream comes first.
            out_fd = std::fflush(out_fp) == 0 ? fileno(out_fp) : -1;
            if (out_fd < 0)
                rc = errno != 0 ? errno : EBADF;
        }
        if (rc == 0)
            rc = ferry_write_staged(staged.fp, out_fd);
        // The stream learns where its descriptor now stands.
        if (out_fp != nullptr)
            fseeko(out_fp, 0, SEEK_CUR);
        if (rc != 0)
            FERRY_REPORT_AS("ferry_internal", "failed to write into dest stream: %s", std::strerror(rc));
    }
    ferry_file_free(&staged);
    return rc;
}

// A caller's stream as the source of a transport that reads a file by its
// name (the HTTP client, scp): its content, from its first byte (what it still
// buffers included) or, for a pipe, from where it stands, is staged in a
// temporary file of the copy's own, which the transport reads instead. The
// file behind the stream is never reopened.
int copy_from_stream(const ferry_file_t &src, const ferry_file_t &dest)
{
    struct stat st;
    const ferry_transport *transport = ferry_transport_of(&dest.parsed_url);
    if (transport != nullptr && (transport->flags & FERRY_TRANSPORT_ANSWER_FILE) != 0 &&
        fstat(fileno(src.fp), &st) == 0 && ferry_http_refuse_answer_file(&st, src.path) != 0) {
        FERRY_REPORT_AS("ferry_internal", "failed to copy local<->remote: %s", std::strerror(EINVAL));
        return EINVAL;
    }
    ferry_file_t staged;
    int rc = open_staging(&staged);
    if (rc != 0)
        return rc;
    rc = route(src, staged);
    if (rc == 0)
        rc = ferry_call_staged(staged.fp, 0); // ferry_copy: checked before it is sent
    if (rc == 0)
        rc = route(staged, dest);
    ferry_file_free(&staged);
    return rc;
}

// Whether the remote side is reached by a transport that reads and writes
// local files by their names.
bool by_name(const ferry_file_t &remote)
{
    const ferry_transport *transport = ferry_transport_of(&remote.parsed_url);
    return transport != nullptr && (transport->flags & FERRY_TRANSPORT_BY_NAME) != 0;
}

// A destination named by a path: the whole content lands in a temporary file
// first, which then replaces the destination or is written into it in place
// (ferry_replace.h).
int copy_to_local_path(const ferry_file_t &src, const ferry_file_t &dest)
{
    if (dest.path == nullptr || dest.parsed_url.filepath.str == nullptr) {
        FERRY_REPORT_AS("ferry_open_files", "failed to open dest");
        FERRY_REPORT_AS("ferry_internal", "failed to open files: %s", std::strerror(EINVAL));
        return EINVAL;
    }
    struct stat src_st;
    const bool local_src = src.fp != nullptr && ferry_protocol_value(&src.parsed_url) == FERRY_PROTOCOL_FILE &&
                           src.path != nullptr && fstat(fileno(src.fp), &src_st) == 0 && S_ISREG(src_st.st_mode);
    ferry_replace::local_replacement out;
    int rc = out.prepare(dest.parsed_url.filepath.str, local_src ? &src_st : nullptr);
    if (rc != 0) {
        FERRY_REPORT_AS("ferry_open_files", "failed to open dest");
        FERRY_REPORT_AS("ferry_internal", "failed to open files: %s", std::strerror(rc));
        return rc;
    }
    ferry_file_t tmp;
    rc = out.endpoint(&tmp);
    if (rc != 0) {
        FERRY_REPORT_AS("ferry_internal", "failed to open tmp file: %s", std::strerror(rc));
        return rc;
    }
    // A transport that writes by name (scp, the HTTP client) is handed the
    // temporary file's descriptor path, never the destination's own name
    // (a kept partial download lives beside it under a name of its own).
    {
        ferry_kept_partial_scope kept(dest.parsed_url.filepath.str);
        rc = route(src, tmp);
    }
    if (rc == 0)
        rc = ferry_call_staged(out.stream(), 1); // ferry_copy: the digest check, before the rename
    if (rc == 0)
        rc = out.commit();
    return rc;
}

// Both sides remote: the source is fetched into a temporary file, which is
// then sent to the destination and removed.
int copy_through_tmp(const ferry_file_t &src, const ferry_file_t &dest)
{
    ferry_file_t tmp;
    int rc = open_staging(&tmp);
    if (rc != 0)
        return rc;
    ferry_http_forget_failure();
    rc = ferry_remote(src, tmp);
    if (rc != 0) {
        char text[64];
        FERRY_REPORT_AS("ferry_internal", "failed to copy remote src to local tmp: %s",
                        ferry_result_text(&src.parsed_url, rc, text, sizeof text));
    } else if ((rc = ferry_call_staged(tmp.fp, 0)) == 0) { // ferry_copy: checked before it is sent
        ferry_http_forget_failure();
        rc = ferry_remote(tmp, dest);
        if (rc != 0) {
            char text[64];
            FERRY_REPORT_AS("ferry_internal", "failed to copy local tmp to remote dest: %s",
                            ferry_result_text(&dest.parsed_url, rc, text, sizeof text));
        }
    }
    ferry_file_free(&tmp);
    return rc;
}

} // namespace

extern "C" {

int ferry_descriptor_named(const char *path)
{
    if (path == nullptr)
        return -1;
    std::string_view p(path);
    if (p.size() >= 5 && strncasecmp(path, "file:", 5) == 0)
        p.remove_prefix(5);
    if (p.empty() || p.front() != '/')
        return -1;
    while (!p.empty() && p.front() == '/')
        p.remove_prefix(1);
    if (p == "dev/stdin")
        return 0;
    if (p == "dev/stdout")
        return 1;
    if (p == "dev/stderr")
        return 2;
    const std::string own = "proc/" + std::to_string(getpid()) + "/fd/";
    for (std::string_view prefix : {std::string_view("proc/self/fd/"), std::string_view("proc/thread-self/fd/"),
                                    std::string_view("dev/fd/"), std::string_view(own)}) {
        if (p.substr(0, prefix.size()) != prefix)
            continue;
        std::string_view digits = p.substr(prefix.size());
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
            return -1;
        int fd = 0;
        for (char c : digits)
            fd = fd * 10 + (c - '0');
        return fd;
    }
    return -1;
}

int ferry_fetch_to_path(const char *path, int (*fetch)(const char *tmp_path, void *arg), void *arg)
{
    const int fd = ferry_descriptor_named(path);
    // The file a stream destination is followed through is the staging
    // already: the download lands in it as it arrives.
    if (fd >= 0 && ferry_call_is_followed(fd))
        return fetch(path, arg);
    if (fd >= 0) {
        ferry_file_t staged;
        int rc = open_staging(&staged);
        if (rc != 0)
            return rc;
        rc = fetch(staged.path, arg);
        if (rc == 0)
            rc = ferry_write_staged(staged.fp, fd);
        ferry_file_free(&staged);
        return rc;
    }
    ferry_replace::local_replacement out;
    int rc = out.prepare(path, nullptr);
    if (rc != 0)
        return rc;
    rc = fetch(out.descriptor_path(), arg);
    if (rc == 0)
        rc = out.commit();
    return rc;
}

int ferry_internal(ferry_file_t src, ferry_file_t dest)
{
    // The records are this call's copies: a stream opened into them is never
    // seen by the caller, and only what this call opened is closed below.
    // A destination stream that the library made itself (openfile's
    // temporary file) is written directly; any other is the caller's.
    const bool dest_is_own = dest.fp != nullptr && dest.fp_owned != 0;
    const bool src_is_callers = src.fp != nullptr && src.fp_owned == 0;
    src.fp_owned = 0;
    dest.fp_owned = 0;
    source_missing = 0;

    int rc = ferry_open_src(&src, &dest);
    const int dest_fd = needs_local_open(dest) ? ferry_descriptor_named(dest.path) : -1;
    if (rc != 0) {
        FERRY_REPORT("failed to open files: %s", std::strerror(rc));
    } else if (dest.fp != nullptr && !dest_is_own) {
        rc = copy_to_stream(src, dest.fp, -1);
    } else if (dest_fd >= 0) {
        rc = copy_to_stream(src, nullptr, dest_fd);
    } else if (needs_local_open(dest)) {
        rc = copy_to_local_path(src, dest);
    } else if (src_is_callers && dest.fp == nullptr && by_name(dest)) {
        rc = copy_from_stream(src, dest);
    } else if (src.fp != nullptr || dest.fp != nullptr) {
        // ferry_copy: a local source is checked before anything is sent.
        rc = src.fp != nullptr ? ferry_call_staged(src.fp, dest.fp != nullptr) : 0;
        if (rc == 0)
            rc = route(src, dest);
    } else {
        rc = copy_through_tmp(src, dest);
    }

    if (src.fp_owned)
        std::fclose(src.fp);
    return rc;
}

int ferry(ferry_file_t src, ferry_file_t dest)
{
    int rc = 0;
    ferry_copy_run(src, dest, nullptr, nullptr, &rc);
    return rc;
}

} // extern "C"
