/*
 * Each analysis works in two passes: it folds one sweep into the per-bin arrays, then joins
 * neighbouring bins that are not idle into runs and charges each run to the interferer record with
 * the same edges, or to a new one. The arrays come from detector_init, which must have succeeded
 * before an analysis. Thresholds may change between sweeps and apply from the next one. Duty
 * cycles are left alone during analysis and worked out when detector_getInterferer is called.
 */
#include "detector.h"

#include <cstdlib>
#include <cstring>

#include "app_log.h"

// Leaves the calling function with code, after logging the text of the condition. The do/while (0)
// makes it one statement, so it can stand with its semicolon in an unbraced if.
#define DETECTOR_REQUIRE(cond, code)                  \
  do {                                                \
    if (!(cond)) {                                    \
      APP_ERROR("Requirement not met (%s)\n", #cond); \
      return code;                                    \
    }                                                 \
  } while (0)

int detector_init(detector_t* pD, uint32_t band_min, uint32_t band_max, uint32_t bin_nb, uint32_t bin_width) {
  DETECTOR_REQUIRE(pD!=NULL, -1);
  // The per-bin loops run up to bin_nb while the arrays hold MAX_BIN_NB entries, so this limit
  // keeps the indexes inside them. The checks come before the first write: on -1 or -2 the record
  // is unchanged.
  DETECTOR_REQUIRE(bin_nb<=MAX_BIN_NB, -2);
  DETECTOR_REQUIRE(band_min<band_max, -2);
  pD->band_min = band_min;
  pD->band_max = band_max;
  pD->bin_nb = bin_nb;
  pD->bin_width = bin_width;
  pD->power_threshold = DETECTOR_DEFAULT_POWER_THRESHOLD;
  pD->duration_threshold = DETECTOR_DEFAULT_DURATION_THRESHOLD;
  pD->nb_interferers = 0;
  pD->total_time = 0;
  pD->restart = 0;
  // Full size whatever bin_nb is, so that a band of 0 bins still has valid arrays.
  pD->time_above = static_cast<uint32_t*>(calloc(MAX_BIN_NB, sizeof(uint32_t)));
  pD->power_sum = static_cast<double*>(calloc(MAX_BIN_NB, sizeof(double)));
  pD->max_rssi = static_cast<double*>(calloc(MAX_BIN_NB, sizeof(double)));
  pD->state = static_cast<uint32_t*>(calloc(MAX_BIN_NB, sizeof(uint32_t)));
  pD->interferers = static_cast<interferer_t*>(calloc(DETECTOR_MAX_INTERFERERS, sizeof(interferer_t)));
  // All five pointers are assigned before this test, so detector_free sees either a valid block or
  // null in each, and free ignores null.
  if (!pD->time_above || !pD->power_sum || !pD->max_rssi || !pD->state || !pD->interferers) {
    APP_ERROR("Cannot allocate the detector's arrays for %u bins\n", bin_nb);
    detector_free(pD);
    return -11;
  }
  // The zero left by calloc would mean 0 dBm, the highest level a sweep byte can express, and no
  // later sample could replace it as the maximum.
  for (uint32_t i = 0; i < MAX_BIN_NB; ++i) pD->max_rssi[i] = INTERFERER_NO_POWER;
  for (uint32_t i = 0; i < DETECTOR_MAX_INTERFERERS; ++i) interferer_reset_interferer(&pD->interferers[i]);
  return 0;
}

int detector_set_power_threshold(detector_t* pD, int16_t dbm) {
  DETECTOR_REQUIRE(pD!=NULL, -1);
  pD->power_threshold = dbm;
  return 0;
}

int detector_set_duration_threshold(detector_t* pD, uint32_t ms) {
  DETECTOR_REQUIRE(pD!=NULL, -1);
  pD->duration_threshold = ms;
  return 0;
}

int detector_get_power_threshold(detector_t* pD, int16_t* pPower_dbm_thr) {
  DETECTOR_REQUIRE(pD!=NULL, -1);
  DETECTOR_REQUIRE(pPower_dbm_thr!=NULL, -1);
  *pPower_dbm_thr = pD->power_threshold;
  return 0;
}

int detector_get_duration_threshold(detector_t* pD, uint32_t* pDuration_thr_ms) {
  DETECTOR_REQUIRE(pD!=NULL, -1);
  DETECTOR_REQUIRE(pDuration_thr_ms!=NULL, -1);
  *pDuration_thr_ms = pD->duration_threshold;
  return 0;
}

// Updates one bin with this sweep's RSSI.
static void detector_update_bin(detector_t* pD, uint32_t i, double r, uint32_t sweep_ms) {
  // A sample equal to the threshold counts as above: at -100 dBm, a byte of 100 keeps the bin
  // going and 101 clears it. One low sweep drops the whole history, so the duration threshold
  // means consecutive sweeps.
  if (r < pD->power_threshold) {
    pD->time_above[i] = 0;
    pD->max_rssi[i] = INTERFERER_NO_POWER;
    pD->power_sum[i] = 0;
    pD->state[i] = DETECTOR_BIN_IDLE;
    return;
  }
  pD->time_above[i] += sweep_ms;
  if (r > pD->max_rssi[i]) pD->max_rssi[i] = r;
  // The sweep's time is already added here. With a 2000 ms threshold and 500 ms sweeps, the first
  // three sweeps leave the bin idle at 500, 1000 and 1500 ms, the fourth makes it new and the
  // fifth held.
  if (pD->time_above[i] < pD->duration_threshold) {
    pD->state[i] = DETECTOR_BIN_IDLE;
    pD->power_sum[i] += interferer_dbm_to_watts(r);
  } else if (pD->state[i] == DETECTOR_BIN_IDLE) {
    // The sum now holds every sample since the bin went above the threshold.
    pD->state[i] = DETECTOR_BIN_NEW;
    pD->power_sum[i] += interferer_dbm_to_watts(r);
  } else {
    // Assigned, not added: the earlier samples were offered to an interferer when the bin was new,
    // and adding them again would count their power twice.
    pD->state[i] = DETECTOR_BIN_HELD;
    pD->power_sum[i] = interferer_dbm_to_watts(r);
  }
}

// Adds one run of detected bins [a, b] to the interferers; the first error of an interferer
// operation, else 0.
static int detector_add_run(detector_t* pD, uint32_t a, uint32_t b, uint32_t sweep_ms) {
  // The upper edge uses b + 1 because it is the end of the last bin. With a band starting at
  // 863000000 Hz and bins of 200000 Hz, bins 3 to 5 span 863600000 to 864200000 Hz.
  const uint32_t freq_min = pD->band_min + a * pD->bin_width;
  const uint32_t freq_max = pD->band_min + (b + 1) * pD->bin_width;
  double power = 0;
  double max = INTERFERER_NO_POWER;
  uint16_t samples = 0;
  for (uint32_t i = a; i <= b; ++i) {
    power += pD->power_sum[i];
    if (pD->max_rssi[i] > max) max = pD->max_rssi[i];
    // The sample count has to match what power_sum holds, or the average is wrong. A new bin that
    // reached 2000 ms in 500 ms sweeps brings 4 samples, a held bin brings 1.
    if (pD->state[i] == DETECTOR_BIN_NEW)
      samples = static_cast<uint16_t>(samples + (sweep_ms ? pD->time_above[i] / sweep_ms : 1));
    else
      samples = static_cast<uint16_t>(samples + 1);
  }
  for (uint16_t k = 0; k < pD->nb_interferers; ++k) {
    interferer_t* it = &pD->interferers[k];
    // Both edges must match exactly, so a signal that widens by one bin is recorded as another
    // interferer.
    if (it->freq_min != freq_min || it->freq_max != freq_max) continue;
    int rc = interferer_increment_dutycycle(it, sweep_ms);
    if (rc == 0) rc = interferer_update_max_rssi(it, max);
    if (rc == 0) rc = interferer_update_avg_rssi(it, samples, power);
    return rc;
  }
  if (pD->nb_interferers >= DETECTOR_MAX_INTERFERERS) return 0;   // the period is full: ignored
  const uint16_t id = pD->nb_interferers++;
  // The record starts with the duration threshold as its time present, not with this sweep's,
  // because a newly detected bin has already been above for at least that long.
  return interferer_init(&pD->interferers[id], id, 0, freq_min, freq_max, pD->duration_threshold, samples, power,
                         max);
}

int detector_run_analysis(detector_t* pD, const uint8_t* array_rssi, uint32_t sweep_ms) {
  DETECTOR_REQUIRE(pD!=NULL, -1);
  DETECTOR_REQUIRE(array_rssi!=NULL, -1);
  if (pD->restart == 1) {
    int rc = 0;
    for (uint32_t k = 0; k < DETECTOR_MAX_INTERFERERS && rc == 0; ++k) rc = interferer_reset_stats(&pD->interferers[k]);
    memset(pD->state, 0, MAX_BIN_NB * sizeof(uint32_t));
    pD->nb_interferers = 0;
    // The sweep being analysed belongs to the new period, so the total starts from its duration
    // and not from 0.
    pD->total_time = sweep_ms;
    // If a reset failed, restart stays 1 and the next analysis tries the reset again.
    if (rc == 0) pD->restart = 0;
  } else {
    pD->total_time += sweep_ms;
  }
  // All bins are updated before any grouping, since the grouping looks ahead at the next bin's
  // state and would otherwise read the previous sweep's.
  for (uint32_t i = 0; i < pD->bin_nb; ++i) detector_update_bin(pD, i, -static_cast<double>(array_rssi[i]), sweep_ms);

  int rc = 0;
  for (uint32_t i = 0; i < pD->bin_nb && rc == 0;) {
    if (pD->state[i] == DETECTOR_BIN_IDLE) {
      ++i;
      continue;
    }
    // Extends the run to its last detected bin. Detected bins 3, 4, 5 and 8 give the runs [3, 5]
    // and [8, 8].
    uint32_t b = i;
    while (b + 1 < pD->bin_nb && pD->state[b + 1] != DETECTOR_BIN_IDLE) ++b;
    rc = detector_add_run(pD, i, b, sweep_ms);
    i = b + 1;
  }
  return rc;
}

// The records are not copied: the next analysis changes them in place and detector_free releases
// them, so the caller has to finish reading before either runs.
int detector_getInterferer(detector_t* pD, interferer_t** pI, uint16_t* pN) {
  DETECTOR_REQUIRE(pD!=NULL, -1);
  DETECTOR_REQUIRE(pI!=NULL, -1);
  DETECTOR_REQUIRE(pN!=NULL, -1);
  for (uint16_t k = 0; k < pD->nb_interferers; ++k)
    if (interferer_compute_dutycycle(&pD->interferers[k], pD->total_time) != 0) break;
  *pI = pD->interferers;
  *pN = pD->nb_interferers;
  return 0;
}

int detector_free(detector_t* pD) {
  DETECTOR_REQUIRE(pD!=NULL, -1);
  free(pD->time_above);
  free(pD->power_sum);
  free(pD->max_rssi);
  free(pD->state);
  free(pD->interferers);
  // Null pointers make a second call harmless and keep the released blocks from being reached
  // through the record.
  pD->time_above = nullptr;
  pD->power_sum = nullptr;
  pD->max_rssi = nullptr;
  pD->state = nullptr;
  pD->interferers = nullptr;
  return 0;
}
