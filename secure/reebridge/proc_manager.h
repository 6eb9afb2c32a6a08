/* proc_manager: reebridge's delivery of messages to secure-world processes. A process blocked
 * waiting for a matching kind gets the message at once; otherwise it is queued and the process
 * gets one notification, and takes the queue by polling. Bounded: 28 process records, 140
 * message slots shared by all queues. */
#ifndef REEBRIDGE_PROC_MANAGER_H
#define REEBRIDGE_PROC_MANAGER_H

#include "kernel.h"

#define PROC_RECORDS 28
#define PROC_SLOTS 140
#define PROC_ALL_SESSIONS 0xFFFFFFFFu
#define PROC_E_NO_SLOT 12 /* every message slot in use: the message is not delivered */
#define PROC_E_NOT_WAITING 214

#ifdef __cplusplus
extern "C" {
#endif

void proc_init(void);
int proc_send_message(uint64_t endpoint, kernel_message *message);
int proc_send_queued_message(uint64_t endpoint, int wait, uint32_t kind);
int proc_is_waiting(uint64_t endpoint);
int proc_wait_for(uint64_t endpoint, uint32_t kind);
int proc_drop(uint64_t endpoint, uint32_t session, uint32_t kind, int forget);
/* Every queue emptied; the records (and who is waiting) stay. */
void proc_drop_all(void);
/* 0 when every slot in use is linked exactly once, into the queue of a known process, and every
 * queue ends at its tail; 1 otherwise. The message paths keep that by themselves: this is for
 * checks from outside (the fuzz target). */
int proc_check_queues(void);

/* Provided by reebridge: the session updates when a message is delivered or queued, and the
 * session's normal-to-secure signal word (taken) for a signal delivered. */
void reev3_delivered(const kernel_message *message);
void reev3_queued(const kernel_message *message);
uint32_t reev3_take_signal(uint32_t session);

#ifdef __cplusplus
}
#endif
#endif
