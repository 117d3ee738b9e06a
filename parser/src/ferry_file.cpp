// Copy endpoints: filling and releasing a ferry_file_t, the display form of
// its path (password masked), rewinding a stream, and the anonymous
// temporary-file endpoint that holds remote data locally.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "ferry_dyn_str.h"
#include "ferry_engine.h"
#include "ferry_reporting.h"
#include "ferry_url_model.h"
#include "url_mask.h"

namespace
{

// Appends the n bytes at text to out.
int append_bytes(dyn_str_t *out, const char *text, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        int rc = dyn_str_append_char(out, static_cast<unsigned char>(text[i]));
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Appends text to out with the password at pw shown as the mask; out is
// emptied when an append fails.
int append_masked(dyn_str_t *out, const char *text, const url_mask::password_span &pw)
{
    if (!pw.found)
        return dyn_str_append_str(out, text);
    int rc = append_bytes(out, text, pw.begin);
    if (rc == 0)
        rc = dyn_str_append_char(out, url_mask::mask);
    if (rc == 0)
        rc = dyn_str_append_str(out, text + pw.end);
    if (rc != 0)
        dyn_str_clear(out);
    return rc;
}

} // namespace

extern "C" {

int ferry_display_path(const char *path, dyn_str_t *out)
{
    dyn_str_clear(out);
    if (path == nullptr)
        return 0;
    return append_masked(out, path, url_mask::find_password(path));
}

int ferry_display_mounted_path(const char *path, size_t authority, dyn_str_t *out)
{
    dyn_str_clear(out);
    if (path == nullptr)
        return 0;
    return append_masked(out, path, url_mask::find_password_at(path, authority));
}

void ferry_file_zero_init(ferry_file_t *file)
{
    file->path = nullptr;
    file->path_owned = 0;
    ferry_parsed_url_zero_init(&file->parsed_url);
    file->fp = nullptr;
    file->fp_owned = 0;
}

int ferry_file_init(ferry_file_t *file, char *path, FILE *fp, int flags)
{
    if (fp == nullptr && (path == nullptr || path[0] == '\0')) {
        FERRY_REPORT("file is invalid");
        return EINVAL;
    }

    file->path = path;
    file->path_owned = 0;
    file->fp = fp;
    file->fp_owned = 0;

    if (path == nullptr) {
        ferry_parsed_url_zero_init(&file->parsed_url);
        return 0;
    }

    ferry_parsed_url_init(&file->parsed_url);
    int rc = ferry_parsed_url_parse(&file->parsed_url, path);
    if (rc == 0 && (static_cast<unsigned int>(flags) & FERRY_FLAG_PROMPT) != 0)
        rc = ferry_parsed_url_prompt_missing_fields(&file->parsed_url, static_cast<unsigned int>(flags));
    if (rc == 0)
        return 0;

    const ferry_shown_path display(path);
    const char *shown = display.shown;
    // Kept as the device prints it: the message ends in its own newline, so
    // the report shows an empty line after it (held by
    // Endpoint.FailedParseReportsTheMaskedPathAndKeepsTheCallersThings in tests/copy).
    FERRY_REPORT("path=%s: %s\n", shown, std::strerror(rc));

    // Both flags are still clear: this only forgets the caller's path and
    // stream and releases the parse.
    ferry_file_free(file);
    return rc;
}

void ferry_file_free(ferry_file_t *file)
{
    if (file->fp_owned) {
        if (file->fp != nullptr) {
            std::fclose(file->fp);
            file->fp = nullptr;
        }
        file->fp_owned = 0;
    }
    file->fp = nullptr;
    if (file->path_owned) {
        explicit_bzero(file->path, std::strlen(file->path)); // a URL text may hold a password
        std::free(file->path);
        file->path_owned = 0;
    }
    file->path = nullptr;
    ferry_parsed_url_free(&file->parsed_url);
}

int ferry_safe_rewind(FILE *fp)
{
    if (std::fseek(fp, 0, SEEK_SET) == -1) {
        int err = errno;
        FERRY_REPORT("fseek(%p) failed: %s", static_cast<void *>(fp), std::strerror(err));
        return err;
    }
    std::clearerr(fp);
    return 0;
}

int ferry_file_open_tmp(ferry_file_t *file)
{
    FILE *fp = tmpfile64();
    if (fp == nullptr)
        return errno;

    // Named through this process's descriptor table, so the path-based
    // transports reach the open (already unlinked) file.
    char name[FERRY_FD_PATH_SIZE];
    ferry_fd_path(fileno(fp), name);
    char *owned_name = strdup(name);
    if (owned_name == nullptr) {
        std::fclose(fp);
        return ENOMEM;
    }

    int rc = ferry_file_init(file, owned_name, fp, 0);
    if (rc == 0) {
        // The parse made the name absolute through the file system, which
        // follows the descriptor's link to a name in /tmp that anyone could
        // have planted: the record keeps the descriptor path itself.
        dyn_str_clear(&file->parsed_url.filepath);
        rc = dyn_str_append_str(&file->parsed_url.filepath, name);
        if (rc != 0)
            ferry_file_free(file);
    }
    if (rc != 0) {
        std::fclose(fp);
        std::free(owned_name);
        return rc;
    }
    file->path_owned = 1;
    file->fp_owned = 1;
    return 0;
}

} // extern "C"

extern "C" void ferry_fd_path(int fd, char *buf)
{
    std::snprintf(buf, FERRY_FD_PATH_SIZE, "/proc/%d/fd/%d", static_cast<int>(getpid()), fd);
}
