/*
 * Replacing a local destination file without ever leaving it half written.
 *
 * A destination that is a regular file (or a symbolic link to one) or does
 * not exist yet is written as a new, private, unnamed file in the same
 * directory; only when the whole copy has succeeded does that file take its
 * final mode and owner and the destination's name, in one rename. Any other
 * outcome (a failure, or the object going out of scope first) leaves the
 * destination exactly as it was and nothing behind in its directory.
 *
 * Destinations that cannot be replaced by a rename (devices, FIFOs, sockets,
 * files of /proc and /sys, a dangling symbolic link, a regular file with more
 * than one hard link) are written in place; the caller opens them itself.
 */
#ifndef FERRY_REPLACE_H
#define FERRY_REPLACE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <string>

#include "ferry.h"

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

    // Looks at the destination path and, for a replaceable one, creates the
    // temporary file. src_st describes a local source (its permission bits
    // go to a new file), or is null for a remote one. Nothing is created,
    // opened for writing or changed when it fails, nor for an in-place
    // destination. Returns 0 or an errno value (reported).
    int prepare(const char *path, const struct stat *src_st);

    // The destination is written through its own name, not replaced.
    bool in_place() const { return in_place_; }

    // The temporary file: its stream, and the name that reaches it through
    // this process's descriptor table (for programs this process starts
    // and for the HTTP client), which fits every platform record.
    FILE *stream() const { return fp_; }
    const char *descriptor_path() const { return fd_path_; }

    // An endpoint record for the temporary file (path, parsed path and
    // stream; it owns none of them). Valid while this object lives.
    int endpoint(ferry_file_t *out);

    // Gives the temporary file its final mode (and the replaced file's owner)
    // and renames it over the destination. Returns 0 or an errno value
    // (reported); on failure the destination is untouched.
    int commit();

  private:
    void discard();

    bool in_place_ = false;
    bool existed_ = false;
    struct stat old_st_ {
    };
    mode_t new_mode_ = 0;
    int dir_fd_ = -1;
    std::string base_;     // the destination's name in its directory
    std::string tmp_name_; // named fallback only; empty for an unnamed file
    FILE *fp_ = nullptr;
    char fd_path_[48] = {};
    ferry_parsed_url_t parsed_{};
    bool parsed_init_ = false;
};

} // namespace ferry_replace

#endif
