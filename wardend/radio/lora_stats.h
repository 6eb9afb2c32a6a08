// The radio counters of the hourly statistics: a short-lived thread reads radiod's statistics
// and derives the hour's differences (modulo 2^32) and the valid and invalid shares.
// The values are read under their own mutex from any thread.
#pragma once

#include <cstdint>

// Starts the counters thread, cancelling one that still runs (radiod may never answer).
void lora_stats_compute_values();
uint32_t lora_stats_nb_uplink();
uint32_t lora_stats_nb_downlink();
uint32_t lora_stats_size_uplink();
uint32_t lora_stats_size_downlink();
uint8_t lora_stats_ackr();
uint8_t lora_stats_rxper();
// Whether a counters thread is running (it finishes once radiod answered).
int lora_stats_running();
