/*
 * Transmission through the concentrator: loading and triggering one packet, and the
 * listen-before-talk check that may refuse it. Callers hold the concentrator mutex.
 */
#ifndef LORAGW_TX_H
#define LORAGW_TX_H

#include <stdbool.h>
#include <stdint.h>

#include "loragw_hal.h"

/* The context of the program that sends: the HAL only hands it to the hooks below. */
struct core;

/* Provided by the program that links the transmit path (the back-end), called under the
 * concentrator mutex that the caller of concentrator_send holds:
 * - the concentrator counter now (µs), 0 or -1;
 * - the counter at the PPS pulse of the present second, 0, or -1 while no pulse is tied to it;
 * - the RF chain settings in force (chain 0 or 1). */
int concentrator_tx_counter(struct core *c, uint32_t *counter);
int concentrator_tx_second_counter(struct core *c, uint32_t *counter);
const rxrf_config *concentrator_tx_rf_chain(struct core *c, uint8_t chain);

/* Results of concentrator_send. Too late: the start of a timestamped packet, or the pulse of a
 * packet sent on one, has passed or is closer than the trigger can still reach the chip (or the
 * counter that would tell could not be read); nothing is left armed. */
#define CONCENTRATOR_TX_SENT 0
#define CONCENTRATOR_TX_LBT 1
#define CONCENTRATOR_TX_TOO_LATE 2

/* A result above, or -1 on error. The context gives the RF chain settings in force and the clock
 * synchronisation the channel check needs, through the hooks above. */
int concentrator_send(struct core *c, tx_packet *packet);
/* 0 with *free set, or -1. */
int lbt_is_channel_free(struct core *c, const tx_packet *packet, uint16_t start_delay, bool *free);

#endif
