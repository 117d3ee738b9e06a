/* The copy engine's internal steps: endpoints, local byte copies, staging
 * and the copy call's body. */
#ifndef FERRY_ENGINE_H
#define FERRY_ENGINE_H

#include <stdint.h>
#include <stdio.h>

#include "ferry.h"

#ifdef __cplusplus
extern "C" {
#endif

int ferry_file_open_tmp(ferry_file_t *file);
/* The name by which descriptor fd of this process is reached by path
 * ("/proc/<pid>/fd/<fd>": a program the copy runs opens it too), into buf of
 * FERRY_FD_PATH_SIZE bytes. */
#define FERRY_FD_PATH_SIZE 40
void ferry_fd_path(int fd, char *buf);
/* Display form of a path or URL text with the password masked, into out. */
int ferry_display_path(const char *path, dyn_str_t *out);
/* The same for a mounted path whose authority starts at offset authority. */
int ferry_display_mounted_path(const char *path, size_t authority, dyn_str_t *out);
int ferry_local(ferry_file_t src, ferry_file_t dest);
/* ferry_local into a copy's own temporary file: a source that cannot seek
 * (a FIFO, a pipe) is read from where it stands instead of refused. */
int ferry_local_stage(ferry_file_t src, ferry_file_t dest);
/* ferry_local from a local stream into a file on the FTP/TFTP mount: a
 * regular source is moved by the kernel (sendfile), without a copy through a
 * buffer of the process, where the kernel can; otherwise as ferry_local.
 * Not the other way: the kernel's splice of a mounted file ends at the size
 * it holds for the file, without asking the daemon as a read past it does,
 * so a file the server announced too short would be cut without an error. */
int ferry_local_to_mount(ferry_file_t src, ferry_file_t dest);
/* Writes the whole content of a staged temporary file, from its first byte,
 * to the descriptor out at out's own position (an O_APPEND descriptor
 * appends). Returns 0 or the errno value (reported). */
int ferry_write_staged(FILE *staged, int out);
/* The descriptor that a local path names in this process (/proc/self/fd/N,
 * /proc/<own pid>/fd/N, /dev/fd/N, /dev/stdin, /dev/stdout, /dev/stderr),
 * or -1. Such a path is a stream of the caller's, never a file to reopen. */
int ferry_descriptor_named(const char *path);
/* A download by a transport that writes a named file: fetch is called with
 * the path of a temporary file of the copy's own and fills it; only when it
 * returns 0 does the content reach path (replaced, written in place, or
 * written into the descriptor the path names). Returns fetch's result or an
 * errno value (reported). */
int ferry_fetch_to_path(const char *path, int (*fetch)(const char *tmp_path, void *arg), void *arg);
int ferry_internal(ferry_file_t src, ferry_file_t dest);
/* ferry_copy's body; *rc_out (when not null) receives ferry()'s result. With
 * neither options nor outcome it runs the engine alone (ferry()). */
int ferry_copy_run(ferry_file_t src, ferry_file_t dest, const ferry_copy_options_t *options,
                   ferry_outcome_t *outcome, int *rc_out);
/* A transport notes that its source plainly does not exist (no such remote
 * file), as opposed to any other failure; each copy starts with it clear. */
void ferry_note_missing_source(void);
int ferry_source_was_missing(void);

#ifdef __cplusplus
}
#endif

#endif
