/*
 * The per-call state of ferry_copy as the copy engine sees it: the hooks
 * that the engine calls while bytes move (progress, cancel), before the
 * destination changes (the digest check), and where it reports (silence,
 * the cause kept for the outcome). Every hook does nothing observable when
 * no ferry_copy call runs on the thread (ferry() and openfile take them as
 * no-ops with defaults).
 *
 * The state belongs to the thread that called ferry_copy; the HTTP client's
 * thread reaches it through the transfer's context (ferry_call_adopt).
 */
#ifndef FERRY_CALL_H
#define FERRY_CALL_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ferry_call ferry_call_t;

/* The call running on this thread, or null. */
ferry_call_t *ferry_call_current(void);
/* Makes call the current one of this thread (another thread working for
 * it); returns the one it replaces, to be put back the same way. */
ferry_call_t *ferry_call_adopt(ferry_call_t *call);

/* Nonzero when the current call asked for silence. */
int ferry_call_quiet(void);
/* A report's text (without its prefix) as the current call's cause. */
void ferry_call_note_report(const char *text);

/* A byte copy from in_fd starts: its total is in_fd's size when that is a
 * regular file. Reading from the FTP/TFTP mount, where a read waits for the
 * server, the progress callback is also called once a second from a helper
 * thread until ferry_call_transfer_end. */
void ferry_call_transfer_begin(int in_fd);
void ferry_call_transfer_end(void);
/* n more bytes reached out_fd. Returns 0, or ECANCELED when the call is
 * cancelled (a descriptor on the FTP/TFTP mount is then told that its bytes
 * are abandoned). Once the call has passed the point of no return of a
 * local destination written in place, cancel waits for the end. */
int ferry_call_moved(int out_fd, int64_t n);
/* The file written through out_fd on the FTP/TFTP mount is sent to the
 * server now (fsync), not by the close. With a cancel flag the fsync runs on
 * a helper thread while this one watches: a cancel tells the descriptor that
 * its bytes are abandoned, which ends the upload and keeps the server's
 * file. Returns 0, ECANCELED, or the errno of the fsync. */
int ferry_call_send_mounted(int out_fd);
/* The whole new content is in fp (a staged temporary, or a local source
 * about to be sent): checks the call's digest over it from its first byte
 * and the cancel flag. final nonzero: what follows writes the destination
 * and is not broken off. Returns 0, EBADMSG (digest mismatch, reported),
 * ECANCELED, or the errno of reading fp back. */
int ferry_call_staged(FILE *fp, int final);

/* scp: runs the command runner on cmd with password for the current call.
 * With a cancel flag or a progress callback it runs on a helper thread while
 * this one watches: progress from watch_fd (-1: none), the growing file of a
 * download, or the source of an upload (upload nonzero: its size the total,
 * how far scp has read it the bytes done); on cancel the runner ends the
 * command it started, and nothing else. Returns the runner's result. */
int ferry_call_run_scp(const char *cmd, const char *password, int watch_fd, int upload);

/* A caller's destination stream out_fd is to get the bytes as they arrive:
 * the call asked for it, no digest is to be checked first, and out_fd is
 * not a regular file. */
int ferry_call_streams_to(int out_fd);
/* copy_to_stream forwards the staged file staged_fd to the caller's stream
 * while it grows (-1: no longer). A transport that would stage a download
 * into that file once more writes into it directly. */
void ferry_call_set_followed(int staged_fd);
int ferry_call_is_followed(int fd);
/* Forwarding to the caller's stream failed with err: the copy is broken off
 * and its outcome names the write error. */
void ferry_call_stream_failed(ferry_call_t *call, int err);

/* HTTPS: the call's certificate authorities file, or null. */
const char *ferry_call_ca_file(ferry_call_t *call);

/* A transport read its failure's cause in the words of the program it ran
 * (ssh): kind (FERRY_E_...) and a short text for the outcome, which win over
 * what the result alone would tell. The first one noted stays. */
void ferry_call_note_cause(int kind, const char *text);

/* HTTP(S) and scp: the transfer's limits; each stays as the caller set it
 * (its default) unless the call asks for its own. */
void ferry_call_http_timeouts(ferry_call_t *call, int32_t *connect_ms, int32_t *stall_ms);
/* HTTP(S): the client's progress; nonzero return aborts the transfer. */
int ferry_call_http_progress(ferry_call_t *call, int64_t dltotal, int64_t dlnow, int64_t ultotal, int64_t ulnow);
/* HTTP(S): how the request ended (the client's result code and the
 * server's status, 0 when none), the system's error behind a failed
 * connection, and why, in the client's words. */
void ferry_call_note_http(ferry_call_t *call, int32_t result, int32_t status, int32_t sys_errno, const char *why);

/* Transient failures: whether another attempt of the copy is to run after
 * one that failed for why (a transient failure; the caller decides that).
 * Counts the attempt, says so on standard error unless quiet, and waits as
 * the retry policy says (at least retry_after_ms, -1: none), cut short by a
 * cancel. Returns 1 to try again; 0 when the retries are spent, the time
 * bound would be passed, the call is cancelled, or the copy can no longer
 * be run again (a destination stream got bytes, a source stream cannot be
 * read again). */
int ferry_call_retry(ferry_call_t *call, int64_t retry_after_ms, const char *why);
/* The failed attempt moved the copy forward (a continued download got more
 * bytes): the waits start again from the shortest. */
void ferry_call_retry_progressed(ferry_call_t *call);
/* HTTP(S): the server's Retry-After, in ms (-1: none), for the next wait. */
void ferry_call_note_retry_after(ferry_call_t *call, int64_t ms);
/* Nonzero: the current call keeps an interrupted download's bytes. */
int ferry_call_keep_partial(void);
/* The current call's rate limit in bytes a second, 0: none. */
int64_t ferry_call_limit_rate(ferry_call_t *call);
/* The current call's limits for connecting and for a stall, in ms (0: the
 * route's defaults). */
void ferry_call_timeouts(int32_t *connect_ms, int32_t *stall_ms);

#ifdef __cplusplus
}
#endif

#endif
