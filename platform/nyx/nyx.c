/* Error-message facility stand-in: renders a message through its record's
 * format and files it with the system logger. */
#include "nyx.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>

int nyx_errmsg(const nyx_msg_rec_t *rec, int severity, ...)
{
    if (rec == NULL || rec->format == NULL)
        return EINVAL;
    if (severity < 0 || severity > 7)
        severity = rec->attrs[2] & 7;

    char text[2304];
    va_list ap;
    va_start(ap, severity);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vsnprintf(text, sizeof(text), rec->format, ap);
#pragma GCC diagnostic pop
    va_end(ap);

    /* The message is passed as an argument, never as a format. */
    syslog(LOG_USER | severity, "%%%s-%s-%d-%s: %s", rec->facility ? rec->facility : "?",
           rec->category ? rec->category : "?", severity, rec->name ? rec->name : "?", text);
    return 0;
}
