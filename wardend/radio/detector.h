// Interferer detector of a slot modem: marks the frequency bins whose RSSI stays at or above a
// power threshold for at least a duration threshold, groups adjacent marked bins into interferers
// and keeps their power and presence over a statistics period.
//
// Contract: one detector per modem task; the task analyses every sweep and the hourly reader
// reads the interferers, both under the modem table's mutex; the reader then sets restart, and
// the next analysis starts a new period. No lock of its own.
// Results: 0 success; -1 a required pointer is null; detector_init also -2 (bad bin count or
// band) and -11 (allocation). Each failure is logged once where it is found.
#pragma once

#include <cstdint>

#include "interferer.h"

constexpr uint32_t MAX_BIN_NB = 500;
constexpr uint16_t DETECTOR_MAX_INTERFERERS = 500;
constexpr int16_t DETECTOR_DEFAULT_POWER_THRESHOLD = -100;     // dBm
constexpr uint32_t DETECTOR_DEFAULT_DURATION_THRESHOLD = 2000;  // ms

// Per-bin state.
constexpr uint32_t DETECTOR_BIN_IDLE = 0;
constexpr uint32_t DETECTOR_BIN_NEW = 1;    // detected at this sweep for the first time
constexpr uint32_t DETECTOR_BIN_HELD = 2;   // still detected

struct detector_t {
  uint32_t band_min, band_max;   // Hz
  uint32_t bin_nb;
  uint32_t bin_width;            // Hz
  int16_t power_threshold;       // dBm
  uint32_t duration_threshold;   // ms
  uint16_t nb_interferers;
  uint32_t total_time;           // ms of sweeps in the period
  uint32_t restart;              // 1: the next analysis starts a new period
  uint32_t* time_above;          // per bin, ms at or above the power threshold
  double* power_sum;             // per bin, W
  double* max_rssi;              // per bin, dBm
  uint32_t* state;               // per bin
  interferer_t* interferers;     // DETECTOR_MAX_INTERFERERS records
};

int detector_init(detector_t* pD, uint32_t band_min, uint32_t band_max, uint32_t bin_nb, uint32_t bin_width);
int detector_set_power_threshold(detector_t* pD, int16_t dbm);
int detector_set_duration_threshold(detector_t* pD, uint32_t ms);
int detector_get_power_threshold(detector_t* pD, int16_t* pPower_dbm_thr);
int detector_get_duration_threshold(detector_t* pD, uint32_t* pDuration_thr_ms);
// array_rssi: bin_nb bytes, each the negated RSSI of one bin (87 is -87 dBm); sweep_ms: the
// sweep's duration. A sweep of 0 ms counts one sample per newly detected bin.
int detector_run_analysis(detector_t* pD, const uint8_t* array_rssi, uint32_t sweep_ms);
// Computes every duty cycle and hands out the array (owned by the detector) and its count.
int detector_getInterferer(detector_t* pD, interferer_t** pI, uint16_t* pN);
// Frees the arrays; the record may be initialised again. Accepts a detector never initialised
// only when it was zeroed.
int detector_free(detector_t* pD);
