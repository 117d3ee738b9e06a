// Transfers between one local and one remote endpoint: the dispatcher that
// picks the transport by the remote side's protocol, and the FTP and TFTP
// transports, which reach the remote file through the file systems that the
// platform mounts below /mnt/fuse/ftp/ and /mnt/fuse/tftp/.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ferry_call.h"
#include "ferry_internal.h"
#include "ferry_http_internal.h"
#include "ferry_protocols.h"
#include "sshpass.h"

namespace
{

constexpr size_t MOUNT_PATH_CAPACITY = 1024;

// Shown when the masked form of a mounted path could not be built; the
// opened text itself carries the password and is never shown.
constexpr const char *HIDDEN_MOUNT_PATH = "<mounted path not shown>";

struct dyn_str_guard {
    dyn_str_t s;
    dyn_str_guard() { dyn_str_zero_init(&s); }
    ~dyn_str_guard() { dyn_str_free(&s); }
    dyn_str_guard(const dyn_str_guard &) = delete;
    dyn_str_guard &operator=(const dyn_str_guard &) = delete;
};

// One transfer through a mounted file system; `transport` is the name under
// which it reports and which it gives to fopen_wrapper as the caller.
int remote_mounted(const char *transport, const ferry_file_t &src, const ferry_file_t &dest)
{
    dyn_str_guard path;
    int rc = dyn_str_init(&path.s, MOUNT_PATH_CAPACITY);
    if (rc != 0) {
        ferry_report_err(1, 1, transport, __LINE__, "dyn_str_init filepath failed: %s", std::strerror(rc));
        return rc;
    }

    const bool upload = src.fp != nullptr;
    const ferry_parsed_url_t &url = upload ? dest.parsed_url : src.parsed_url;
    rc = url_to_path(&url, &path.s, 1);
    if (rc != 0)
        return rc;

    // The same path with the password masked, for the report of a failed open.
    dyn_str_guard display;
    const char *prefix = ferry_protocol_row_of(ferry_protocol_value(&url)).mount_dir;
    const char *shown = HIDDEN_MOUNT_PATH;
    if (ferry_display_mounted_path(path.s.str, prefix != nullptr ? std::strlen(prefix) : 0, &display.s) == 0 &&
        display.s.str != nullptr)
        shown = display.s.str;

    FILE *mounted_fp = nullptr;
    rc = fopen_wrapper(path.s.str, upload ? "wb" : "rb", &mounted_fp, transport, __LINE__, shown);
    if (rc != 0) {
        if (!upload && rc == ENOENT)
            ferry_note_missing_source();
        return rc;
    }

    ferry_file_t mounted;
    ferry_file_init(&mounted, nullptr, mounted_fp, 0);
    rc = upload ? ferry_local(src, mounted) : ferry_local(mounted, dest);
    if (rc != 0) {
        ferry_report_err(1, 1, transport, __LINE__, "ferry_local failed: %s", std::strerror(rc));
    } else if (upload) {
        // The upload is waited for here, where a cancel can still abandon
        // it, rather than in the close.
        rc = std::fflush(mounted_fp) == 0 ? ferry_call_send_mounted(fileno(mounted_fp)) : errno;
        if (rc != 0)
            ferry_report_err(1, 1, transport, __LINE__, "sending the mounted file failed: %s", std::strerror(rc));
    }

    // A mounted file system may send the written file only when it is
    // closed; a failure there means the remote file did not get the bytes.
    if (std::fclose(mounted_fp) != 0 && upload && rc == 0) {
        rc = errno;
        ferry_report_err(1, 1, transport, __LINE__, "fclose of mounted file failed: %s", std::strerror(rc));
    }
    ferry_file_free(&mounted);
    return rc;
}

} // namespace

extern "C" {

const char *ferry_result_text(const ferry_parsed_url_t *remote, int rc, char *buf, size_t size)
{
    const ferry_route route =
        remote != nullptr ? ferry_protocol_row_of(ferry_protocol_value(remote)).route : ferry_route::local;
    if (route == ferry_route::http)
        return ferry_http_result_text(rc);
    if (route == ferry_route::scp && SSHPASS_IS_EXIT_STATUS(rc)) {
        snprintf(buf, size, "scp exited with status %d", SSHPASS_EXIT_STATUS(rc));
        return buf;
    }
    if (route == ferry_route::scp && SSHPASS_IS_SIGNAL(rc)) {
        snprintf(buf, size, "scp was ended by signal %d", SSHPASS_SIGNAL(rc));
        return buf;
    }
    return std::strerror(rc);
}

int ferry_remote(ferry_file_t src, ferry_file_t dest)
{
    const ferry_file_t *remote;
    if (src.fp != nullptr) {
        if (dest.fp != nullptr) {
            FERRY_REPORT("both src and dest are local");
            return EINVAL;
        }
        remote = &dest;
    } else {
        if (dest.fp == nullptr) {
            FERRY_REPORT("both src and dest are remote");
            return EINVAL;
        }
        remote = &src;
    }

    const int protocol = ferry_protocol_value(&remote->parsed_url);
    const ferry_route route = ferry_protocol_row_of(protocol).route;
    if (route == ferry_route::local) {
        FERRY_REPORT("should not be file protocol");
        return EINVAL;
    }
    if (route == ferry_route::refused) {
        FERRY_REPORT("unknown protocol: %d", protocol);
        return EINVAL;
    }
    // Every transport starts here: no field reaches one unchecked.
    int rc = ferry_check_remote_url(&remote->parsed_url);
    if (rc != 0)
        return rc;
    switch (route) {
    case ferry_route::ftp_mount:
        return ferry_remote_ftp(src, dest);
    case ferry_route::tftp_mount:
        return ferry_remote_tftp(src, dest);
    case ferry_route::http:
        return ferry_remote_http(src, dest);
    case ferry_route::scp:
        return ferry_remote_scp(src, dest);
    case ferry_route::local:
    case ferry_route::refused:
        break;
    }
    return EINVAL;
}

int ferry_remote_ftp(ferry_file_t src, ferry_file_t dest)
{
    return remote_mounted(__func__, src, dest);
}

int ferry_remote_tftp(ferry_file_t src, ferry_file_t dest)
{
    return remote_mounted(__func__, src, dest);
}

} // extern "C"
