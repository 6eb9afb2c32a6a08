/*
 * Receive-nothing back-end: the small-cell back-end without hardware. It
 * runs the whole daemon core (configuration, API, clock, scans, control) on
 * this machine; nothing is received and nothing is transmitted.
 */
#ifndef RADIOD_CORE_NULL_H
#define RADIOD_CORE_NULL_H

#include "core.h"

#define CORE_NULL_SCAN_RECEIVERS 1
#define CORE_NULL_HAL_VERSION "5.0.1"
#define CORE_NULL_UPLINK_IDLE_MS 10
#define CORE_NULL_RSSI_FLOOR (-120.0f)

/* The RSSI the null receiver reports at a frequency: a fixed, reproducible floor. */
float core_null_rssi(uint32_t frequency);

#endif
