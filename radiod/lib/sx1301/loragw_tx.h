/*
 * Transmission through the concentrator: loading and triggering one packet, and the
 * listen-before-talk check that may refuse it. Callers hold the concentrator mutex.
 */
#ifndef LORAGW_TX_H
#define LORAGW_TX_H

#include <stdbool.h>
#include <stdint.h>

#include "loragw_hal.h"

struct core;

/* 0 sent, 1 refused by listen-before-talk, -1 error. The core gives the RF chain settings in
 * force and the clock synchronisation the channel check needs. */
int concentrator_send(struct core *c, tx_packet *packet);
/* 0 with *free set, or -1. */
int lbt_is_channel_free(struct core *c, const tx_packet *packet, uint16_t start_delay, bool *free);

#endif
