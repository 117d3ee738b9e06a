// The FTP and TFTP transports: the remote file is reached through the file
// systems that the platform mounts below each protocol's mount directory
// (/mnt/fuse/ftp/, /mnt/fuse/tftp/), and moved through descriptors.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ferry_call.h"
#include "ferry_dyn_str.h"
#include "ferry_engine.h"
#include "ferry_remote.h"
#include "ferry_reporting.h"
#include "ferry_url_model.h"
#include "ferry_protocols.h"
#include "ferry_transport.h"

namespace
{

constexpr size_t MOUNT_PATH_CAPACITY = 1024;

// Shown when the masked form of a mounted path could not be built; the
// opened text itself carries the password and is never shown.
constexpr const char *HIDDEN_MOUNT_PATH = "<mounted path not shown>";

// One transfer through a mounted file system; `transport` is the name under
// which it reports and which it gives to fopen_wrapper as the caller.
int remote_mounted(const char *transport, const ferry_file_t &src, const ferry_file_t &dest)
{
    ferry_str path;
    int rc = dyn_str_init(&path.s, MOUNT_PATH_CAPACITY);
    if (rc != 0) {
        FERRY_REPORT_AS(transport, "dyn_str_init filepath failed: %s", std::strerror(rc));
        return rc;
    }

    const bool upload = src.fp != nullptr;
    const ferry_parsed_url_t &url = upload ? dest.parsed_url : src.parsed_url;
    rc = url_to_path(&url, &path.s, 1);
    if (rc != 0)
        return rc;

    // The same path with the password masked, for the report of a failed open.
    ferry_str display;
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
    rc = upload ? ferry_local_to_mount(src, mounted) : ferry_local(mounted, dest);
    if (rc != 0) {
        FERRY_REPORT_AS(transport, "ferry_local failed: %s", std::strerror(rc));
    } else if (upload) {
        // The upload is waited for here, where a cancel can still abandon
        // it, rather than in the close.
        rc = std::fflush(mounted_fp) == 0 ? ferry_call_send_mounted(fileno(mounted_fp)) : errno;
        if (rc != 0)
            FERRY_REPORT_AS(transport, "sending the mounted file failed: %s", std::strerror(rc));
    }

    // A mounted file system may send the written file only when it is
    // closed; a failure there means the remote file did not get the bytes.
    if (std::fclose(mounted_fp) != 0 && upload && rc == 0) {
        rc = errno;
        FERRY_REPORT_AS(transport, "fclose of mounted file failed: %s", std::strerror(rc));
    }
    ferry_file_free(&mounted);
    return rc;
}

// The directory the protocol's file system presents (ferryfs makes it when
// it mounts): missing, nothing serves that protocol there.
bool mount_dir_present(ferry_protocol_t protocol)
{
    struct stat st;
    std::string dir = ferry_protocol_row_of(protocol).mount_dir;
    dir.pop_back(); // the trailing '/'
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ftp_available()
{
    return mount_dir_present(FERRY_PROTOCOL_FTP);
}

bool tftp_available()
{
    return mount_dir_present(FERRY_PROTOCOL_TFTP);
}

const char *errno_text(int rc, char *, size_t)
{
    return std::strerror(rc);
}

} // namespace

extern "C" {

int ferry_remote_ftp(ferry_file_t src, ferry_file_t dest)
{
    return remote_mounted(__func__, src, dest);
}

int ferry_remote_tftp(ferry_file_t src, ferry_file_t dest)
{
    return remote_mounted(__func__, src, dest);
}

} // extern "C"

extern "C" const ferry_transport ferry_transport_mounted_ftp = {
    "ferry_remote_ftp", ferry_remote_ftp, ferry_remote_ftp, errno_text, nullptr, ftp_available,
    FERRY_TRANSPORT_EACCES_IS_LOGIN, "anonymous", ferry_progress_source::bytes_moved, nullptr, nullptr,
};

extern "C" const ferry_transport ferry_transport_mounted_tftp = {
    "ferry_remote_tftp", ferry_remote_tftp, ferry_remote_tftp, errno_text, nullptr, tftp_available,
    FERRY_TRANSPORT_EACCES_IS_LOGIN, nullptr, ferry_progress_source::bytes_moved, nullptr, nullptr,
};
