/*
 * The slots of the base station: discovery of the boards in slots 1..5 (numbered 0..3 in slot
 * order), their SPI devices with one lock per slot, and the power cycle that restarts them.
 */
#ifndef RADIOD_BREVAN_SLOTS_H
#define RADIOD_BREVAN_SLOTS_H

#include <stddef.h>

#include "core_config.h"

#define SLOT_FIRST 1
#define SLOT_LAST 5
#define SLOT_POWER_STEP_MS 100
#define SLOT_FPGA_LOAD_MS 10000

/* The power GPIO of a slot 1..5, -1 for another number. */
int slot_power_gpio(size_t slot);
/* Finds the boards, opens their SPI devices, hands the HAL the slot's locked SPI functions, then
 * power-cycles the boards and waits for their FPGAs. 0, or -1 after logging (what was opened is
 * closed again). */
int slots_discover(core_config *conf);
/* Copies the slots found by discovery into another record (a commit's scratch record must not
 * power-cycle the boards that run); -1 when no discovery ran. */
int slots_copy(core_config *to, const core_config *from);
/* Closes the SPI devices and releases the power switches, leaving the boards powered. */
void slots_release(core_config *conf);

#endif
