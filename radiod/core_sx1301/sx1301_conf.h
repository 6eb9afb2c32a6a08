/*
 * The "SX1301_conf" configuration of the small-cell board: defaults and the JSON objects of the
 * configuration files (a later file replacing an earlier one key by key). Both small-cell builds
 * parse with this one reader; it touches no hardware (the calibration and the hand-over to the
 * HAL are the back-end's, sx1301_conf_board.h).
 */
#ifndef SX1301_CONF_H
#define SX1301_CONF_H

#include <stdint.h>

#include <nlohmann/json_fwd.hpp>

#include "core_config.h"

/* A new configuration with the defaults, or null after one log line. */
core_config *sx1301_conf_new(void);
void sx1301_conf_free(core_config *conf);

/* Keeps the defaults with the board's calibration: configurations made later start from them. */
void sx1301_conf_set_calibrated(const core_config *conf);
/* A new configuration with the defaults and the calibration kept (if any), or null. */
core_config *sx1301_conf_new_calibrated(void);

/* Reads the "SX1301_conf" object of one file's root; -1 for an invalid LBT scan time or a number of dB
 * beyond CONFIG_DB_LIMIT (an RSSI offset, the antenna gain, the insertion loss). */
int sx1301_conf_parse(core_config *conf, const nlohmann::ordered_json &root);

#endif
