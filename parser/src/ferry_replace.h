/*
 * Putting new content in place of a local destination only once all of it is
 * in hand.
 *
 * Either way the content first lands in a private, unnamed temporary file
 * (stream(), descriptor_path(), endpoint()); the destination is not opened
 * for writing, created or changed until commit(), and not at all when the
 * copy fails or the object goes out of scope first.
 *
 * Replaced atomically: a regular file with one name (or a symbolic link to
 * one; the file it names is replaced and the link stays), or a name that does
 * not exist yet. The temporary file is made in the destination's directory
 * and commit() gives it its final mode and owner and renames it over the
 * destination in one step.
 *
 * Written in place: devices, FIFOs, sockets, files of /proc and /sys, FUSE
 * mounts (the FTP/TFTP mounts put an upload in place themselves), a dangling
 * symbolic link, a regular file with more than one name, and a file the
 * copier may write but not replace: its directory refuses a new file, or
 * refuses the rename (a sticky directory and another user's file). Then the
 * temporary file is one of the process's own (tmpfile) and commit() writes
 * its content through the destination's name. A regular file keeps its
 * identity, mode and owner; room for the whole content is reserved before
 * its first byte changes where the file system can promise room
 * (fallocate), so a full disk fails the copy with the file as it was. What
 * commit() cannot undo is a failure during that final write itself (an I/O
 * error, a device or FUSE mount refusing bytes or failing at close, a file
 * system without reservations running full): the destination then holds
 * part of the new content.
 */
#ifndef FERRY_REPLACE_H
#define FERRY_REPLACE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <string>

#include "ferry.h"
#include "ferry_engine.h"

namespace ferry_replace
{

// Prefix of the named temporary file used where the file system cannot hold
// an unnamed one; what a killed copy may leave behind carries it.
inline constexpr char REPLACE_TMP_PREFIX[] = ".ferry-";

class local_replacement
{
  public:
    local_replacement() = default;
    ~local_replacement();
    local_replacement(const local_replacement &) = delete;
    local_replacement &operator=(const local_replacement &) = delete;

    // Looks at the destination path and creates the temporary file (beside
    // a replaceable destination, or the process's own for one written in
    // place). src_st describes a local source (its permission bits go to a
    // new file), or is null for a remote one. Nothing of the destination is
    // created, opened for writing or changed. Returns 0 or an errno value
    // (reported).
    int prepare(const char *path, const struct stat *src_st);

    // The destination is written through its own name at commit(), not
    // replaced. A commit() that finds the rename refused (a sticky
    // directory) turns a replacement into an in-place write.
    bool in_place() const { return in_place_; }

    // The temporary file: its stream, and the name that reaches it through
    // this process's descriptor table (for programs this process starts
    // and for the HTTP client), which fits every platform record. For both
    // kinds of destination the whole new content is here before commit(),
    // so a caller may read it back (from offset 0, through its own
    // descriptor or after a rewind) to check it, and skip commit() to leave
    // the destination as it was.
    FILE *stream() const { return fp_; }
    const char *descriptor_path() const { return fd_path_; }

    // An endpoint record for the temporary file (path, parsed path and
    // stream; it owns none of them). Valid while this object lives.
    int endpoint(ferry_file_t *out);

    // Puts the temporary file's whole content in place: gives it its final
    // mode (and the replaced file's owner) and renames it over the
    // destination, or writes it through the destination's name. Returns 0
    // or an errno value (reported); on failure the destination is untouched
    // except for the in-place failure described at the top.
    int commit();

  private:
    void discard();
    int stage_in_place(const char *shown);
    int write_in_place(const char *shown);

    bool in_place_ = false;
    bool existed_ = false;
    struct stat old_st_ {
    };
    mode_t new_mode_ = 0;
    int dir_fd_ = -1;
    std::string base_;     // the destination's name in its directory
    std::string tmp_name_; // named fallback only; empty for an unnamed file
    FILE *fp_ = nullptr;
    char fd_path_[FERRY_FD_PATH_SIZE] = {};
    ferry_parsed_url_t parsed_{};
    bool parsed_init_ = false;
    std::string path_; // the destination as named, for an in-place write
    // An in-place regular file: written only while it is still the file seen
    // at prepare(), without O_TRUNC (room first, truncated last).
    bool regular_in_place_ = false;
    struct stat in_place_st_ {
    };
};

} // namespace ferry_replace

#endif
