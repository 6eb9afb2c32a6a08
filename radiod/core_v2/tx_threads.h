/*
 * The transmit side of radiod-brevan: the downlink thread chooses the TX chain of each request,
 * corrects its power and queues it; the jit thread hands each due packet to its board; the beacon
 * thread keeps one beacon waiting. One just-in-time queue per process, in board 0's counter.
 */
#ifndef RADIOD_BREVAN_TX_THREADS_H
#define RADIOD_BREVAN_TX_THREADS_H

#include <stdint.h>

#include "core.h"
#include "core_config.h"
#include "jit.h"

/* The process's queue, emptied (with its size logged) before the threads start. */
jit_queue *core_jit_queue(void);
void core_jit_queue_init(void);

/* The queue's operations in board 0's counter as the clock core gives it: each a downlink_status,
 * 12 when board 0's counter cannot be read. The peek of an empty queue is 4 without reading it. */
int jit_enqueue(core *c, jit_queue *queue, uint8_t tx_chain, tx_packet *packet, jit_packet_type type);
int jit_queue_peek(core *c, jit_queue *queue, int *index);

/* Queues the beacon of the next period boundary unless one waits already: 0, -1 (logged). */
int beacon_schedule_next(core *c, jit_queue *queue);

/* The TX chain of a request: in range, on the antenna of its radio id when one such chain
 * exists, else the first in range; -1 when none covers the frequency. */
int core_tx_chain_of(const core_config *conf, uint32_t freq_hz, uint32_t radio_id);

/* The power correction of a board's RF chain: antenna gain less insertion loss, rounded. */
int8_t core_power_correction(const core_config *conf, size_t board, size_t rf_chain);

void *core_downlink_thread(void *core);
void *core_jit_thread(void *core);
void *core_beacon_thread(void *core);

#endif
