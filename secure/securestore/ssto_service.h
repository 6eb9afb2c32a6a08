/* ssto_service: securestore's one request handler. Normal-world requests arrive through reebridge
 * in a session's pages of the shared window (their status also written big-endian over the
 * session data's first word); secure-world processes send 64-byte messages directly and get a
 * direct answer, their data moving through grants. Each request opens the "mmc" device, loads the
 * store on first use and closes the device again. Files 16 to 20 are the secure world's: the
 * normal world may not write them or copy their slots. */
#ifndef SSTO_SERVICE_H
#define SSTO_SERVICE_H

#include "kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Before the first request: reebridge's endpoint (who sends the normal world's requests); the
 * store is forgotten, to be loaded again by the next request. */
void ssto_service_init(uint64_t ree);
/* Both handlers of the regular server loop: the request's result. */
int ssto_msg_handler(kernel_message *message, void *unused);

#ifdef __cplusplus
}
#endif
#endif
