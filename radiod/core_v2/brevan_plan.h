/*
 * The channel plan of radiod-brevan, computed alone: the requested channels checked (duplicates,
 * what the chips cannot hold), sorted and placed on chains, each chain one chip of an enabled
 * board. No configuration is touched here (brevan_edit writes the plan into the clone).
 */
#ifndef RADIOD_BREVAN_PLAN_H
#define RADIOD_BREVAN_PLAN_H

#include <stddef.h>
#include <stdint.h>

#include "channel_request.h"

#define BREVAN_PLAN_CHAINS 8

/* One chain of the plan: a chip's receive centre (0: none) and the width it receives. */
struct brevan_plan_chain {
    uint32_t frequency;
    uint32_t width;
};

/* Computes the plan over `chains` chains (at most 8): each requested entry's rf_chain and state,
 * the chains' frequencies. 0, or 1 when more radio frequencies than chains are given or a
 * requested channel cannot be planned (a frequency whose band or chain would not fit in 32 bits,
 * a data rate the boards do not demodulate). */
int brevan_plan_channels(size_t count, channel_entry *entries, size_t chains, uint32_t width, size_t radio_count,
                         const uint32_t *radios, brevan_plan_chain list[BREVAN_PLAN_CHAINS]);

/* The data-rate mask of a multi-SF channel: every spreading factor from its lowest to its highest. */
uint32_t brevan_plan_mask(const channel_entry &e);
/* The next requested channel of that kind placed on chain, marked taken; null when none is left. */
channel_entry *brevan_plan_take(int kind, size_t chain, size_t count, channel_entry *entries);

#endif
