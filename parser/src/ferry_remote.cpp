// The dispatcher of transfers between one local and one remote endpoint: it
// checks the remote record and hands the transfer to the transport that the
// remote protocol's row names (ferry_protocols.h).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ferry_remote.h"
#include "ferry_reporting.h"
#include "ferry_url_model.h"
#include "ferry_protocols.h"
#include "ferry_transport.h"

extern "C" {

const char *ferry_result_text(const ferry_parsed_url_t *remote, int rc, char *buf, size_t size)
{
    const ferry_transport *t = remote != nullptr ? ferry_transport_of(remote) : nullptr;
    if (t != nullptr && t->result_text != nullptr)
        return t->result_text(rc, buf, size);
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
    const ferry_transport *t = ferry_protocol_row_of(protocol).transport;
    if (t != nullptr && (t->flags & FERRY_TRANSPORT_LOCAL) != 0) {
        FERRY_REPORT("should not be file protocol");
        return EINVAL;
    }
    if (t == nullptr) {
        FERRY_REPORT("unknown protocol: %d", protocol);
        return EINVAL;
    }
    // Every transport starts here: no field reaches one unchecked.
    int rc = ferry_check_remote_url(&remote->parsed_url);
    if (rc != 0)
        return rc;
    return remote == &src ? t->download(src, dest) : t->upload(src, dest);
}

} // extern "C"
