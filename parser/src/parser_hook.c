/* The platform parser hook: this platform has no location sources. */
#include "parser_hook.h"

#include <errno.h>

PARSER_HOOK_API int platform_parser_get_location_srcs(const char *location, char ***srcs, size_t *num_srcs)
{
    (void)location;
    (void)srcs;
    (void)num_srcs;
    return EOPNOTSUPP;
}
