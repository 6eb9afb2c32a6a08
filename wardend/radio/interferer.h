// One radio interferer found by the detector of a slot modem: a frequency range with its average
// and maximum power and the time it was present in the current statistics period.
//
// Every operation returns 0, or -1 for a null record after logging the failed condition.
#pragma once

#include <cstdint>

// Power of an interferer or a bin that has not been measured.
constexpr double INTERFERER_NO_POWER = -255.0;

struct interferer_t {
  uint16_t id;           // its index at creation
  uint16_t reserved;     // always 0
  uint32_t freq_min;     // Hz: start of its first bin
  uint32_t freq_max;     // Hz: end of its last bin
  double avg_rssi;       // dBm
  double max_rssi;       // dBm
  uint32_t duty_cycle;   // percent of the period, computed when read
  double power_sum;      // W: summed linear power of its samples
  uint32_t nb_samples;
  uint32_t duration;     // ms present in the period
};

double interferer_dbm_to_watts(double dbm);
double interferer_watts_to_dbm(double watts);

int interferer_reset_interferer(interferer_t* pI);
// Clears the period's figures; id and range stay.
int interferer_reset_stats(interferer_t* pI);
int interferer_init(interferer_t* pI, uint16_t id, uint16_t reserved, uint32_t freq_min, uint32_t freq_max,
                    uint32_t duration_ms, uint32_t samples, double power_w, double max_dbm);
int interferer_increment_dutycycle(interferer_t* pI, uint32_t ms);
int interferer_update_avg_rssi(interferer_t* pI, uint32_t samples, double power_w);
int interferer_update_max_rssi(interferer_t* pI, double dbm);
// A total of 0 ms (nothing analysed yet) gives a duty cycle of 0.
int interferer_compute_dutycycle(interferer_t* pI, uint32_t total_ms);
