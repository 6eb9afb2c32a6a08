/*
 * Appends printf-style text to a heap string by measuring the result first, growing the block to
 * fit, then formatting behind the old text.
 */
#include "text.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "log.h"

int util_append_printf(char **text, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int needed = vsnprintf(NULL, 0, format, ap);
    va_end(ap);
    if (needed < 0) {
        LOG(LOG_ERR, "Failed to get needed length");
        return -1;
    }
    size_t old = *text ? strlen(*text) : 0;
    // An argument must not point into *text, since this call may move the block before the
    // arguments are read again.
    char *grown = (char *)realloc(*text, old + (size_t)needed + 1);
    if (!grown) {
        LOG(LOG_ERR, "Failed to re allocate memory: %s", strerror(errno));
        return -1;
    }
    if (old == 0)
        grown[0] = '\0';
    *text = grown;
    va_start(ap, format);
    int written = vsnprintf(grown + old, (size_t)needed + 1, format, ap);
    va_end(ap);
    if (written != needed) {
        grown[old] = '\0';
        LOG(LOG_ERR, "Failed to format buffer");
        return -1;
    }
    return (int)(old + (size_t)needed);
}
