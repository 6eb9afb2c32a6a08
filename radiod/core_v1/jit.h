/*
 * Just-in-time downlink queue: downlinks and beacons wait here until they are
 * due, because the concentrator holds only one scheduled transmission at a
 * time. Times are values of the concentrator's 32-bit microsecond counter;
 * every difference is taken modulo 2^32, so the queue works across the wrap.
 */
#ifndef CORE_V1_JIT_H
#define CORE_V1_JIT_H

#include <stdbool.h>
#include <stdint.h>

#include "core.h"
#include "loragw_hal.h"

#define JIT_QUEUE_MAX 64
#define JIT_TOO_LATE_US 32500u             /* a packet must lie further ahead than this */
#define JIT_ADVANCE_MAX_US 896000000u      /* farthest a timed downlink may lie ahead */
#define JIT_IMMEDIATE_OFFSET_US 1000000u   /* an immediate downlink goes out 1 s ahead */
#define JIT_GUARD_US 1000u                 /* added to every collision margin */
#define JIT_DOWNLINK_PRE_DELAY_US 31500u
#define JIT_BEACON_PRE_DELAY_US 3031500u
#define JIT_BEACON_POST_DELAY_US 2120000u
#define JIT_BEACON_PRE_DELAY_SHORT_US 1500u /* the beacon's pre-delay as timed and immediate downlinks see it */
#define JIT_IMMEDIATE_MARGIN_US 32500u
#define JIT_IMMEDIATE_SPACING_US 62500u
#define JIT_PEEK_WINDOW_US 30000u          /* an entry is due once it is this close */

typedef struct jit_entry {
    tx_packet packet; /* its count_us is the emission time */
    jit_packet_type type;
    uint32_t pre_delay;  /* µs reserved before count_us */
    uint32_t post_delay; /* µs reserved after count_us */
} jit_entry;

typedef struct jit_queue {
    uint8_t num_pkt;
    uint8_t num_beacon;
    jit_entry entries[JIT_QUEUE_MAX]; /* 0..num_pkt-1 used, sorted by emission time */
} jit_queue;

void jit_queue_reset(jit_queue *queue);

/* jit_enqueue (core.h) reads the present counter from the clock core; this is
 * the same with the present counter given. */
int jit_enqueue_at(jit_queue *queue, tx_packet *packet, jit_packet_type type, uint32_t now);

/* 0 with *index the entry due within the peek window (-1: none), 4 empty,
 * 12 no present counter, 13 invalid parameter. */
int jit_queue_peek(core *c, jit_queue *queue, int *index);
int jit_queue_peek_at(jit_queue *queue, uint32_t now, int *index);

int jit_queue_pop(jit_queue *queue, int index, tx_packet *packet, jit_packet_type *type);

/* Microseconds from now until the earliest entry enters the peek window: 0 when one is due
 * already, max_us when the queue is empty or nothing is due sooner. Lets the just-in-time thread
 * wake when a packet becomes due rather than up to one poll later. */
uint32_t jit_queue_until_due(jit_queue *queue, uint32_t now, uint32_t max_us);

/* Callers hold the queue's mutex. */
void jit_queue_sort(jit_queue *queue);
int jit_queue_compare(const void *a, const void *b);

bool jit_queue_full(jit_queue *queue);
bool jit_queue_empty(jit_queue *queue);
bool jit_time_overlaps(uint32_t t1, uint32_t pre1, uint32_t post1, uint32_t t2, uint32_t pre2, uint32_t post2);

#endif
