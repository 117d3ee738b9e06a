// The byte copy between two open local streams. It works on the streams'
// descriptors through the platform's descriptor I/O, so each byte crosses one
// buffer only; stdio is used just to rewind the streams (which also writes out
// output they still buffer).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ferry_call.h"
#include "ferry_engine.h"
#include "ferry_reporting.h"
#include "ferry_transport.h"
#include "zt_io.h"

namespace
{

// Kept as the device has it: 8196, not 8192, bytes per read and write, so a
// copy makes the same system calls as the device's own (held by
// LocalCopy.ExactBufferSizeTakesOneWriteAndOneEmptyRead in tests/copy).
constexpr size_t COPY_BUFFER_SIZE = 8196;

// A write that moves nothing for a non-empty rest says nothing about why; a
// few more attempts give a slow device its chance, then the copy ends.
constexpr int ZERO_WRITE_RETRIES = 8;

// Writes all n bytes at buf to fd. Returns 0 or the error to hand on (already
// reported).
int write_all(int fd, const char *buf, size_t n)
{
    int zero_writes = 0;
    while (n > 0) {
        ssize_t w = zt_write(fd, buf, n);
        if (w > 0) {
            buf += w;
            n -= static_cast<size_t>(w);
            zero_writes = 0;
            continue;
        }
        if (w == 0) {
            if (++zero_writes <= ZERO_WRITE_RETRIES)
                continue;
            FERRY_REPORT_AS("ferry_local", "write hit error: %s", std::strerror(EIO));
            return EIO;
        }
        int err = errno;
        if (err == EINTR)
            continue;
        FERRY_REPORT_AS("ferry_local", "write hit error: %s", std::strerror(err));
        return err;
    }
    return 0;
}

// Moves everything from in (from where it stands) to out; reports under
// "ferry_local". A transfer tells a ferry_copy call how far it is (and
// learns whether it was cancelled); writing out content already staged and
// checked does not.
int copy_fds(int in, int out, bool transfer)
{
    char buf[COPY_BUFFER_SIZE];
    for (;;) {
        ssize_t n = zt_read(in, buf, sizeof buf);
        if (n < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            FERRY_REPORT_AS("ferry_local", "read hit error: %s", std::strerror(err));
            return err;
        }
        if (n == 0)
            return 0;
        int rc = write_all(out, buf, static_cast<size_t>(n));
        if (rc == 0 && transfer)
            rc = ferry_call_moved(out, n);
        if (rc != 0)
            return rc;
    }
}

// Bytes one sendfile call moves at most: a progress report, the rate limit
// and a cancel come between the calls. Under a rate limit a call moves at
// most a sixteenth of a second's bytes, so that the bytes still go out in
// small steps.
constexpr size_t SEND_CHUNK = 256 * 1024;
constexpr size_t SEND_CHUNK_MIN = 8 * 1024;

size_t send_chunk()
{
    const int64_t rate = ferry_call_limit_rate(ferry_call_current());
    if (rate <= 0)
        return SEND_CHUNK;
    return std::clamp(static_cast<size_t>(rate / 16), SEND_CHUNK_MIN, SEND_CHUNK);
}

// Moves everything from in (a regular file, from where it stands) to out
// inside the kernel, with no buffer of ours between: the page cache of one
// file is copied into the other's. Returns 0, an errno value (reported), or
// -1 when the kernel cannot go on: either it does not move bytes between
// these two descriptors, or a call failed, which does not say on which side.
// in then stands just after the bytes that reached out, so that the caller's
// read/write loop goes on from there and, when the failure stays, reports it
// on its own side, as a read or a write error.
int send_fds(int in, int out)
{
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    const off_t start = lseek(in, 0, SEEK_CUR);
    if (start < 0)
        return -1;
    const size_t chunk = send_chunk();
    // Counted here from what each call says reached out: the offset the
    // kernel hands back counts bytes read, not bytes written.
    off_t sent = start;
    int rc = 0;
    for (;;) {
        off_t at = sent;
        const ssize_t n = sendfile(out, in, &at, chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            rc = -1;
            break;
        }
        if (n == 0)
            break;
        sent += n;
        if ((rc = ferry_call_moved(out, n)) != 0)
            break;
    }
    if (lseek(in, sent, SEEK_SET) < 0) {
        const int err = errno;
        FERRY_REPORT_AS("ferry_local", "lseek on src_path fd hit error: %s", std::strerror(err));
        return err;
    }
    return rc;
}

bool cannot_seek(FILE *fp)
{
    int fd = fileno(fp);
    return fd >= 0 && lseek(fd, 0, SEEK_CUR) == -1 && errno == ESPIPE;
}

// by_kernel: a regular source moves through sendfile where the kernel can
// do it for the two descriptors.
int local_copy(ferry_file_t src, ferry_file_t dest, bool src_may_be_a_pipe, bool by_kernel = false)
{
    if (src.fp == nullptr || dest.fp == nullptr)
        return EINVAL;

    // A source that cannot seek (a FIFO, a pipe on standard input) is read
    // from where it stands, where the caller allows it.
    const bool from_start = !(src_may_be_a_pipe && cannot_seek(src.fp));
    int rc = from_start ? ferry_safe_rewind(src.fp) : 0;
    if (rc != 0)
        return rc;
    rc = ferry_safe_rewind(dest.fp);
    if (rc != 0)
        return rc;

    int in = fileno(src.fp);
    if (in < 0) {
        int err = errno;
        FERRY_REPORT_AS("ferry_local", "fileno on src_path fp hit error: %s", std::strerror(err));
        return err;
    }
    int out = fileno(dest.fp);
    if (out < 0) {
        int err = errno;
        FERRY_REPORT_AS("ferry_local", "fileno on dest_path fp hit error: %s", std::strerror(err));
        return err;
    }

    // stdio may satisfy the rewind inside its own buffer and leave the
    // descriptor where its last read ended (a stream that was seeked to its
    // end, for one): the descriptors are put at the first byte themselves.
    if (from_start && lseek(in, 0, SEEK_SET) == -1) {
        int err = errno;
        FERRY_REPORT_AS("ferry_local", "lseek on src_path fd hit error: %s", std::strerror(err));
        return err;
    }
    if (lseek(out, 0, SEEK_SET) == -1) {
        int err = errno;
        FERRY_REPORT_AS("ferry_local", "lseek on dest_path fd hit error: %s", std::strerror(err));
        return err;
    }
    ferry_call_transfer_begin(in); // ferry_copy: progress and cancel
    rc = by_kernel ? send_fds(in, out) : -1;
    if (rc == -1)
        rc = copy_fds(in, out, true);
    ferry_call_transfer_end();
    return rc;
}

} // namespace

extern "C" {

int ferry_local(ferry_file_t src, ferry_file_t dest)
{
    return local_copy(src, dest, false);
}

int ferry_local_stage(ferry_file_t src, ferry_file_t dest)
{
    return local_copy(src, dest, true);
}

int ferry_local_to_mount(ferry_file_t src, ferry_file_t dest)
{
    return local_copy(src, dest, false, true);
}

int ferry_write_staged(FILE *staged, int out)
{
    int in = fileno(staged);
    if (in < 0 || std::fflush(staged) != 0 || lseek(in, 0, SEEK_SET) == -1) {
        int err = errno != 0 ? errno : EIO;
        FERRY_REPORT_AS("ferry_local", "the staged copy cannot be read: %s", std::strerror(err));
        return err;
    }
    return copy_fds(in, out, false);
}

} // extern "C"

// A local file is moved by the copy engine itself: no transfer of its own.
extern "C" const ferry_transport ferry_transport_local = {
    "ferry_local", nullptr, nullptr, nullptr, nullptr, nullptr, FERRY_TRANSPORT_LOCAL, nullptr,
    ferry_progress_source::bytes_moved, nullptr, nullptr,
};
