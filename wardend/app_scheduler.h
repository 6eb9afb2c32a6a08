// The scheduler task of wardend: after every APP_SCHEDULER_PERIOD seconds without a message it
// runs the supervision duties in a fixed order (measures and alarms, the link watchdog, door,
// temperature, GPS, GSM signal, the hourly statistics slot). It owns the connect timer, whose
// remaining time is the age of the last acknowledged management INFORM.
//
// Started once per process, after the first completed zvp handshake; a message restarts the
// quiet period, so the duties run only after APP_SCHEDULER_PERIOD seconds without one.
#pragma once

#include <cstdint>
#include <ctime>

constexpr uint32_t APP_SCHEDULER_PERIOD = 10;   // seconds
constexpr uint32_t APP_SCHEDULER_STACK = 262144;
constexpr uint32_t APP_SCHEDULER_STARTUP_UPTIME = 60;   // seconds: a start this soon after boot is a reboot

enum app_scheduler_msg_t : uint8_t {
  APP_SCHEDULER_STOP = 0,
  APP_SCHEDULER_LINK_ACK = 1,   // an INFORM was acknowledged: the connect timer starts again
};

// Starts the task unless it runs (a later call, e.g. after a reconnection, does nothing).
// znetid: the zvp network identifier of the handshake, for the start log line;
// previous_appstate: internal.appstate as the last run left it (app_config_previous_appstate),
// which tells how the program came up. 0, or -1 when the task cannot start.
int app_scheduler_start(uint32_t znetid, uint32_t previous_appstate);
// Posts code to the task; nothing when it does not exist. 1 when posted.
int app_scheduler_send_msg(uint8_t code);
// 1 once the task has run its start-up (firmware check, update resume, connect timer).
int app_scheduler_started();
// The ticks run so far (the monitors' push counter).
uint32_t app_scheduler_ticks();

// Provided by the modules above: the GSM signal strength in percent (-1 without a modem or
// reading), and the opening of a new hourly statistics slot.
int app_scheduler_gsm_strength();
void app_swap_stats(time_t now);
