// The watch on the packet forwarder skyrelay: the age of its PID file (time since its last
// start) and the number of starts seen, sampled every 30 s by a thread of its own.
#pragma once

#include <cstdint>

constexpr const char* PACKETFORWARDER_PID_FILE = "/var/run/lora/skyrelay.pid";
constexpr unsigned PACKETFORWARDER_POLL_S = 30;

// Starts the watch thread ("_pf_stats_survey"); 1, or -1 when it cannot be started.
int packetforwarder_stats_add_restart();
// One look at the PID file (what the thread does every 30 s).
void packetforwarder_stats_sample();
uint32_t packetforwarder_stats_uptime();
// The starts counted since the last call; the count is then 0.
uint32_t packetforwarder_stats_take_restarts();
