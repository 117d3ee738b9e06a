// Replacing a local destination through a temporary file in its directory;
// see ferry_replace.h.
#include "ferry_replace.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ferry_dyn_str.h"
#include "ferry_engine.h"
#include "ferry_reporting.h"

namespace ferry_replace
{
namespace
{

// A path is shown as ferry_shown_path shows it (a local path may still look
// like a URL with a password to the masking rule; it is masked the same way).
using shown_path = ferry_shown_path;

// The process's file-creation mask, read without changing it (umask() would
// set it, racing other threads that create files meanwhile).
mode_t current_umask()
{
    FILE *f = std::fopen("/proc/self/status", "re");
    if (f != nullptr) {
        char line[128];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            unsigned int mask;
            if (std::sscanf(line, "Umask: %o", &mask) == 1) {
                std::fclose(f);
                return static_cast<mode_t>(mask) & 0777;
            }
        }
        std::fclose(f);
    }
    return 022;
}

// A name nobody can predict for the linked or named temporary file.
std::string random_name()
{
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[10];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // The pid and clock still keep concurrent copies apart; O_EXCL keeps
        // the file safe either way.
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        unsigned long long v =
            static_cast<unsigned long long>(ts.tv_nsec) ^ (static_cast<unsigned long long>(getpid()) << 32);
        for (unsigned char &b : bytes) {
            b = static_cast<unsigned char>(v);
            v = v * 6364136223846793005ULL + 1442695040888963407ULL;
        }
    }
    std::string name(REPLACE_TMP_PREFIX);
    for (unsigned char b : bytes)
        name.push_back(ALPHABET[b % (sizeof ALPHABET - 1)]);
    return name;
}

// File systems never replaced into by a rename: views of the kernel, and
// FUSE file systems - the platform's FTP/TFTP mounts, which cannot rename and
// put an upload in place on the server themselves.
bool written_in_place(int dir_fd)
{
    constexpr decltype(statfs::f_type) fuse_magic = 0x65735546;
    struct statfs fs;
    if (fstatfs(dir_fd, &fs) != 0)
        return false;
    return fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC || fs.f_type == fuse_magic;
}

constexpr int MAX_NAME_TRIES = 16;

} // namespace

local_replacement::~local_replacement()
{
    discard();
    if (dir_fd_ >= 0)
        close(dir_fd_);
    if (parsed_init_)
        ferry_parsed_url_free(&parsed_);
}

void local_replacement::discard()
{
    if (fp_ != nullptr) {
        std::fclose(fp_);
        fp_ = nullptr;
    }
    if (!tmp_name_.empty()) {
        unlinkat(dir_fd_, tmp_name_.c_str(), 0);
        tmp_name_.clear();
    }
}

int local_replacement::stage_in_place(const char *shown)
{
    in_place_ = true;
    FILE *fp = tmpfile64();
    if (fp == nullptr) {
        int err = errno;
        FERRY_REPORT_AS("ferry_open_files", "failed to create a temporary file for dest (%s): %s", shown,
                        std::strerror(err));
        return err;
    }
    fp_ = fp;
    ferry_fd_path(fileno(fp), fd_path_);
    return 0;
}

int local_replacement::prepare(const char *path, const struct stat *src_st)
{
    shown_path shown(path);
    path_ = path;
    std::string target = path;

    struct stat st;
    if (lstat(path, &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            // A link to a regular file: the file it points to is replaced and
            // the link stays. A dangling link or one to anything else is
            // written through, as it stands.
            struct stat to;
            if (stat(path, &to) != 0 || !S_ISREG(to.st_mode))
                return stage_in_place(shown.shown);
            if (to.st_nlink > 1) {
                regular_in_place_ = true;
                in_place_st_ = to;
                return stage_in_place(shown.shown);
            }
            char *resolved = realpath(path, nullptr);
            if (resolved == nullptr)
                return stage_in_place(shown.shown);
            target = resolved;
            std::free(resolved);
            st = to;
        } else if (!S_ISREG(st.st_mode)) {
            return stage_in_place(shown.shown);
        } else if (st.st_nlink > 1) {
            regular_in_place_ = true;
            in_place_st_ = st;
            return stage_in_place(shown.shown);
        }
        existed_ = true;
        old_st_ = st;
    } else if (errno != ENOENT) {
        int err = errno;
        FERRY_REPORT_AS("ferry_open_files", "cannot look at dest (%s): %s", shown.shown, std::strerror(err));
        return err;
    }

    size_t slash = target.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    base_ = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base_.empty() || base_ == "." || base_ == "..") {
        FERRY_REPORT_AS("ferry_open_files", "dest (%s) names no file: %s", shown.shown, std::strerror(EISDIR));
        return EISDIR;
    }
    if (base_.size() > NAME_MAX) {
        FERRY_REPORT_AS("ferry_open_files", "dest (%s) has too long a name: %s", shown.shown,
                        std::strerror(ENAMETOOLONG));
        return ENAMETOOLONG;
    }

    dir_fd_ = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) {
        int err = errno;
        FERRY_REPORT_AS("ferry_open_files", "cannot open the directory of dest (%s): %s", shown.shown,
                        std::strerror(err));
        return err;
    }
    if (written_in_place(dir_fd_)) {
        existed_ = false;
        return stage_in_place(shown.shown);
    }

    if (!existed_) {
        // A new file: the local source's permission bits (or 0666), less
        // the umask, as a file the copier created itself.
        mode_t perms = (src_st != nullptr ? (src_st->st_mode & 0777) : 0666) & ~current_umask();
        new_mode_ = perms;
    } else {
        new_mode_ = old_st_.st_mode & 07777;
        // Group and others never gain through the copy a read, write or
        // execute right the local source denies them.
        if (src_st != nullptr)
            new_mode_ &= ~(0077 & ~(src_st->st_mode & 0077));
    }

    // The unnamed file disappears with the process, whatever ends it; a file
    // system without unnamed files gets an exclusively created random name.
    int fd = openat(dir_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    int err = fd < 0 ? errno : 0;
    if (fd < 0 && (err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOENT)) {
        for (int i = 0; i < MAX_NAME_TRIES && fd < 0; ++i) {
            std::string name = random_name();
            fd = openat(dir_fd_, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
            err = fd < 0 ? errno : 0;
            if (fd >= 0)
                tmp_name_ = name;
            else if (err != EEXIST)
                break;
        }
    }
    if (fd < 0 && (err == EACCES || err == EPERM) && existed_ &&
        faccessat(dir_fd_, base_.c_str(), W_OK, AT_EACCESS) == 0) {
        // The directory refuses a new file, but the file itself may be
        // written: it is written in place, as a shell redirection would.
        regular_in_place_ = true;
        in_place_st_ = old_st_;
        existed_ = false;
        return stage_in_place(shown.shown);
    }
    if (fd < 0) {
        FERRY_REPORT_AS("ferry_open_files", "failed to create a temporary file beside dest (%s): %s", shown.shown,
                        std::strerror(err));
        return err;
    }
    // The creation mask may have left less than 0600; the copier must be able
    // to read back what it wrote (a transport may reopen it by name).
    fchmod(fd, 0600);
    fp_ = fdopen(fd, "w+b");
    if (fp_ == nullptr) {
        err = errno;
        close(fd);
        discard();
        FERRY_REPORT_AS("ferry_open_files", "fdopen of the temporary file failed: %s", std::strerror(err));
        return err;
    }
    ferry_fd_path(fd, fd_path_);
    return 0;
}

int local_replacement::endpoint(ferry_file_t *out)
{
    ferry_file_zero_init(out);
    if (fp_ == nullptr)
        return EINVAL;
    if (!parsed_init_) {
        // The record names the descriptor as it is; it is never resolved
        // through the file system's names, which anyone could plant.
        int rc = ferry_parsed_url_init(&parsed_);
        if (rc != 0)
            return rc;
        parsed_init_ = true;
        parsed_.protocol = FERRY_PROTOCOL_FILE;
        rc = dyn_str_append_str(&parsed_.filepath, fd_path_);
        if (rc != 0)
            return rc;
    }
    out->path = fd_path_;
    out->parsed_url = parsed_;
    out->fp = fp_;
    return 0;
}

int local_replacement::write_in_place(const char *shown)
{
    struct stat staged;
    if (fstat(fileno(fp_), &staged) != 0) {
        int err = errno;
        FERRY_REPORT_AS("ferry_internal", "failed to look at the temporary file: %s", std::strerror(err));
        discard();
        return err;
    }
    int rc = 0;
    if (!regular_in_place_) {
        // A device, FIFO, file of a FUSE mount or the like: opened as the
        // copy has always opened its destination, now that the content is
        // all in hand.
        FILE *out = nullptr;
        rc = fopen_wrapper(path_.c_str(), "wb", &out, "ferry_file_open_local", __LINE__, shown);
        if (rc != 0) {
            FERRY_REPORT_AS("ferry_open_files", "failed to open dest");
            FERRY_REPORT_AS("ferry_internal", "failed to open files: %s", std::strerror(rc));
            discard();
            return rc;
        }
        // A regular file reached this way (through a dangling link, on a
        // FUSE mount) gets its room reserved first where the file system
        // can promise it.
        struct stat opened;
        if (fstat(fileno(out), &opened) == 0 && S_ISREG(opened.st_mode) && staged.st_size > 0 &&
            fallocate(fileno(out), FALLOC_FL_KEEP_SIZE, 0, staged.st_size) != 0 &&
            (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
            rc = errno;
            FERRY_REPORT_AS("ferry_internal", "no room for the new content of dest (%s): %s", shown, std::strerror(rc));
        } else {
            rc = ferry_write_staged(fp_, fileno(out));
        }
        // The last of the data may only be refused when the file is closed
        // (a full or failing file system, a mount that sends it then).
        if (std::fclose(out) != 0 && rc == 0) {
            rc = errno;
            FERRY_REPORT_AS("ferry_internal", "failed to close dest: %s", std::strerror(rc));
        }
    } else {
        int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            rc = errno;
            FERRY_REPORT_AS("ferry_open_files", "failed to open dest (%s): %s", shown, std::strerror(rc));
            discard();
            return rc;
        }
        struct stat now;
        if (fstat(fd, &now) != 0 || now.st_dev != in_place_st_.st_dev || now.st_ino != in_place_st_.st_ino) {
            rc = EBUSY;
            FERRY_REPORT_AS("ferry_internal", "dest (%s) was replaced by another file during the copy: %s", shown,
                            std::strerror(rc));
        } else if (staged.st_size > 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, staged.st_size) != 0 &&
                   (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
            rc = errno;
            FERRY_REPORT_AS("ferry_internal", "no room for the new content of dest (%s): %s", shown, std::strerror(rc));
        } else {
            rc = ferry_write_staged(fp_, fd);
            if (rc == 0 && ftruncate(fd, staged.st_size) != 0) {
                rc = errno;
                FERRY_REPORT_AS("ferry_internal", "failed to truncate dest (%s): %s", shown, std::strerror(rc));
            }
        }
        if (close(fd) != 0 && rc == 0) {
            rc = errno;
            FERRY_REPORT_AS("ferry_internal", "failed to close dest: %s", std::strerror(rc));
        }
    }
    if (rc != 0)
        FERRY_REPORT_AS("ferry_internal", "failed to write dest in place: %s", std::strerror(rc));
    discard();
    return rc;
}

int local_replacement::commit()
{
    if (fp_ == nullptr)
        return EINVAL;
    int fd = fileno(fp_);
    if (std::fflush(fp_) != 0 || std::ferror(fp_)) {
        int err = errno != 0 ? errno : EIO;
        FERRY_REPORT_AS("ferry_internal", "failed to write the temporary file: %s", std::strerror(err));
        discard();
        return err;
    }
    shown_path shown(path_.c_str());
    if (in_place_)
        return write_in_place(shown.shown);
    if (existed_) {
        // Only root may give a file away; a copier that may not keeps the
        // mode (chown first: it clears set-id bits), less the set-user-ID
        // bit of an owner the copy did not get, and the set-group-ID bit of
        // a group it did not get either.
        if (fchown(fd, old_st_.st_uid, old_st_.st_gid) != 0) {
            new_mode_ &= ~static_cast<mode_t>(S_ISUID);
            if (fchown(fd, static_cast<uid_t>(-1), old_st_.st_gid) != 0)
                new_mode_ &= ~static_cast<mode_t>(S_ISGID);
        }
    }
    if (fchmod(fd, new_mode_) != 0) {
        int err = errno;
        FERRY_REPORT_AS("ferry_internal", "failed to set the mode of the temporary file: %s", std::strerror(err));
        discard();
        return err;
    }

    int err = 0;
    if (!tmp_name_.empty()) {
        if (renameat(dir_fd_, tmp_name_.c_str(), dir_fd_, base_.c_str()) != 0)
            err = errno;
        else
            tmp_name_.clear();
    } else {
        // An unnamed file gets a random name first (linkat cannot replace),
        // then that name is renamed over the destination in one step.
        char self[48];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        std::string name;
        err = EEXIST;
        for (int i = 0; i < MAX_NAME_TRIES && err == EEXIST; ++i) {
            name = random_name();
            err = linkat(AT_FDCWD, self, dir_fd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
        }
        if (err == 0 && renameat(dir_fd_, name.c_str(), dir_fd_, base_.c_str()) != 0) {
            err = errno;
            unlinkat(dir_fd_, name.c_str(), 0);
        }
    }
    if ((err == EPERM || err == EACCES) && existed_ && faccessat(dir_fd_, base_.c_str(), W_OK, AT_EACCESS) == 0) {
        // Another user's file in a sticky directory: it may be written but
        // not replaced. The content is all here: it is written in place.
        in_place_ = true;
        regular_in_place_ = true;
        in_place_st_ = old_st_;
        return write_in_place(shown.shown);
    }
    if (err != 0) {
        FERRY_REPORT_AS("ferry_internal", "failed to put the new file in place of dest: %s", std::strerror(err));
        discard();
        return err;
    }
    std::fclose(fp_);
    fp_ = nullptr;
    return 0;
}

} // namespace ferry_replace
