/*
 * libparser_hook: the platform's answers to requests of the command-line
 * parser component. This platform has no location sources to give, so every
 * request for them is answered with EOPNOTSUPP.
 */
#ifndef PARSER_HOOK_H
#define PARSER_HOOK_H

#include <stddef.h>

#if defined(__GNUC__)
#define PARSER_HOOK_API __attribute__((visibility("default")))
#else
#define PARSER_HOOK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Asks for the sources of location: on success the platform would store an
 * array of source names in *srcs and their number in *num_srcs. This platform
 * has none: the call reads no argument, writes nothing and returns EOPNOTSUPP.
 * Reentrant; may be called from any thread at any time. */
PARSER_HOOK_API int platform_parser_get_location_srcs(const char *location, char ***srcs, size_t *num_srcs);

#ifdef __cplusplus
}
#endif

#endif
