/*
 * Command runner for scp: runs a command line through /bin/sh and answers
 * ssh's password prompt with a given password.
 *
 * parser_sshpass(command_line, password)
 *
 *   The command line is run as `/bin/sh -c command_line`, so quoting in it is
 *   exactly what a POSIX shell undoes. The call returns only after the command
 *   (the shell) has ended.
 *
 *   password null: the command inherits the caller's standard descriptors and
 *   controlling terminal, so that ssh can ask the person at the terminal.
 *
 *   password set: the command runs in a session of its own whose controlling
 *   terminal (and standard input) is a new pseudo-terminal; its standard
 *   output and error stay the caller's. The runner relays what the command
 *   writes to the terminal (/dev/tty) to the caller's standard output, except
 *   the prompt lines it answers. It answers:
 *     - a password prompt (text ending in "password:", any case, and optional
 *       blanks): with the password and a line end, once. A second password
 *       prompt means the password was refused: the command's process group is
 *       ended and the result is SSHPASS_ERR_PASSWORD;
 *     - a key passphrase prompt ("... passphrase ...:"): with an empty line,
 *       which makes ssh skip that key;
 *     - a "(yes/no...)?" question: with "no".
 *   The terminal never echoes. The password is written only to the
 *   pseudo-terminal: never into an argument, the environment, a file or any
 *   output of the runner.
 *
 * Result:
 *   0                              the command exited with status 0;
 *   1 .. 255 (below 0x100)         an errno value: the command could not be
 *                                  started (pseudo-terminal, fork, exec), or
 *                                  SSHPASS_ERR_PASSWORD (EACCES) when the
 *                                  password was refused;
 *   SSHPASS_EXITED_BASE + s        the command exited with status s (1..255);
 *   SSHPASS_SIGNALED_BASE + n      the command was ended by signal n.
 *   EINVAL for a null command line.
 */
#ifndef SSHPASS_H
#define SSHPASS_H

#include <errno.h>

#include "platform_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SSHPASS_ERR_PASSWORD EACCES
#define SSHPASS_EXITED_BASE 0x100
#define SSHPASS_SIGNALED_BASE 0x200

/* Helpers to read a result. */
#define SSHPASS_IS_EXIT_STATUS(r) ((r) > SSHPASS_EXITED_BASE && (r) < SSHPASS_SIGNALED_BASE)
#define SSHPASS_EXIT_STATUS(r) ((r)-SSHPASS_EXITED_BASE)
#define SSHPASS_IS_SIGNAL(r) ((r) > SSHPASS_SIGNALED_BASE && (r) < SSHPASS_SIGNALED_BASE + 0x100)
#define SSHPASS_SIGNAL(r) ((r)-SSHPASS_SIGNALED_BASE)

PLATFORM_API int parser_sshpass(const char *command_line, const char *password);

/* parser_sshpass with a cancel flag that the caller may set (to nonzero, with
 * an atomic store) from another thread. Until it is set, the call behaves as
 * parser_sshpass. Once it is, the runner ends the command it started itself
 * and nothing else: the command's process (attached), or the process group
 * of its own session (on the runner's terminal), with SIGTERM and, after a
 * grace of a second, SIGKILL; the result then tells how the command ended.
 * cancel null: exactly parser_sshpass. */
PLATFORM_API int parser_sshpass_cancellable(const char *command_line, const char *password, const int *cancel);

#ifdef __cplusplus
}
#endif

#endif
