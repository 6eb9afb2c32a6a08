/*
 * The "SX1301_array_conf" object of radiod-brevan's configuration files and its defaults. Each
 * file is read into the same record, so a later file overrides an earlier one key by key; boards
 * beyond those that slot discovery found are ignored. No hardware is touched here.
 */
#ifndef RADIOD_BREVAN_CONF_H
#define RADIOD_BREVAN_CONF_H

#include <nlohmann/json_fwd.hpp>

#include "core.h"
#include "core_config.h"

/* A record with the defaults and no board found yet; null after logging. */
core_config *brevan_conf_new(void);
void brevan_conf_free(core_config *conf);
/* Reads one file's root object; 0 (also without "SX1301_array_conf"), -1 after logging. */
int brevan_conf_parse(core_config *conf, const nlohmann::ordered_json &root);
/* The corrections and the TX chain table of the configuration as the boards are handed it; the
 * number of enabled boards. */
void brevan_conf_correct(core_config *conf);
/* Whether the boards would start with this configuration and its plan could work, judged without
 * storing or touching anything (the boards may run): a first board that is enabled, the HAL's own
 * checks of each enabled board with its chips, channels and listen-before-talk, no TX range
 * inverted, and, while beacons are on, their frequencies within the range of the chain that sends
 * them (the first that transmits). 0, or -1 after a line that names the board and the fault. */
int brevan_conf_check(const core_config *conf, const beacon_config *beacon);
/* What is wrong with a TX range, or null: a bound set (not 0) outside the frequencies a board
 * transmits on (HAL_FREQ_MIN_HZ to HAL_TX_FREQ_MAX_HZ), or both set and the lower above the upper.
 * Either would refuse every downlink of the chain. */
const char *brevan_conf_tx_range_fault(const brevan_tx_range &range);

#endif
