/*
 * Just-in-time downlink queue of radiod-brevan: downlinks and beacons wait here until they are
 * due, each with the TX chain (board, RF chain, antenna) that will send it. Times are values of
 * board 0's microsecond counter; the jit thread converts to the sending board's counter just
 * before the send. One queue per process, under its own mutex.
 */
#ifndef CORE_V2_JIT_H
#define CORE_V2_JIT_H

#include <stdint.h>

#include "core.h"
#include "tx_packet.h"

#define JIT_QUEUE_MAX 64
#define JIT_TOO_LATE_US 52500u
#define JIT_ADVANCE_MAX_US 896000000u
#define JIT_IMMEDIATE_OFFSET_US 1000000u
#define JIT_GUARD_US 1000u
#define JIT_DOWNLINK_PRE_DELAY_US 51500u
#define JIT_BEACON_PRE_DELAY_US 3051500u
#define JIT_BEACON_POST_DELAY_US 2120000u
#define JIT_BEACON_PRE_DELAY_SHORT_US 1500u
#define JIT_IMMEDIATE_MARGIN_US 52500u
#define JIT_IMMEDIATE_SPACING_US 102500u
#define JIT_PEEK_WINDOW_US 50000u

typedef struct jit_node {
    uint8_t tx_chain; /* index into the configuration's TX chain table */
    tx_packet packet; /* its count_us is the emission time, in board 0's counter */
    jit_packet_type type;
    uint32_t pre_delay;  /* µs reserved before count_us */
    uint32_t post_delay; /* µs reserved after count_us */
} jit_node;

typedef struct jit_queue {
    uint8_t num_pkt;
    uint8_t num_beacon;
    jit_node nodes[JIT_QUEUE_MAX]; /* 0..num_pkt-1 used, sorted by emission time */
} jit_queue;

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
