// Transfers between one local and one remote endpoint: the dispatcher that
// picks the transport by the remote side's protocol, and the FTP and TFTP
// transports, which reach the remote file through the file systems that the
// platform mounts below /mnt/fuse/ftp/ and /mnt/fuse/tftp/.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ferry_internal.h"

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

// The record's protocol as the 32-bit integer it is held in: callers written
// in C may store any value there, and every value outside the table is refused.
int protocol_value(const ferry_parsed_url_t &url)
{
    int value;
    static_assert(sizeof value == sizeof url.protocol);
    std::memcpy(&value, &url.protocol, sizeof value);
    return value;
}

// The mount directory in front of a composed URL, as url_to_path puts it.
const char *mount_prefix(int protocol)
{
    switch (protocol) {
    case FERRY_PROTOCOL_FTP:
        return "/mnt/fuse/ftp/";
    case FERRY_PROTOCOL_TFTP:
        return "/mnt/fuse/tftp/";
    default:
        return nullptr;
    }
}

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
    const int with_vrf = url.vrfname.len != 0 && !ferry_vrf_is_default(url.vrfname.str);
    const char *shown = HIDDEN_MOUNT_PATH;
    if (ferry_parsed_url_to_url(&url, &display.s, mount_prefix(protocol_value(url)), 1, 1, with_vrf) == 0 &&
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
    if (rc != 0)
        ferry_report_err(1, 1, transport, __LINE__, "ferry_local failed: %s", std::strerror(rc));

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

    const int protocol = protocol_value(remote->parsed_url);
    switch (protocol) {
    case FERRY_PROTOCOL_FILE:
        FERRY_REPORT("should not be file protocol");
        return EINVAL;
    case FERRY_PROTOCOL_FTP:
        return ferry_remote_ftp(src, dest);
    case FERRY_PROTOCOL_TFTP:
        return ferry_remote_tftp(src, dest);
    case FERRY_PROTOCOL_HTTP:
    case FERRY_PROTOCOL_HTTPS:
        return ferry_remote_http(src, dest);
    case FERRY_PROTOCOL_SCP:
        return ferry_remote_scp(src, dest);
    default:
        FERRY_REPORT("unknown protocol: %d", protocol);
        return EINVAL;
    }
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
