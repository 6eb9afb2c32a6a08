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
#include "shim_fds.h"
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
static int board_file_lookup(int fd, char *path, size_t size)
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

/* What each descriptor written with write(2) was found to be (shim_fds.h): NOT_BOARD, or a board
 * file's path as its index in board_paths + FIRST_BOARD_PATH. The board has a few dozen files, so
 * their paths are kept once each, for the life of the process; a path beyond the table is looked
 * up at every write, as every write was before. */
#define NOT_BOARD 1u
#define FIRST_BOARD_PATH 2u
#define MAX_BOARD_PATHS 64

static uint64_t board_noted[SHIM_FDS];
static char *board_paths[MAX_BOARD_PATHS];
static unsigned board_path_count;
static pthread_mutex_t paths_lock = PTHREAD_MUTEX_INITIALIZER;

/* The index of path in board_paths, added when new; -1 when the table is full. */
static int board_path_index(const char *path)
{
    int found = -1;
    pthread_mutex_lock(&paths_lock);
    for (unsigned i = 0; i < board_path_count && found < 0; i++)
        if (strcmp(board_paths[i], path) == 0)
            found = (int)i;
    if (found < 0 && board_path_count < MAX_BOARD_PATHS) {
        char *copy = strdup(path);
        if (copy) {
            board_paths[board_path_count] = copy;
            found = (int)board_path_count;
            __atomic_store_n(&board_path_count, board_path_count + 1, __ATOMIC_RELEASE);
        }
    }
    pthread_mutex_unlock(&paths_lock);
    return found;
}

/* The testbed path of the board file behind fd (kept in board_paths, or written into `path`), or
 * NULL when fd is no board file. */
static const char *board_file(int fd, char *path, size_t size)
{
    const uint64_t noted = fd >= 0 && fd < SHIM_FDS ? __atomic_load_n(&board_noted[fd], __ATOMIC_ACQUIRE) : 0;
    const uint32_t known = shim_fd_recall(fd, noted);
    if (known == NOT_BOARD)
        return NULL;
    if (known >= FIRST_BOARD_PATH)
        return board_paths[known - FIRST_BOARD_PATH];
    const uint32_t epoch = shim_fd_epoch(fd);
    const int board = board_file_lookup(fd, path, size);
    const int index = board ? board_path_index(path) : -1;
    const uint32_t what = !board ? NOT_BOARD : index >= 0 ? FIRST_BOARD_PATH + (uint32_t)index : 0;
    const uint64_t note = shim_fd_note(fd, epoch, what);
    if (note)
        __atomic_store_n(&board_noted[fd], note, __ATOMIC_RELEASE);
    return board ? path : NULL;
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
    const char *board = count > 0 ? board_file(fd, path, sizeof path) : NULL;
    if (board) {
        int verdict = ask_board(board, buf, count);
        if (verdict == 0)
            return (ssize_t)count;
        if (verdict > 0) {
            errno = verdict;
            return -1;
        }
    }
    return real(fd, buf, count);
}
