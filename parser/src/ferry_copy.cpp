// The copy dispatcher: opens the local files of a copy on demand, refuses a
// copy of a file onto itself, and routes between the byte copy of two local
// streams, a local/remote transfer, and two transfers through a temporary
// file when both sides are remote. It closes every stream it opened.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "ferry_internal.h"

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
    // Read as the 32-bit integer the record holds, whatever value a caller stored.
    int protocol;
    static_assert(sizeof protocol == sizeof file.parsed_url.protocol);
    std::memcpy(&protocol, &file.parsed_url.protocol, sizeof protocol);
    return protocol == FERRY_PROTOCOL_FILE && file.fp == nullptr;
}

// How an endpoint is named in a report: its path text with any password
// masked, or a word for a bare stream.
struct endpoint_name {
    dyn_str_t text;
    const char *shown;

    explicit endpoint_name(const ferry_file_t &file)
    {
        dyn_str_zero_init(&text);
        if (file.path == nullptr)
            shown = "<stream>";
        else if (ferry_display_path(file.path, &text) == 0 && text.str != nullptr)
            shown = text.str;
        else
            shown = "<path not shown>";
    }
    ~endpoint_name() { dyn_str_free(&text); }
    endpoint_name(const endpoint_name &) = delete;
    endpoint_name &operator=(const endpoint_name &) = delete;
};

// Opening the destination with "wb" would empty a file that is also the
// source before a byte of it is read, so such a copy is refused here, after
// the source is open and before the destination is. Names meet in many ways
// (links, "..", /proc/self/fd/N), so the file's identity decides.
int refuse_same_file(const ferry_file_t &src, const ferry_file_t &dest)
{
    if (src.fp == nullptr)
        return 0;
    int in = fileno(src.fp);
    struct stat src_st;
    if (in < 0 || fstat(in, &src_st) != 0)
        return 0;

    struct stat dest_st;
    if (dest.fp != nullptr) {
        int out = fileno(dest.fp);
        if (out < 0 || fstat(out, &dest_st) != 0)
            return 0;
    } else if (needs_local_open(dest) && dest.parsed_url.filepath.str != nullptr) {
        if (stat(dest.parsed_url.filepath.str, &dest_st) != 0)
            return 0;
    } else {
        return 0;
    }

    if (src_st.st_dev != dest_st.st_dev || src_st.st_ino != dest_st.st_ino)
        return 0;
    endpoint_name src_name(src);
    endpoint_name dest_name(dest);
    FERRY_REPORT_AS("ferry_open_files", "src (%s) and dest (%s) are the same file: %s", src_name.shown, dest_name.shown,
                    std::strerror(EINVAL));
    return EINVAL;
}

// Opens the sides that are local files without a stream, source first.
int ferry_open_files(ferry_file_t *src, ferry_file_t *dest)
{
    if (needs_local_open(*src)) {
        int rc = src->path == nullptr ? EINVAL : ferry_file_open_local(src, "rb");
        if (rc != 0) {
            FERRY_REPORT("failed to open src");
            return rc;
        }
    }

    int rc = refuse_same_file(*src, *dest);
    if (rc != 0)
        return rc;

    if (needs_local_open(*dest)) {
        rc = dest->path == nullptr ? EINVAL : ferry_file_open_local(dest, "wb");
        if (rc != 0) {
            FERRY_REPORT("failed to open dest");
            return rc;
        }
    }
    return 0;
}

// Both sides remote: the source is fetched into a temporary file, which is
// then sent to the destination and removed.
int copy_through_tmp(const ferry_file_t &src, const ferry_file_t &dest)
{
    ferry_file_t tmp;
    std::memset(&tmp, 0, sizeof tmp);
    int rc = ferry_file_open_tmp(&tmp);
    if (rc != 0) {
        FERRY_REPORT_AS("ferry_internal", "failed to open tmp file: %s", std::strerror(rc));
        return rc;
    }
    rc = ferry_remote(src, tmp);
    if (rc != 0) {
        FERRY_REPORT_AS("ferry_internal", "failed to copy remote src to local tmp: %s", std::strerror(rc));
    } else {
        rc = ferry_remote(tmp, dest);
        if (rc != 0)
            FERRY_REPORT_AS("ferry_internal", "failed to copy local tmp to remote dest: %s", std::strerror(rc));
    }
    ferry_file_free(&tmp);
    return rc;
}

} // namespace

extern "C" {

int ferry_internal(ferry_file_t src, ferry_file_t dest)
{
    // The records are this call's copies: a stream opened into them is never
    // seen by the caller, and only what this call opened is closed below.
    src.fp_owned = 0;
    dest.fp_owned = 0;

    int rc = ferry_open_files(&src, &dest);
    if (rc != 0) {
        FERRY_REPORT("failed to open files: %s", std::strerror(rc));
    } else if (src.fp != nullptr && dest.fp != nullptr) {
        rc = ferry_local(src, dest);
        if (rc != 0)
            FERRY_REPORT("failed to copy local src to local dest: %s", std::strerror(rc));
    } else if (src.fp != nullptr || dest.fp != nullptr) {
        rc = ferry_remote(src, dest);
        if (rc != 0)
            FERRY_REPORT("failed to copy local<->remote: %s", std::strerror(rc));
    } else {
        rc = copy_through_tmp(src, dest);
    }

    if (src.fp_owned)
        std::fclose(src.fp);
    if (dest.fp_owned && std::fclose(dest.fp) != 0) {
        // The last of the data may only be refused when the file is closed
        // (a full or failing file system): that copy did not succeed.
        int err = errno;
        FERRY_REPORT("failed to close dest: %s", std::strerror(err));
        if (rc == 0)
            rc = err;
    }
    return rc;
}

int ferry(ferry_file_t src, ferry_file_t dest)
{
    return ferry_internal(src, dest);
}

} // extern "C"
