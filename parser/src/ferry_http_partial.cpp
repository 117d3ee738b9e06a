// Kept partial downloads (ferry_http_partial.h): the partial file beside the
// destination, its validator record, and the download that continues it.
#include "ferry_http_partial.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ferry_call.h"
#include "ferry_http_internal.h"
#include "ferry_reporting.h"

namespace
{

// Downloads over HTTP(S) into a hidden file beside the final destination, so that a failed
// transfer can go on in a later run. The scope object sets this thread's destination, from which
// the download derives the partial file's name and its validator record. It locks the partial
// file, checks what an earlier run left, runs the resumable transfer into it, and copies the
// result into the caller's file only on success. The scope must be alive on the calling thread,
// because without a destination the download declines and leaves the work to its caller.
thread_local const char *kept_dest = nullptr;

constexpr size_t kMaxValidator = 256;

// Accepts just one line that ends in a newline. The buffer has one byte more than the longest
// valid record (256 characters and the newline), so a longer file shows itself by filling it. A
// lone newline succeeds with an empty validator, which callers must treat as "cannot be
// continued".
bool read_info(const std::string &path, std::string &validator)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    char buf[kMaxValidator + 2];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n <= 0 || static_cast<size_t>(n) > kMaxValidator + 1 || buf[n - 1] != '\n')
        return false;
    validator.assign(buf, static_cast<size_t>(n - 1));
    return validator.find_first_of("\r\n") == std::string::npos;
}

// The whole of from into the file that to names (truncated first).
int copy_whole(const std::string &from, const char *to)
{
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    // Without O_CREAT the target must already exist.
    const int out = open(to, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (out < 0) {
        const int err = errno;
        close(in);
        return err;
    }
    int rc = 0;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            rc = n < 0 ? errno : 0;
            break;
        }
        // A write may take fewer bytes than asked, so the rest is offered again; an interrupted
        // write changes neither put nor rc and is simply repeated.
        for (ssize_t put = 0; put < n && rc == 0;) {
            const ssize_t w = write(out, buf + put, static_cast<size_t>(n - put));
            if (w < 0 && errno != EINTR)
                rc = errno;
            else if (w > 0)
                put += w;
        }
        if (rc != 0)
            break;
    }
    close(in);
    // A delayed write error can surface at close, so it counts as a failure unless an earlier
    // error is already held.
    if (close(out) != 0 && rc == 0)
        rc = errno;
    return rc;
}

} // namespace

std::string ferry_url_without_password(const std::string &url)
{
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos)
        return url;
    const size_t auth_from = scheme_end + 3;
    size_t auth_end = url.find_first_of("/?#", auth_from);
    if (auth_end == std::string::npos)
        auth_end = url.size();
    // The last '@' before the path, query or fragment ends the user information, so an '@' later
    // in the URL is not mistaken for it.
    const size_t at = url.rfind('@', auth_end - 1);
    if (at == std::string::npos || at < auth_from)
        return url;
    const size_t colon = url.find(':', auth_from);
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon) + url.substr(at);
}

std::string ferry_partial_name(const std::string &url)
{
    // FNV-1a: the name only has to tell URLs apart; nothing secret goes in.
    uint64_t h = 14695981039346656037ULL;
    // With the password left out, a run with a changed password still finds the same partial file.
    for (unsigned char c : ferry_url_without_password(url)) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return std::string(".ferry-partial-") + hex;
}

void ferry_partial_write_info(const char *info_path, const std::string &validator)
{
    // A validator that would not read back as one line is recorded as empty. The recursion ends
    // there, since an empty string passes both checks.
    if (validator.size() > kMaxValidator || validator.find_first_of("\r\n") != std::string::npos)
        return ferry_partial_write_info(info_path, std::string());
    const std::string tmp = std::string(info_path) + ".new";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    const std::string text = validator + "\n";
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The rename puts the record in place only once it is completely written, so a reader never
    // sees half a validator.
    if (close(fd) == 0 && ok)
        rename(tmp.c_str(), info_path);
    else
        unlink(tmp.c_str());
}

// Remembers the previous destination so that scopes can nest. Only the pointer is kept, so the
// path must outlive the object.
ferry_kept_partial_scope::ferry_kept_partial_scope(const char *dest_path) : before_(kept_dest)
{
    kept_dest = dest_path;
}

ferry_kept_partial_scope::~ferry_kept_partial_scope()
{
    kept_dest = before_;
}

int ferry_http_download_kept(const char *url, const ferry_parsed_url_t *parsed_url, const char *local_path, char *why,
                             size_t why_size, int *handled)
{
    *handled = 0;
    if (kept_dest == nullptr || ferry_call_keep_partial() == 0)
        return 0;
    const std::string dest(kept_dest);
    const size_t slash = dest.rfind('/');
    // "f" gives ".", "/f" gives "/" and "/a/f" gives "/a".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dest.substr(0, slash);
    const std::string partial = dir + "/" + ferry_partial_name(url);
    const std::string info = partial + ".info";
    if (partial.size() >= sizeof(httpc_request_params_t::response_path))
        return 0; // the client could not be given its name: an ordinary download
    // One copy at a time owns a partial file: another run for the same URL
    // and directory meanwhile downloads as usual.
    const int lock_fd = open(partial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // LOCK_NB makes a busy file fail at once instead of waiting; handled is still 0 then.
    if (lock_fd < 0 || flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (lock_fd >= 0)
            close(lock_fd);
        return 0;
    }
    struct lock_guard {
        int fd;
        ~lock_guard() { close(fd); }
    } lock{lock_fd};
    *handled = 1;

    // What an earlier run kept, if it can be continued.
    std::string validator;
    struct stat st;
    const bool kept = fstat(lock_fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && read_info(info, validator) &&
                      !validator.empty();
    if (!kept) {
        // Emptied in place: the name stays the one that is locked.
        unlink(info.c_str());
        // read_info can fill the validator and still fail, and a leftover value would ask to
        // continue bytes that are about to be dropped.
        validator.clear();
        if (ftruncate(lock_fd, 0) != 0) {
            const int err = errno;
            FERRY_REPORT("cannot empty the partial file %s: %s", partial.c_str(), std::strerror(err));
            return err;
        }
    } else if (ferry_call_quiet() == 0) {
        std::fprintf(stderr, "ferry: continuing the kept partial download at %lld bytes\n",
                     static_cast<long long>(st.st_size));
        std::fflush(stderr);
    }
    ferry_http_ctx_t ctx;
    ctx.call = ferry_call_current();
    ctx.info_path = info.c_str();
    int rc = ferry_http_resumable(ctx, url, parsed_url, partial.c_str(), FERRY_HTTP_DOWNLOAD, validator);
    if (why != nullptr && why_size != 0)
        std::snprintf(why, why_size, "%s", ctx.why);
    if (rc != 0) {
        // Kept only when it can be continued.
        std::string now;
        // The record is read again because the transfer may have replaced it through info_path.
        if (!(read_info(info, now) && !now.empty() && stat(partial.c_str(), &st) == 0 && st.st_size > 0)) {
            unlink(partial.c_str());
            unlink(info.c_str());
        } else if (ferry_call_quiet() == 0) {
            std::fprintf(stderr, "ferry: %lld bytes kept in %s for a later run\n", static_cast<long long>(st.st_size),
                         partial.c_str());
            std::fflush(stderr);
        }
        return rc;
    }
    // The lock is still held here, and a failed copy leaves the partial file and its record in
    // place.
    rc = copy_whole(partial, local_path);
    if (rc != 0) {
        FERRY_REPORT("cannot copy the downloaded file into place: %s", std::strerror(rc));
        return HTTPC_ERR_LOCAL_FILE;
    }
    unlink(partial.c_str());
    unlink(info.c_str());
    return 0;
}
