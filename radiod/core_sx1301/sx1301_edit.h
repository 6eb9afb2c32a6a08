/*
 * Live edits of the clone's SX1301_conf record by remote calls (transmit frequency ranges,
 * listen-before-talk), and the record written back as the "SX1301_conf" object of a committed
 * configuration file. The channel plan's edits are channels.h.
 */
#ifndef SX1301_EDIT_H
#define SX1301_EDIT_H

#include <stddef.h>

#include "core.h"
#include "core_config.h"

/* 0 when applied to the clone (changed or not), 1 when refused. */
int config_update_freqranges(core *c, size_t count, const rfchain_tx_range *ranges);
int config_update_lbt(core *c, lbt_config lbt);

#endif
