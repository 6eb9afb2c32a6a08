/*
 * The two ways one transmission reaches the host twice from one board: a ghost (the previous
 * receive call already returned it from the other antenna) and a diversity pair (both antennas
 * heard it in this call). Ghosts are found against a per-board history of the previous call,
 * pairs within the call; both leave one packet per transmission. Uplink thread only.
 */
#ifndef MULTIBOARD_RX_DEDUP_H
#define MULTIBOARD_RX_DEDUP_H

#include "hal_conf.h"
#include "rx_packet.h"

#include <stddef.h>
#include <stdint.h>

/* One entry per antenna that heard a packet: a full call of merged packets needs two each. */
#define RX_HISTORY_SIZE (RX_PACKETS_MAX * RX_ANTENNAS)

struct rx_history_entry {
    uint32_t count_us;
    uint8_t datarate; /* low byte of the code */
    uint8_t channel;
};

struct rx_history {
    rx_history_entry entries[RX_HISTORY_SIZE];
    uint16_t count;
};

/* Removes each packet that matches an entry of the board's history (one debug line each). */
void rx_dedup_ghosts(size_t board, rx_packet *packets, uint8_t *count);
/* When chips 0 and 1 of the board are on different RF chains: each pair of packets on a channel
 * of the diversity table that is one transmission becomes the better packet, with the other's
 * antenna added. Every packet takes part in one pair at most; the order of the rest is kept. */
void rx_dedup_diversity(size_t board, rx_packet *packets, uint8_t *count);
/* The history becomes these packets, one entry per receiving antenna; with none it stays. */
void rx_dedup_remember(size_t board, const rx_packet *packets, uint8_t count);

#endif
