/* reader_log: logsink's handlers. A normal-world request gets the log records the "logger"
 * holds for the reader "reader_log" copied, as one text ending with a NUL, into the session's
 * pages (its result is the number of text bytes); a secure process that waits for a reply gets
 * its message back. */
#ifndef LOGSINK_READER_LOG_H
#define LOGSINK_READER_LOG_H

#include "kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The request handler: the text bytes written; 0 for a session notice (command -1), for session
 * data outside the window, and when nothing is pending. */
int reader_log_handle_request(kernel_message *message, void *unused);
/* The other-message handler: a message from a process blocked in send-receive goes back to it
 * unchanged; anything else is ignored. Always 0. */
int reader_log_echo(kernel_message *message, void *unused);

#ifdef __cplusplus
}
#endif
#endif
