/* Builds the content in a temporary file next to the target and renames it into place, with struct
   atomicfile carrying the state from one step to the next. While a file is open, fd is 0 or above
   and temp holds its name; once it has ended, fd is -1 and temp is empty, which is how
   atomicfile_abort knows what is left to undo. atomicfile_write and atomicfile_copy run the whole
   sequence; other callers must end a successful open with a commit or an abort. */
#define _GNU_SOURCE 1 /* mkostemp */
#include "atomicfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Bytes moved per read of atomicfile_copy. */
#define ATOMICFILE_COPY_CHUNK 16384

/* Loops because write may take fewer bytes than asked: after 3 of 10 it goes on with the other 7.
   A size of 0 succeeds without a call. */
static int write_all(int fd, const void* data, size_t size)
{
    const char* p = (const char*)data;
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        /* A write that takes nothing sets no errno, so EIO is supplied, and the loop cannot spin
           without progress. */
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        p += n;
        size -= (size_t)n;
    }
    return 0;
}

int atomicfile_open(struct atomicfile* file, const char* path, mode_t mode)
{
    file->fd = -1;
    file->temp[0] = '\0';
    file->path[0] = '\0';
    if (path == NULL || *path == '\0' || path[strlen(path) - 1] == '/') {
        errno = EINVAL;
        return -1;
    }
    /* A path of 4000 characters, the 7 of ".XXXXXX" and the terminating null fill the 4008 bytes
       of temp exactly, so neither snprintf below cuts the name short. */
    if (strlen(path) > ATOMICFILE_PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    snprintf(file->path, sizeof file->path, "%s", path);
    snprintf(file->temp, sizeof file->temp, "%s.XXXXXX", path);
    int fd = mkostemp(file->temp, O_CLOEXEC);
    if (fd < 0) {
        file->temp[0] = '\0';
        return -1;
    }
    if (fchmod(fd, mode & 07777) != 0) {
        int saved = errno;
        close(fd);
        unlink(file->temp);
        file->temp[0] = '\0';
        errno = saved;
        return -1;
    }
    file->fd = fd;
    return 0;
}

int atomicfile_commit(struct atomicfile* file)
{
    if (file->fd < 0) {
        errno = EBADF;
        return -1;
    }
    int failed = fsync(file->fd) != 0;
    int saved = errno;
    /* The descriptor is closed even after a failed fsync, but errno then stays that of the fsync,
       the first failure. */
    if (close(file->fd) != 0 && !failed) {
        failed = 1;
        saved = errno;
    }
    file->fd = -1;
    if (!failed && rename(file->temp, file->path) != 0) {
        failed = 1;
        saved = errno;
    }
    if (failed) {
        unlink(file->temp);
        file->temp[0] = '\0';
        errno = saved;
        return -1;
    }
    file->temp[0] = '\0';
    return 0;
}

void atomicfile_abort(struct atomicfile* file)
{
    if (file == NULL)
        return;
    int saved = errno;
    if (file->fd >= 0)
        close(file->fd);
    file->fd = -1;
    if (file->temp[0] != '\0')
        unlink(file->temp);
    file->temp[0] = '\0';
    errno = saved;
}

int atomicfile_write(const char* path, const void* data, size_t size, mode_t mode)
{
    struct atomicfile file;
    if (atomicfile_open(&file, path, mode) != 0)
        return -1;
    if (write_all(file.fd, data, size) != 0) {
        atomicfile_abort(&file);
        return -1;
    }
    return atomicfile_commit(&file);
}

int atomicfile_copy(const char* source, const char* path, mode_t mode)
{
    int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return -1;
    struct atomicfile file;
    if (atomicfile_open(&file, path, mode) != 0) {
        int saved = errno;
        close(in);
        errno = saved;
        return -1;
    }
    char chunk[ATOMICFILE_COPY_CHUNK];
    for (;;) {
        ssize_t n = read(in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (n > 0 && write_all(file.fd, chunk, (size_t)n) != 0)) {
            atomicfile_abort(&file);
            /* atomicfile_abort keeps errno, so this is still the error of the read or write; the
               close below could change it. */
            int saved = errno;
            close(in);
            errno = saved;
            return -1;
        }
        if (n == 0)
            break;
    }
    close(in);
    return atomicfile_commit(&file);
}
