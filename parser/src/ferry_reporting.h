/* Reporting inside libferry: the report macros over ferry_report_err and the
 * stream opener that reports its own failure. */
#ifndef FERRY_REPORTING_H
#define FERRY_REPORTING_H

#include <stdio.h>

#include "ferry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Report under the calling function's own name and line, to both outputs. */
#define FERRY_REPORT(...) ferry_report_err(1, 1, __func__, __LINE__, __VA_ARGS__)
/* Report under another function's name (a step reported in that step's name). */
#define FERRY_REPORT_AS(name, ...) ferry_report_err(1, 1, (name), __LINE__, __VA_ARGS__)

/* Opens path with mode (large-file fopen); on failure reports under
 * "fopen_wrapper", naming caller/caller_line, showing display (or the path
 * when display is null), stores a null stream and returns errno. */
int fopen_wrapper(const char *path, const char *mode, FILE **out, const char *caller, int caller_line,
                  const char *display);
#define FOPEN_WRAPPER(path, mode, out, display) fopen_wrapper((path), (mode), (out), __func__, __LINE__, (display))

#ifdef __cplusplus
}
#endif

#endif
