/*
 * The "SX1301_conf" configuration of the small-cell back-end: defaults, the board calibration
 * read from the EEPROM, the JSON objects of the configuration files (a later file replacing an
 * earlier one key by key) and the hand-over to the concentrator HAL.
 */
#ifndef SX1301_CONF_H
#define SX1301_CONF_H

#include <stdint.h>

#include <nlohmann/json.hpp>

#include "board_eeprom.h"
#include "config.h"
#include "core.h"
#include "core_config.h"

/* A new configuration with the defaults, or null after one log line. */
core_config *sx1301_conf_new(void);
void sx1301_conf_free(core_config *conf);

/* Merges the calibration of a 64-byte board EEPROM record; never fails. */
int sx1301_conf_calibrate(core_config *conf, const uint8_t *eeprom);

/* Reads the "SX1301_conf" object of one file's root; -1 for an invalid LBT scan time. */
int sx1301_conf_parse(core_config *conf, const nlohmann::ordered_json &root);

/* The HAL's checks of the setters and of the start on the whole configuration, without touching
 * the hardware; 0, or -1 after logging why the concentrator would refuse it. */
int sx1301_conf_check(const core_config *conf);

/* Corrects the RSSI offsets and hands the configuration to the HAL's setters. */
int sx1301_conf_apply(core_config *conf);

/* Reads the board calibration into the active configuration (the core's own hooks are
 * declared with the core). */
int core_parse_calibration(core *c, const uint8_t *eeprom);

#endif
