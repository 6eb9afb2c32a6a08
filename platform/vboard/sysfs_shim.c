/*
 * libvboard-sysfs: preloaded into the programs that run on the virtual board.
 *
 * A real sysfs attribute acts on write(2): exporting a GPIO line makes its
 * directory appear before the write returns, a value write drives the line at
 * once, an unknown LED trigger is refused with EINVAL. Plain files cannot do
 * that, so write(2) on a board file (the GPIO and LED trees of the testbed) is
 * handed to vboard, which acts as the kernel does and answers with the result.
 * Every other write goes through untouched.
 */
#define _GNU_SOURCE
#include "shim_socket.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define MAX_MESSAGE 4096

typedef ssize_t (*write_fn)(int, const void *, size_t);

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int board_fd = -1;
static int disabled;

static void after_fork(void)
{
    /* The child must not share the parent's conversation with the board. */
    pthread_mutex_init(&lock, NULL);
    if (board_fd >= 0)
        close(board_fd);
    board_fd = -1;
}

static int board_connect(void)
{
    return shim_socket_connect(getenv("VBOARD_SYSFS_SOCKET"));
}

/* The testbed path behind fd when it is a board file, else 0. */
static int board_file(int fd, char *path, size_t size)
{
    const char *root = getenv("UMOCKDEV_DIR");
    if (!root || !*root)
        return 0;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, size - 1);
    if (n <= 0)
        return 0;
    path[n] = '\0';
    size_t r = strlen(root);
    if (strncmp(path, root, r) != 0)
        return 0;
    return strncmp(path + r, "/sys/class/gpio/", 16) == 0 || strncmp(path + r, "/sys/class/leds/", 16) == 0;
}

/* vboard's verdict: errno (0 accepted), or -1 when vboard leaves the write to the file. */
static int ask_board(const char *path, const void *buf, size_t count)
{
    char msg[MAX_MESSAGE + 512];
    size_t plen = strlen(path) + 1;
    if (count > MAX_MESSAGE || plen > 512)
        return -1;
    memcpy(msg, path, plen);
    memcpy(msg + plen, buf, count);
    int32_t verdict = -1;
    pthread_mutex_lock(&lock);
    if (board_fd < 0 && !disabled) {
        board_fd = board_connect();
        if (board_fd < 0)
            disabled = 1;
    }
    if (board_fd >= 0) {
        if (send(board_fd, msg, plen + count, MSG_NOSIGNAL) != (ssize_t)(plen + count) ||
            recv(board_fd, &verdict, sizeof verdict, 0) != (ssize_t)sizeof verdict) {
            close(board_fd);
            board_fd = -1;
            verdict = -1;
        }
    }
    pthread_mutex_unlock(&lock);
    return verdict;
}

__attribute__((constructor)) static void shim_init(void)
{
    pthread_atfork(NULL, NULL, after_fork);
}

ssize_t write(int fd, const void *buf, size_t count)
{
    static write_fn real;
    if (!real)
        real = (write_fn)dlsym(RTLD_NEXT, "write");
    char path[4096];
    if (count > 0 && board_file(fd, path, sizeof path)) {
        int verdict = ask_board(path, buf, count);
        if (verdict == 0)
            return (ssize_t)count;
        if (verdict > 0) {
            errno = verdict;
            return -1;
        }
    }
    return real(fd, buf, count);
}
