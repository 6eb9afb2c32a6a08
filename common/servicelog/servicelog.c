/*
 * Decides whether a daemon should echo its log lines to standard error, and picks the program name
 * out of argv[0]. servicelog_options drops the echo flag when the stream check succeeds.
 */
#include "servicelog.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

int servicelog_stderr_is_journal(void)
{
    const char* stream = getenv("JOURNAL_STREAM");
    if (stream == NULL)
        return 0;
    uintmax_t device = 0, inode = 0;
    char end = 0;
    /* The extra %c catches trailing text: "8:123" converts two fields and passes, "8:123x"
       converts three and is refused. */
    if (sscanf(stream, "%ju:%ju%c", &device, &inode, &end) != 2)
        return 0;
    /* A program whose standard error was redirected keeps the variable it inherited: only the
     * stream systemd connected counts. */
    struct stat st;
    if (fstat(2, &st) != 0)
        return 0;
    return (uintmax_t)st.st_dev == device && (uintmax_t)st.st_ino == inode;
}

int servicelog_options(int options)
{
    return servicelog_stderr_is_journal() ? options & ~LOG_PERROR : options;
}

const char* servicelog_name(const char* argv0)
{
    if (argv0 == NULL)
        return "";
    const char* slash = strrchr(argv0, '/');
    /* A path ending in a slash is returned whole, not as an empty name. */
    return slash != NULL && slash[1] != '\0' ? slash + 1 : argv0;
}
