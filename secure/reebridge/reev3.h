/* reev3: reebridge's two sides. It accepts the normal world's shared-memory area (waiting until
 * the monitor reports one) and handles what reaches reebridge: the doorbell, with the entries
 * the normal world posts on its ring (open, request, withdraw, close a session) and its signals
 * and reset, and the messages of the secure-world services. Everything the normal world writes
 * into the area is taken as untrusted. Single-threaded; the program around it only receives. */
#ifndef REEBRIDGE_REEV3_H
#define REEBRIDGE_REEV3_H

#include "kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Waits for the area, maps and checks it, clears every session and publishes the answer: 0, or
 * the error after its log line. Also starts the process manager and the service registry. */
int reev3_open(void);
/* One received message: a notification (only the doorbell is taken) or a service's send-receive
 * (anything else is dropped); the secure-to-normal ring is flushed after it. */
void reev3_handle(kernel_message *message);
/* Nonzero while a session holds a request for its service: the receive then wakes for a sweep. */
int reev3_busy(void);
/* Sessions whose owner is gone are ended towards the normal world. */
void reev3_sweep(void);

#ifdef __cplusplus
}
#endif
#endif
