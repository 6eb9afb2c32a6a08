/*
 * The live edits of radiod-brevan's clone configuration: the channel plan over every chip of the
 * enabled boards (each chip one chain of the plan, as wide as board 0 receives), the boards' TX
 * frequency ranges and their listen-before-talk settings. The remote calls set_channels,
 * set_freqranges and set_lbt land here; the core's commit writes the clone back
 * (core_write_configuration).
 */
#ifndef RADIOD_BREVAN_EDIT_H
#define RADIOD_BREVAN_EDIT_H

#include <stddef.h>
#include <stdint.h>

#include "brevan_plan.h"
#include "channel_request.h"
#include "core.h"
#include "core_config.h"
#include "lbt.h"

/* Each 0 when accepted (changed or not), 1 when refused (logged); config_update_channels, the
 * planner the set_channels call runs, is declared with the request (channel_request.h). */
int config_update_freqranges(core *c, size_t count, const brevan_tx_range *ranges);
int config_update_lbt(core *c, const lbt_conf &lbt);

#endif
