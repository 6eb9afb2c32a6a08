/* servicelog: the system-log options of a daemon that a service manager may have started.
 *
 * The daemons copy each log line to standard error (LOG_PERROR) so that a person who starts one
 * in a terminal sees it. Under systemd, standard error is itself a stream into the journal, which
 * also receives the syslog line: each line would be stored twice. systemd says so through
 * JOURNAL_STREAM ("device:inode" of the stream it connected); when standard error is that stream,
 * the copy is left out. Nothing here logs. */
#ifndef SERVICELOG_H
#define SERVICELOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when standard error is the journal stream named by JOURNAL_STREAM, else 0. */
int servicelog_stderr_is_journal(void);

/* The openlog options to use: `options` without LOG_PERROR when standard error is the journal. */
int servicelog_options(int options);

/* The program's name out of argv[0]: the part after the last '/' (argv[0] itself when it has
 * none, "" for null). Points into argv[0]. */
const char* servicelog_name(const char* argv0);

#ifdef __cplusplus
}
#endif

#endif
