/*
 * The process side of the daemon's entry: daemonising, installing the stop signals and the
 * locked PID file.
 */
#ifndef RADIOD_PROCESS_H
#define RADIOD_PROCESS_H

/* < 0 on failure, > 0 in each parent process, 0 in the daemon process. */
int util_daemonize(void);
typedef struct util_signal {
    int signal;
    void (*handler)(int);
} util_signal;
/* Installs each handler of a table ended by signal 0; 0, or -1 on the first failure. */
int util_handle_signals(const util_signal *table);
/* The open descriptor of the locked PID file, or -1. */
int util_open_pid_file(const char *path);

#endif
