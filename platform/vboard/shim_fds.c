#define _GNU_SOURCE
#include "shim_fds.h"

#include <dlfcn.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

static uint32_t epochs[SHIM_FDS];

uint32_t shim_fd_epoch(int fd)
{
    return fd >= 0 && fd < SHIM_FDS ? __atomic_load_n(&epochs[fd], __ATOMIC_ACQUIRE) : 0;
}

uint64_t shim_fd_note(int fd, uint32_t epoch, uint32_t value)
{
    if (fd < 0 || fd >= SHIM_FDS || value == 0)
        return 0;
    return (uint64_t)epoch << 32 | value;
}

uint32_t shim_fd_recall(int fd, uint64_t noted)
{
    if (fd < 0 || fd >= SHIM_FDS || noted == 0)
        return 0;
    return (uint32_t)(noted >> 32) == __atomic_load_n(&epochs[fd], __ATOMIC_ACQUIRE) ? (uint32_t)noted : 0;
}

/* After the descriptors lo..hi (inclusive) were closed or replaced: what was noted about them
 * before no longer holds, whatever number the next descriptor takes. */
static void forget(long lo, long hi)
{
    if (lo < 0)
        lo = 0;
    if (hi >= SHIM_FDS)
        hi = SHIM_FDS - 1;
    for (long fd = lo; fd <= hi; fd++)
        __atomic_add_fetch(&epochs[fd], 1, __ATOMIC_RELEASE);
}

typedef int (*close_fn)(int);
typedef int (*fclose_fn)(FILE *);
typedef int (*dup2_fn)(int, int);
typedef int (*dup3_fn)(int, int, int);
typedef int (*close_range_fn)(unsigned, unsigned, int);
typedef void (*closefrom_fn)(int);

static close_fn real_close;
static fclose_fn real_fclose;
static dup2_fn real_dup2;
static dup3_fn real_dup3;
static close_range_fn real_close_range;
static closefrom_fn real_closefrom;

/* The next definitions (umockdev's preload, then the C library): looked up when the library is
 * loaded, so that a close in a signal handler finds them there; again at a call that comes before
 * that (another library's constructor). */
static void resolve(void)
{
    real_close = (close_fn)dlsym(RTLD_NEXT, "close");
    real_fclose = (fclose_fn)dlsym(RTLD_NEXT, "fclose");
    real_dup2 = (dup2_fn)dlsym(RTLD_NEXT, "dup2");
    real_dup3 = (dup3_fn)dlsym(RTLD_NEXT, "dup3");
    real_close_range = (close_range_fn)dlsym(RTLD_NEXT, "close_range");
    real_closefrom = (closefrom_fn)dlsym(RTLD_NEXT, "closefrom");
}

__attribute__((constructor)) static void shim_fds_init(void)
{
    resolve();
}

int close(int fd)
{
    if (!real_close)
        resolve();
    int r = real_close(fd);
    forget(fd, fd);
    return r;
}

int fclose(FILE *stream)
{
    if (!real_fclose)
        resolve();
    int fd = stream ? fileno(stream) : -1;
    int r = real_fclose(stream);
    if (fd >= 0)
        forget(fd, fd);
    return r;
}

int dup2(int oldfd, int newfd)
{
    if (!real_dup2)
        resolve();
    int r = real_dup2(oldfd, newfd);
    if (r >= 0)
        forget(newfd, newfd);
    return r;
}

int dup3(int oldfd, int newfd, int flags)
{
    if (!real_dup3)
        resolve();
    int r = real_dup3(oldfd, newfd, flags);
    if (r >= 0)
        forget(newfd, newfd);
    return r;
}

int close_range(unsigned first, unsigned last, int flags)
{
    if (!real_close)
        resolve();
    int r = real_close_range ? real_close_range(first, last, flags)
                             : (int)syscall(SYS_close_range, first, last, flags);
    if (r == 0 && !(flags & CLOSE_RANGE_CLOEXEC))
        forget(first > SHIM_FDS ? SHIM_FDS : first, last >= SHIM_FDS ? SHIM_FDS - 1 : last);
    return r;
}

void closefrom(int lowfd)
{
    if (!real_close)
        resolve();
    if (real_closefrom)
        real_closefrom(lowfd);
    else
        syscall(SYS_close_range, (unsigned)lowfd, ~0u, 0);
    forget(lowfd, SHIM_FDS - 1);
}
