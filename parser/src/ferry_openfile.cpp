// URL-addressed streams: openfile gives a stdio stream for a local path or a
// remote URL (through a temporary local copy), closefile writes a remote
// target back; and the overwrite confirmation for local targets.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ferry_internal.h"
#include "ferry_protocols.h"
#include "terminal.h"
#include "zt_getline.h"

namespace {

bool has_letter(const char *mode, char c)
{
    return mode != nullptr && std::strchr(mode, c) != nullptr;
}

void empty_object(openfile_t *obj)
{
    obj->fp = nullptr;
    obj->fp_owned = 0;
    obj->write_back = 0;
    obj->is_remote = 0;
    obj->err = 0;
    ferry_file_zero_init(&obj->tmp);
    ferry_file_zero_init(&obj->target);
}

// Asks whether an existing local file may be overwritten: 0 for yes, EINTR
// for no, or the error that kept the question from being asked.
// It is asked in a turn at the terminal, one question of the process at a
// time, through the process's line editor.
int confirm_file_overwrite()
{
    FERRY_TERMINAL_TURN(turn);
    if (turn.error() != 0) {
        FERRY_REPORT("failed to lock mutex: %s", std::strerror(turn.error()));
        return turn.error();
    }
    zt_getline_data_t *editor = turn.editor();
    if (editor == nullptr) {
        FERRY_REPORT("failed to init getline_data");
        return EINVAL;
    }
    int yes = yes_or_no(editor, "The destination file already exists. Do you want to overwrite", 0, 1);
    return yes ? 0 : EINTR;
}

// The overwrite check of a local target: 0 to go on with the open.
int check_local_overwrite(const char *path, const char *mode, int flags)
{
    if (!(static_cast<unsigned>(flags) & FERRY_FLAG_CONFIRM_OVERWRITE) ||
        !(has_letter(mode, 'w') || has_letter(mode, 'a')))
        return 0;
    struct stat st;
    if (lstat(path, &st) != 0)
        return 0; // missing: nothing to overwrite; any other failure: the open reports it
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    return confirm_file_overwrite();
}

// A writing mode on a name of one of the process's descriptors: a stream on
// a duplicate of that descriptor, which goes on where the descriptor stands.
// The file behind it is the caller's: it is never reopened, so never
// truncated, and its open file's flags stay as they are (no O_APPEND is
// added; "a" starts at the end instead).
int open_descriptor(openfile_t *obj, int named, const char *mode)
{
    int fd = fcntl(named, F_DUPFD_CLOEXEC, 3);
    int fl = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
    FILE *fp = nullptr;
    if (fl >= 0) {
        const int access = fl & O_ACCMODE;
        fp = fdopen(fd, access == O_RDWR ? "r+" : access == O_WRONLY ? "w" : "r");
    }
    if (fp == nullptr) {
        int err = errno != 0 ? errno : EBADF;
        if (fd >= 0)
            close(fd);
        FERRY_REPORT_AS("openfile", "failed to open descriptor %d: %s", named, std::strerror(err));
        ferry_file_free(&obj->target);
        return err;
    }
    if (has_letter(mode, 'a'))
        fseeko(fp, 0, SEEK_END); // a pipe or terminal has no end to go to
    obj->target.fp = fp;
    obj->target.fp_owned = 1;
    obj->fp = fp;
    return 0;
}

int open_local(openfile_t *obj, char *path, char *mode, int flags)
{
    const int named = ferry_descriptor_named(path);
    if (named >= 0 && (has_letter(mode, 'w') || has_letter(mode, 'a') || has_letter(mode, '+')))
        return open_descriptor(obj, named, mode);
    int rc = check_local_overwrite(path, mode, flags);
    if (rc != 0) {
        ferry_file_free(&obj->target);
        return rc;
    }
    FILE *fp = nullptr;
    rc = fopen_wrapper(path, mode, &fp, "openfile", __LINE__, nullptr);
    if (rc != 0) {
        ferry_file_free(&obj->target);
        return rc;
    }
    obj->target.fp = fp;
    obj->target.fp_owned = 1;
    obj->fp = fp;
    return 0;
}

int open_remote(openfile_t *obj, const char *mode)
{
    // A target that a transport would refuse is refused now, in every mode:
    // a stream written for it could never be written back.
    if (ferry_transport_of(&obj->target.parsed_url) != nullptr) {
        int rc = ferry_check_remote_url(&obj->target.parsed_url);
        if (rc != 0) {
            ferry_file_free(&obj->target);
            return rc;
        }
    }
    // The target outlives the caller's text: the write-back at closefile
    // sends the URL as it was written.
    if (obj->target.path != nullptr && !obj->target.path_owned) {
        char *own = strdup(obj->target.path);
        if (own == nullptr) {
            ferry_file_free(&obj->target);
            return ENOMEM;
        }
        obj->target.path = own;
        obj->target.path_owned = 1;
    }
    int rc = ferry_file_open_tmp(&obj->tmp);
    if (rc != 0) {
        ferry_file_free(&obj->target);
        return rc;
    }
    obj->fp = obj->tmp.fp;
    obj->is_remote = 1;

    const bool append = has_letter(mode, 'a');
    if (append || has_letter(mode, 'r')) {
        rc = ferry_internal(obj->target, obj->tmp);
        if (rc != 0 && append && ferry_source_was_missing()) {
            // Appending to a remote file that does not exist yet creates it;
            // anything else that went wrong fails the open as for reading,
            // so a partial copy is never written back over the whole file.
            // What a failed fetch left in the temporary file goes.
            rc = ftruncate(fileno(obj->tmp.fp), 0) == 0 ? 0 : errno;
        }
        if (rc == 0) {
            // Appending continues after what arrived: a transport that wrote
            // the file through its name left the stream's own offset at 0.
            rc = append ? (fseeko(obj->tmp.fp, 0, SEEK_END) == 0 ? 0 : errno) : ferry_safe_rewind(obj->tmp.fp);
        } else {
            char text[64];
            FERRY_REPORT_AS("openfile", "failed to copy url to local temp: %s",
                            ferry_result_text(&obj->target.parsed_url, rc, text, sizeof text));
        }
        if (rc != 0) {
            obj->err = rc;
            closefile(obj);
            return rc;
        }
    }
    // "r+" updates the file like "rw": what was written goes back.
    if (append || has_letter(mode, 'w') || has_letter(mode, '+'))
        obj->write_back = 1;
    return 0;
}

} // namespace

extern "C" {

int openfile(openfile_t *obj, char *path, char *vrf, char *mode, int flags)
{
    if (obj == nullptr || path == nullptr || mode == nullptr) {
        FERRY_REPORT("failed to open file: %s", std::strerror(EINVAL));
        if (obj != nullptr)
            empty_object(obj);
        return EINVAL;
    }
    empty_object(obj);
    int rc = ferry_file_init(&obj->target, path, nullptr, flags);
    if (rc != 0) {
        FERRY_REPORT("failed to open file: %s", std::strerror(rc));
        return rc;
    }
    if (vrf != nullptr && vrf[0] != '\0') {
        rc = ferry_parsed_url_set_vrfname(&obj->target.parsed_url, vrf, 1);
        if (rc != 0) {
            FERRY_REPORT("failed to set vrfname: %s: err=%s", vrf, std::strerror(rc));
            ferry_file_free(&obj->target);
            return rc;
        }
    }
    if (obj->target.parsed_url.protocol == FERRY_PROTOCOL_FILE)
        return open_local(obj, path, mode, flags);
    return open_remote(obj, mode);
}

int closefile(openfile_t *obj)
{
    // Nothing open: never opened, or closed already.
    if (obj == nullptr || obj->fp == nullptr)
        return EINVAL;
    int rc = 0;
    if (obj->err == 0 && obj->is_remote && obj->write_back) {
        // A temporary file that cannot be written out whole, or whose stream
        // saw an error, never replaces the remote file: it may be partial.
        if (fflush(obj->tmp.fp) != 0) {
            rc = errno;
            FERRY_REPORT("failed to flush the temporary file: nothing written back: %s", std::strerror(rc));
        } else if (ferror(obj->tmp.fp)) {
            // An earlier write failed; its cause is no longer known.
            rc = EIO;
            FERRY_REPORT("stream of the temporary file had an error: nothing written back: %s", std::strerror(rc));
        } else {
            rc = ferry_safe_rewind(obj->tmp.fp); // reported there
        }
        if (rc == 0)
            rc = ferry_internal(obj->tmp, obj->target);
    }
    if (obj->is_remote)
        ferry_file_free(&obj->tmp);
    // A local target written through the stream: the last buffered bytes land
    // at the close, so a failed close is a lost write and is returned.
    if (!obj->is_remote && obj->target.fp_owned && obj->target.fp != nullptr) {
        if (fclose(obj->target.fp) != 0 && rc == 0) {
            rc = errno;
            FERRY_REPORT("failed to close file: %s", std::strerror(rc));
        }
        obj->target.fp = nullptr;
        obj->target.fp_owned = 0;
    }
    ferry_file_free(&obj->target);
    if (obj->fp_owned && obj->fp != nullptr)
        fclose(obj->fp);
    obj->fp = nullptr;
    return rc;
}

void openfile_init_with_fp(openfile_t *obj, FILE *fp, int fp_owned)
{
    ferry_file_zero_init(&obj->tmp);
    ferry_file_zero_init(&obj->target);
    obj->fp = fp;
    obj->fp_owned = fp_owned;
    obj->write_back = 0;
    obj->is_remote = 0;
    obj->err = 0;
}

} // extern "C"
