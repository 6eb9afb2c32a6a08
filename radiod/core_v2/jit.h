/*
 * Just-in-time downlink queue of radiod-brevan: downlinks and beacons wait here until they are
 * due, each with the TX chain (board, RF chain, antenna) that will send it. Times are values of
 * board 0's microsecond counter; the jit thread converts to the sending board's counter just
 * before the send. One queue per process; the queue and its rules are the core's (jit_engine.h),
 * the limits here are the multi-slot boards'.
 */
#ifndef CORE_V2_JIT_H
#define CORE_V2_JIT_H

#include <stdint.h>

#include "core.h"
#include "jit_engine.h"
#include "tx_packet.h"

/* Each entry's tx_chain is its index into the configuration's TX chain table. */
typedef jit_slot<tx_packet> jit_entry;
struct jit_queue : jit_store<jit_entry> {};

void jit_queue_reset(jit_queue *queue);

/* The queue's part of jit_enqueue: now is board 0's counter and time_on_air_ms the packet's
 * time on air (unused for a beacon), both taken by the caller before the queue's lock. A
 * downlink_status; an immediate downlink gets its time and the timestamped mode here. */
int jit_enqueue_at(jit_queue *queue, uint8_t tx_chain, tx_packet *packet, jit_packet_type type, uint32_t now,
                   double time_on_air_ms);

/* 0 with *index the entry to send now (-1: none), 4 empty, 13 null index. */
int jit_queue_peek_at(jit_queue *queue, uint32_t now, int *index);

/* 0; 4 empty; 13 a null argument or an index outside the entries in use. */
int jit_queue_pop(jit_queue *queue, int index, uint8_t *tx_chain, tx_packet *packet, jit_packet_type *type);

unsigned jit_queue_beacon_count(jit_queue *queue);
/* Entries in use. */
unsigned jit_queue_count(jit_queue *queue);

#endif
