// The scheduler task of wardend: after every APP_SCHEDULER_PERIOD seconds without a message it
// runs the supervision duties in a fixed order (measures and alarms, the link watchdog, door,
// temperature, GPS, GSM signal, the hourly statistics slot). It owns the connect timer, whose
// remaining time is the age of the last acknowledged management INFORM.
//
// The context starts the task (_start_action, which the program puts in its table,
// app_features.h) once per process, after the first completed zvp handshake, and posts its
// messages (app_scheduler_send_msg, app_context.h: 0 stop, 1 link confirmed, which re-arms the
// connect timer); a message restarts the quiet period, so the duties run only after
// APP_SCHEDULER_PERIOD seconds without one. The GSM readings come through the same table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct vos_thread_t;

constexpr uint32_t APP_SCHEDULER_PERIOD = 10;   // seconds
constexpr uint32_t APP_SCHEDULER_STARTUP_UPTIME = 60;   // seconds: a start this soon after boot is a reboot

// The task: start-up (start classification, power monitor, GPS reader, firmware check, update
// resume, connect timer), then the loop until message 0.
uint32_t _start_action(vos_thread_t* self, void* argument);
// Background work that the program hands in (the radio side's packet-forwarder watch and modem
// tasks), started by the task's start-up in the order added, after the power monitor and the GPS
// reader and before the firmware check. Added by the program's context set-up, before the task
// starts; at most APP_SCHEDULER_STARTS.
constexpr int APP_SCHEDULER_STARTS = 8;
typedef void (*app_scheduler_start_fn)();
// 1, or 0 when the table is full (logged).
int app_scheduler_add_start(app_scheduler_start_fn start);
// 1 once the task has run its start-up (firmware check, update resume, connect timer).
int app_scheduler_started();
// The ticks run so far (the monitors' push counter).
uint32_t app_scheduler_ticks();

// A position sample from the extension's GPS report (zvp receive thread), with the tick counter.
void app_gps_survey(int fix, int32_t latitude, int32_t longitude, int16_t altitude, uint8_t satellites);
