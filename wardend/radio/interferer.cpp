/*
 * Keeps the running totals of one interferer and derives its figures from them. Power is summed in
 * watts, because decibel values are logarithms and their mean is not the mean power; the average
 * in dBm is recomputed from the totals at each update. Time present adds up in ms and becomes a
 * percentage only on request.
 */
#include "interferer.h"

#include <cmath>
#include <cstring>

#include "app_log.h"

#define INTERFERER_REQUIRE(cond)                      \
  do {                                                \
    if (!(cond)) {                                    \
      APP_ERROR("Requirement not met (%s)\n", #cond); \
      return -1;                                      \
    }                                                 \
  } while (0)

// dBm is relative to 1 mW, hence the 30 dB offset to watts: 0 dBm gives 0.001 W and -100 dBm gives
// 1e-13 W.
double interferer_dbm_to_watts(double dbm) { return std::pow(10.0, (dbm - 30.0) / 10.0); }

// The argument must be above 0 for a finite result, as the logarithm of 0 is minus infinity.
double interferer_watts_to_dbm(double watts) { return 30.0 + 10.0 * std::log10(watts); }

int interferer_reset_interferer(interferer_t* pI) {
  INTERFERER_REQUIRE(pI!=NULL);
  memset(pI, 0, sizeof *pI);
  pI->avg_rssi = INTERFERER_NO_POWER;
  pI->max_rssi = INTERFERER_NO_POWER;
  return 0;
}

int interferer_reset_stats(interferer_t* pI) {
  INTERFERER_REQUIRE(pI!=NULL);
  pI->duty_cycle = 0;
  pI->nb_samples = 0;
  pI->power_sum = 0;
  pI->duration = 0;
  pI->avg_rssi = INTERFERER_NO_POWER;
  pI->max_rssi = INTERFERER_NO_POWER;
  return 0;
}

int interferer_init(interferer_t* pI, uint16_t id, uint16_t reserved, uint32_t freq_min, uint32_t freq_max,
                    uint32_t duration_ms, uint32_t samples, double power_w, double max_dbm) {
  // Clearing comes first because the updates below add to the old figures. It also rejects a null
  // record, so the later results need no check.
  if (interferer_reset_stats(pI) != 0) return -1;
  pI->id = id;
  pI->reserved = reserved;
  pI->freq_min = freq_min;
  pI->freq_max = freq_max;
  interferer_increment_dutycycle(pI, duration_ms);
  interferer_update_avg_rssi(pI, samples, power_w);
  interferer_update_max_rssi(pI, max_dbm);
  return 0;
}

int interferer_increment_dutycycle(interferer_t* pI, uint32_t ms) {
  INTERFERER_REQUIRE(pI!=NULL);
  pI->duration += ms;
  return 0;
}

int interferer_update_avg_rssi(interferer_t* pI, uint32_t samples, double power_w) {
  INTERFERER_REQUIRE(pI!=NULL);
  pI->nb_samples += samples;
  pI->power_sum += power_w;
  // Samples of -90 and -100 dBm average 5.5e-13 W, which is about -92.6 dBm and not -95. Without
  // samples the average stays at INTERFERER_NO_POWER and the division by 0 is avoided.
  if (pI->nb_samples > 0) pI->avg_rssi = interferer_watts_to_dbm(pI->power_sum / pI->nb_samples);
  return 0;
}

int interferer_update_max_rssi(interferer_t* pI, double dbm) {
  INTERFERER_REQUIRE(pI!=NULL);
  if (dbm > pI->max_rssi) pI->max_rssi = dbm;
  return 0;
}

// Rounds to the nearest percent: 500 ms out of 3000 ms is 16.67, stored as 17.
int interferer_compute_dutycycle(interferer_t* pI, uint32_t total_ms) {
  INTERFERER_REQUIRE(pI!=NULL);
  // Nothing analysed yet, or only sweeps of no duration: no share of the period to speak of.
  pI->duty_cycle = total_ms == 0 ? 0 : static_cast<uint32_t>(std::lround(100.0 * pI->duration / total_ms));
  return 0;
}
