/*
 * Fine timestamps waiting for their packet: one queue for all boards, filled from the DSPs' FPGA
 * FIFOs and emptied by matching each received packet (its counter moved into the DSP's 24-bit
 * counter through the board's high-speed reference) or by age. Ages run on the monotonic clock.
 * Process-wide and unlocked: the uplink thread only.
 */
#ifndef MULTIBOARD_GWLOC_H
#define MULTIBOARD_GWLOC_H

#include "fine_timestamp.h"
#include "hal_conf.h"
#include "rx_packet.h"

#include <stddef.h>
#include <stdint.h>

#define GWLOC_QUEUE_SIZE 255
/* Timestamps one packet can take: one per antenna. */
#define GWLOC_MATCHES_MAX 2

struct gwloc_tmst_entry {
    uint64_t enqueued_us; /* monotonic */
    uint64_t age_us;
    fine_timestamp ts;
    bool used;
};

struct gwloc_tmst_queue {
    uint8_t count; /* entries used */
    gwloc_tmst_entry entries[GWLOC_QUEUE_SIZE];
};

/* The board's counters read at one instant: the low-speed DSP counter runs at 1/8 us. */
struct hs_reference {
    uint32_t words[3];
    uint32_t ls_counter; /* 24 bits */
    uint32_t sx1301_counter; /* chip 0, us */
    bool valid;
};

extern gwloc_tmst_queue gwloc_queue;

/* One snapshot of the board's counters; 0, or -1 (code 4 for a board above 3, or the read's). */
int hs_reference_read(size_t board, hs_reference *out);
/* Stores a fresh snapshot as the board's reference for the fine timestamps; -1 leaves it invalid. */
int hs_reference_update(size_t board);

void gwloc_tmst_init(gwloc_tmst_queue *q);
/* 1 when empty, also without a queue (code 3). */
int gwloc_tmst_is_empty(const gwloc_tmst_queue *q);
/* 0, or -1: code 3 without queue or record; a full queue loses ts (logged). now_us is the
 * monotonic time of the enqueue; gwloc_tmst_enqueue reads it. */
int gwloc_tmst_enqueue(gwloc_tmst_queue *q, const fine_timestamp *ts);
int gwloc_tmst_enqueue_at(gwloc_tmst_queue *q, const fine_timestamp *ts, uint64_t now_us);
int gwloc_tmst_dequeue(gwloc_tmst_queue *q, size_t k, fine_timestamp *out);
/* Up to GWLOC_MATCHES_MAX indices of entries that match p, in index order; index[0] is -1 and
 * *found 0 when none. 0, or -1 (code 3) for a missing argument. */
int gwloc_tmst_peek(size_t board, const gwloc_tmst_queue *q, const rx_packet *p, bool diversity,
                    int index[GWLOC_MATCHES_MAX], int *found);
/* 1 when ts belongs to p: same board, same channel (or the other antenna's when diversity is in
 * use), same datarate, and the DSP counters within 16 ticks across the 24-bit wrap. */
int gwloc_cnt2ls(size_t board, const rx_packet *p, const fine_timestamp *ts, bool diversity);
/* Frees the entries older than their spreading factor allows; the number freed, -1 without queue. */
int gwloc_tmst_purge(gwloc_tmst_queue *q);
int gwloc_tmst_purge_at(gwloc_tmst_queue *q, uint64_t now_us);

/* Gives the packets of the board their fine timestamps from the queue, and drops a packet whose
 * two antennas are not one channel apart on the two chips. t is the temperature code of the
 * receive call. Never fails: what cannot be attached is logged and left. */
void gwloc_attach(size_t board, rx_packet *packets, uint8_t *count, gwloc_tmst_queue *q, uint8_t t);

#endif
