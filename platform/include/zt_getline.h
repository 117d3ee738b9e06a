/*
 * The terminal line editor. On a terminal a line is read in raw mode with the
 * usual editing keys; otherwise a plain line is read from standard input.
 */
#ifndef ZT_GETLINE_H
#define ZT_GETLINE_H

#include <stdint.h>

#include "platform_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zt_getline_data zt_getline_data_t;

/* Creates a line editor handle reading standard input and writing standard
 * output; null on failure. A handle may be shared by threads that serialise
 * their calls. */
PLATFORM_API zt_getline_data_t *getline_init(void);

/* Shows prompt and reads one edited line. Returns the line (owned by the
 * handle, valid until its next call; a completed line ends with "\n"), or null
 * on failure or at end of input (control-D on an empty line). *status is left
 * at 1 when the line was completed normally and set to another value when it
 * was abandoned (control-C: ZT_GETLINE_INTERRUPTED, control-Z:
 * ZT_GETLINE_SUSPENDED); an abandoned line is returned as typed so far with
 * the control byte (0x03 or 0x1a) appended. On a terminal the terminal's
 * settings and the caller's signal handlers are as before when the call
 * returns, and a signal that arrives meanwhile finds the settings restored
 * before the caller's own disposition acts on it. reserved must be null. */
PLATFORM_API char *zt_getline(zt_getline_data_t *gd, const char *prompt, void *reserved, uint8_t *status);

#define ZT_GETLINE_OK 1
#define ZT_GETLINE_INTERRUPTED 2
#define ZT_GETLINE_SUSPENDED 3

/* Asks question with a " [yes/no]: " choice until the answer is y, yes, n or no
 * (any case). An empty answer takes the default (default_yes nonzero: yes);
 * with repeat_on_empty nonzero an empty answer asks again instead. End of input
 * or an abandoned line counts as no. Returns 1 for yes, 0 for no. */
PLATFORM_API int yes_or_no(zt_getline_data_t *gd, const char *question, int default_yes, int repeat_on_empty);

#ifdef __cplusplus
}
#endif

#endif
