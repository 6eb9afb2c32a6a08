/*
 * Turns the process into a daemon, installs its signal handlers and takes the locked PID file.
 * Each function logs the step that failed and returns -1, leaving the decision to the caller.
 * Daemonise before opening the PID file: a lockf lock is not inherited across fork, and the number
 * written is that of the calling process.
 */
#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"

// Forks twice. setsid makes the first child a session leader without a controlling terminal; the
// second fork leaves a process that is no leader and so cannot acquire one by opening a terminal.
// The first parent returns as soon as its fork succeeds, so a positive result there does not tell
// whether the later steps worked.
int util_daemonize(void)
{
    pid_t pid = fork();
    if (pid < 0) {
        LOG(LOG_ERR, "Failed to create a child process: %s", strerror(errno));
        return -1;
    }
    if (pid > 0)
        return pid;
    if (setsid() < 0) {
        LOG(LOG_ERR, "Failed to create a new session: %s", strerror(errno));
        return -1;
    }
    pid = fork();
    if (pid < 0) {
        LOG(LOG_ERR, "Failed to create a second child process: %s", strerror(errno));
        return -1;
    }
    if (pid > 0)
        return pid;
    // POSIX hands out the lowest free descriptor, so each standard descriptor is closed just
    // before its replacement is opened. Entering with 0 already closed makes this close fail, and
    // the daemonising with it.
    if (close(0) < 0) {
        LOG(LOG_ERR, "Failed to close stdin: %s", strerror(errno));
        return -1;
    }
    int fd = open("/dev/null", O_RDONLY); /* must become descriptor 0, kept across exec */
    if (fd < 0) {
        LOG(LOG_ERR, "Failed to open stdin: %s", strerror(errno));
        return -1;
    }
    if (fd != 0) {
        LOG(LOG_ERR, "Mismatch stdin file descriptor: %s", strerror(EBADF));
        return -1;
    }
    if (close(1) < 0) {
        LOG(LOG_ERR, "Failed to close stdout: %s", strerror(errno));
        return -1;
    }
    fd = open("/dev/null", O_WRONLY);
    if (fd < 0) {
        LOG(LOG_ERR, "Failed to open stdout: %s", strerror(errno));
        return -1;
    }
    if (fd != 1) {
        LOG(LOG_ERR, "Mismatch stdout file descriptor: %s", strerror(EBADF));
        return -1;
    }
    if (close(2) < 0) {
        LOG(LOG_ERR, "Failed to close stderr: %s", strerror(errno));
        return -1;
    }
    // With 0 and 1 in use, dup gives 2, which shares the write-only /dev/null of stdout.
    fd = dup(1);
    if (fd < 0) {
        LOG(LOG_ERR, "Failed to duplicate stderr: %s", strerror(errno));
        return -1;
    }
    if (fd != 2) {
        LOG(LOG_ERR, "Mismatch stderr file descriptor: %s", strerror(EBADF));
        return -1;
    }
    if (chdir("/") < 0) {
        LOG(LOG_ERR, "Failed to change working directory: %s", strerror(errno));
        return -1;
    }
    // The modes passed to later open calls now apply unreduced, so a PID file created with 0644
    // gets exactly that.
    umask(0);
    return 0;
}

int util_handle_signals(const util_signal *table)
{
    // A failure part-way leaves the handlers of the earlier entries installed.
    for (const util_signal *s = table; s->signal != 0; s++) {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = s->handler;
        /* A call interrupted in the thread that takes the signal resumes rather than failing. */
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        if (sigaction(s->signal, &action, NULL) < 0) {
            LOG(LOG_ERR, "Failed to handle signal: %s: %s", strsignal(s->signal), strerror(errno));
            return -1;
        }
    }
    return 0;
}

int util_open_pid_file(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        LOG(LOG_ERR, "Failed to open pid file: %s: %s", path, strerror(errno));
        return -1;
    }
    // F_TLOCK fails at once instead of waiting when another process holds the lock. The lock lasts
    // until this process closes a descriptor of the file, so the caller must keep the returned one
    // open.
    if (lockf(fd, F_TLOCK, 0) < 0) {
        LOG(LOG_ERR, "Failed to lock pid file: %s: %s", path, strerror(errno));
        close(fd);
        return -1;
    }
    // Clearing waits for the lock; otherwise a second instance would wipe the PID of the running
    // one.
    if (ftruncate(fd, 0) < 0) {
        LOG(LOG_ERR, "Failed to clear pid file: %s: %s", path, strerror(errno));
        close(fd);
        return -1;
    }
    char text[32];
    int n = snprintf(text, sizeof(text), "%u\n", (unsigned)getpid());
    if (n < 0 || (size_t)n >= sizeof(text) || write(fd, text, (size_t)n) != n) {
        LOG(LOG_ERR, "Failed to write pid file: %s: %s", path, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}
