/*
 * Just-in-time downlink queue: downlinks and beacons wait here until they are
 * due, because the concentrator holds only one scheduled transmission at a
 * time. Times are values of the concentrator's 32-bit microsecond counter;
 * every difference is taken modulo 2^32, so the queue works across the wrap.
 * The queue and its rules are the core's (jit_engine.h); the limits here are
 * the small-cell board's.
 */
#ifndef CORE_V1_JIT_H
#define CORE_V1_JIT_H

#include <stdbool.h>
#include <stdint.h>

#include "core.h"
#include "jit_engine.h"
#include "loragw_hal.h"

/* An entry is due once it is this close. */
#define JIT_PEEK_WINDOW_US 30000u

typedef jit_slot<tx_packet> jit_entry;
struct jit_queue : jit_store<jit_entry> {};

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

bool jit_queue_full(jit_queue *queue);
bool jit_queue_empty(jit_queue *queue);
bool jit_time_overlaps(uint32_t t1, uint32_t pre1, uint32_t post1, uint32_t t2, uint32_t pre2, uint32_t post2);

#endif
