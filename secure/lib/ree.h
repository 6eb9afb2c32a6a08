/* ree: the library every secure-world service links to reach the normal world through reebridge
 * (the process named "ree"): it registers the service's identifier, maps the shared-memory window
 * that reebridge reports and runs the request loop. It also holds the one code table of the
 * messages between services and reebridge (word n = the 32-bit word at byte n of a message). */
#ifndef SECURE_REE_H
#define SECURE_REE_H

#include "kernel.h"

#include <stdint.h>
#include <string.h>

#define REE_PROCESS_NAME "ree"

/* Types a service sends to reebridge (send-receive). */
#define REE_MSG_POLL 0u
#define REE_MSG_ANSWER 1u
#define REE_MSG_SHM 4u
#define REE_MSG_REGISTER 5u
#define REE_MSG_WAIT 7u
#define REE_MSG_POLL_RESPONSE 8u
#define REE_MSG_WAIT_RESPONSE 9u
#define REE_MSG_POLL_SIGNAL 10u
#define REE_MSG_WAIT_SIGNAL 11u
#define REE_MSG_POLL_ANY 12u
#define REE_MSG_WAIT_ANY 13u
#define REE_MSG_REQUEST 14u
#define REE_MSG_SIGNAL 15u
#define REE_MSG_ANSWER_WAIT 16u
#define REE_MSG_CANCEL 17u
#define REE_MSG_CLOSE 0xFFFFFFFFu

/* Kinds (word 24, 64-bit) of what reebridge delivers. */
#define REE_KIND_NOTHING 1u
#define REE_KIND_REQUEST 2u
#define REE_KIND_RESPONSE 3u
#define REE_KIND_SIGNAL 4u
#define REE_KIND_ANY 5u /* a wait for any kind */
#define REE_KIND_CLOSED 6u
#define REE_KIND_CANCELLED 7u
#define REE_KIND_SHM_CHANGED 8u

#define REE_COMMAND_NOTICE 0xFFFFFFFFu  /* -1: session closed or area changed; no answer */
#define REE_COMMAND_NOTHING 0xFFFFFFFEu /* -2 */

/* Words of a message reebridge delivers; the session's index is at 36 both ways. */
#define REE_W_COMMAND 16
#define REE_W_OFFSET 20
#define REE_W_KIND 24
#define REE_W_SIZE 32
#define REE_W_SESSION 36

/* Words of a message a service sends, and of reebridge's answer to it. */
#define REE_W_ARGUMENT 20    /* the result, service identifier, value or signal bits */
#define REE_W_STATUS 20      /* the answer's status */
#define REE_W_SHM_PHYS 24    /* answer to REE_MSG_SHM: the window's physical address (64-bit), */
#define REE_W_SHM_SIZE 32    /* its size */
#define REE_W_SHM_VERSION 36 /* and the version agreed with the normal world */

#define REE_E_NOT_FOUND 12
#define REE_E_NO_MESSAGE 9
#define REE_E_INVALID 22 /* out of range: a region, a handler, a session, an entry, a request */
#define REE_E_NOTHING 42

/* The failure form of a cached lookup: error in the middle 32 bits, top 16 bits 0x003F. */
#define REE_LOOKUP_FAILED(error) (0x003F000000000000ull | ((uint64_t)(uint32_t)(error) << 16))
#define REE_LOOKUP_IS_FAILED(endpoint) (((endpoint) >> 48) == 0x003F)

static inline uint32_t ree_word(const kernel_message *m, size_t byte)
{
    uint32_t w;
    memcpy(&w, (const uint8_t *)m + byte, sizeof w);
    return w;
}

static inline uint64_t ree_word64(const kernel_message *m, size_t byte)
{
    uint64_t w;
    memcpy(&w, (const uint8_t *)m + byte, sizeof w);
    return w;
}

static inline void ree_set_word(kernel_message *m, size_t byte, uint32_t value)
{
    memcpy((uint8_t *)m + byte, &value, sizeof value);
}

static inline void ree_set_word64(kernel_message *m, size_t byte, uint64_t value)
{
    memcpy((uint8_t *)m + byte, &value, sizeof value);
}

#ifdef __cplusplus
extern "C" {
#endif

/* Name descriptor of a cached lookup. */
typedef struct ree_name {
    uint64_t endpoint;
    const char *name;
    uint8_t resolved;
} ree_name;

/* The library's state, one per process; handlers read the window address and size. */
typedef struct ree_state {
    uint64_t endpoint;
    uint32_t region;
    uint64_t phys;
    uint32_t size;
    uint32_t version;
    uint8_t *window;
    void *mapped;         /* what kernel_map gave */
    uint64_t mapped_size; /* and its length */
} ree_state;

extern ree_state ree_lib;

typedef int (*ree_handler)(kernel_message *message, void *argument);

uint64_t ree_lookup(ree_name *descriptor);
int ree_register_service(uint32_t service);
int ree_send_register_service(uint32_t service, uint64_t endpoint);
int ree_map_shared_memory(uint64_t endpoint, uint32_t region);
int ree_remap_shared_memory(kernel_message *message);
int ree_get_message(uint64_t endpoint, kernel_message *message, uint32_t type);
int ree_get_request(uint64_t endpoint, kernel_message *message);
int ree_send_response(uint64_t endpoint, uint32_t session, uint32_t result);
int ree_process_request(uint64_t endpoint, ree_handler handler, void *argument);
int ree_server_loop(uint64_t endpoint, ree_handler request, ree_handler other, void *argument);

#ifdef __cplusplus
}
#endif
#endif
