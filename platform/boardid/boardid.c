/*
 * Answers the platform and region queries from a small text file that is opened and read again on
 * each query, so a changed file takes effect at once and no state is shared between calls. Both
 * queries go through one lookup, which loads the file into a stack buffer, cuts it into lines and
 * parses the first line that assigns the key. Failures come back as -1 with errno set, and the
 * caller's variable is then left as it was.
 */
#include "boardid.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The setting file is a handful of short lines; anything longer is not ours. */
#define BOARDID_FILE_MAX 1024
#define BOARDID_LINE_MAX 128

static const char *boardid_file(void)
{
    const char *path = getenv("BOARDID_FILE");
    return (path != NULL && path[0] != '\0') ? path : BOARDID_DEFAULT_FILE;
}

/* Reads the whole setting file into buf (NUL-terminated); 0 or -1 with errno. */
static int boardid_load(char *buf, size_t size)
{
    int fd = open(boardid_file(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t used = 0;
    /* Stops at size - 1 bytes so that the closing NUL has its place; a read may return less than
       asked, hence the loop. */
    while (used < size - 1) {
        ssize_t n = read(fd, buf + used, size - 1 - used);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            /* close() may change errno, and the caller is to see the reason of the failed read. */
            int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
        if (n == 0)
            break;
        used += (size_t)n;
    }
    close(fd);
    buf[used] = '\0';
    return 0;
}

/* Finds "key=value" (blanks allowed around both) and parses value as an unsigned decimal. */
static int boardid_lookup(const char *key, uint32_t *value)
{
    if (value == NULL) {
        errno = EINVAL;
        return -1;
    }
    char buf[BOARDID_FILE_MAX];
    if (boardid_load(buf, sizeof buf) != 0)
        return -1;

    size_t keylen = strlen(key);
    char *save = NULL;
    for (char *line = strtok_r(buf, "\n", &save); line != NULL; line = strtok_r(NULL, "\n", &save)) {
        while (isspace((unsigned char)*line))
            line++;
        if (strncmp(line, key, keylen) != 0)
            continue;
        char *p = line + keylen;
        while (*p == ' ' || *p == '\t')
            p++;
        /* The key was just a prefix: "platformx=9" has an 'x' here, and the search goes on with
           the next line. */
        if (*p != '=')
            continue;
        p++;
        while (*p == ' ' || *p == '\t')
            p++;
        /* strtoul would accept a sign and turn "-1" into a huge number, so a digit is required. A
           malformed value ends the search; later lines with the same key are not tried. */
        if (!isdigit((unsigned char)*p))
            break;
        char *end = NULL;
        errno = 0;
        unsigned long v = strtoul(p, &end, 10);
        while (isspace((unsigned char)*end))
            end++;
        /* Where unsigned long has 64 bits, 4294967296 parses without an error and the UINT32_MAX
           test refuses it; with 32 bits strtoul reports it through errno. */
        if (errno != 0 || *end != '\0' || v > UINT32_MAX)
            break;
        *value = (uint32_t)v;
        return 0;
    }
    errno = EINVAL;
    return -1;
}

int boardid_getPlatform(uint32_t *platform)
{
    return boardid_lookup("platform", platform);
}

int boardid_getRegion(uint32_t *region)
{
    return boardid_lookup("region", region);
}
