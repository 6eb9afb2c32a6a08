/*
 * The "SX1301_conf" configuration meets the board: the calibration read from the board EEPROM
 * and the hand-over to the concentrator HAL's setters.
 */
#ifndef SX1301_CONF_BOARD_H
#define SX1301_CONF_BOARD_H

#include <stddef.h>
#include <stdint.h>

#include "board_eeprom.h"
#include "core.h"
#include "core_config.h"

/* Merges the calibration of a 64-byte board EEPROM record; never fails. */
int sx1301_conf_calibrate(core_config *conf, const uint8_t *eeprom);

/* The HAL's checks of the setters and of the start on the whole configuration, without touching
 * the hardware; 0, or -1 after logging why the concentrator would refuse it. */
int sx1301_conf_check(const core_config *conf);

/* The channels the configuration receives, for the start-up line: "channels F F ... MHz", the
 * LoRa standard and FSK channels named; at most size bytes, cut short. */
void sx1301_conf_describe(const core_config *conf, char *text, size_t size);

/* Corrects the RSSI offsets and hands the configuration to the HAL's setters. */
int sx1301_conf_apply(core_config *conf);

/* Reads the board calibration into the active configuration (the core's own hooks are
 * declared with the core). */
int core_parse_calibration(core *c, const uint8_t *eeprom);

#endif
