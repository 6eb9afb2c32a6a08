/* atomicfile: a file written whole under a fixed name, in a folder others may write.
 *
 * Root programs leave files at fixed names in /tmp for other programs. Opening such a name with
 * O_CREAT|O_TRUNC writes wherever a link planted there points, or into a file someone else made.
 * Here the content goes into a new file beside the name, made by mkostemp (O_EXCL: never an
 * existing file, never through a link), and is renamed over the name: rename replaces whatever
 * the name was, a link included, without following it. A reader sees the old file or the whole
 * new one. Nothing here logs; each call returns 0, or -1 with errno set and no file left behind. */
#ifndef ATOMICFILE_H
#define ATOMICFILE_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest path these functions take: the temporary name adds ".XXXXXX" to it. */
#define ATOMICFILE_PATH_MAX 4000

/* A file written piece by piece: atomicfile_open, then writes to `fd`, then atomicfile_commit
 * (or atomicfile_abort). */
struct atomicfile {
    int fd;
    char temp[ATOMICFILE_PATH_MAX + 8];
    char path[ATOMICFILE_PATH_MAX + 1];
};

/* Creates the temporary file beside `path` with `mode` (umask not applied), open for writing. */
int atomicfile_open(struct atomicfile* file, const char* path, mode_t mode);

/* Flushes the file to disk, closes it and renames it over its path. On failure the temporary file
 * is removed and the path left as it was. */
int atomicfile_commit(struct atomicfile* file);

/* Closes and removes the temporary file; the path is left as it was. Accepts a file never opened
 * or already ended. */
void atomicfile_abort(struct atomicfile* file);

/* The whole of `data` written to `path` in one go. */
int atomicfile_write(const char* path, const void* data, size_t size, mode_t mode);

/* A copy of the file `source` written to `path` (the source read through links, as any reader
 * does). */
int atomicfile_copy(const char* source, const char* path, mode_t mode);

#ifdef __cplusplus
}
#endif

#endif
