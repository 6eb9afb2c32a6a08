/* launcher_request: launcher's request from the normal world. A parameter block in the session's
 * pages names the program and its arguments (the pair "--quota" and a number sets its memory
 * quota); the program is started, by fork and exec, only when it lies in the secure world's
 * program folder (any other path is refused with 13), and the request is answered once the
 * started program has sent a message (its exit notice at the latest). The status is written
 * big-endian over the block's magic and is the request's result. */
#ifndef LAUNCHER_REQUEST_H
#define LAUNCHER_REQUEST_H

#include "kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The program folder: the build's LAUNCHER_PROGRAM_DIR unless set here (the folder is kept by
 * reference). */
void launcher_request_set_programs(const char *folder);
/* The request handler of the request-only server loop: 0, or 22, 9, 12, 2, 13 or the fork's
 * error. A session notice (command -1) is not answered and writes nothing. */
int handle_ree_message(kernel_message *message, void *unused);

#ifdef __cplusplus
}
#endif
#endif
