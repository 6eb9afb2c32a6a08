// The program's side of wardend's context: the table of its features that it hands to the
// context (app_features.h), the defaults' hooks (app_config.h), the context's set-up, the D-Bus
// clients it holds, the close and the orderly stop.
//
// Threads: _init_context runs on the main thread before the zvp server starts; the close runs on
// the thread that stops or reboots; app_stop on the signal thread (termination signal) or the zvp
// receive thread (stop request, repeated send failures), and ends the process from there (other
// threads are not joined); the GSM readings run on the scheduler task.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app_config.h"
#include "app_features.h"

struct app_tconf;

// Everything the application calls above itself: the features of wardend_ops, wardend_radio and
// wardend_bus in the table's terms, and the process's own hooks below.
app_features wardend_features();
// The defaults' hooks: the SNMP side through the zvp channel, the settings-service client's
// readers.
app_config_hooks wardend_config_hooks();
// Builds the context: apply tasks not running, the D-Bus clients, the store loaded with its
// defaults, the simulation flag, the alarm flags from the store, the network monitor, the modems
// and the device information from the board description, the statistics slots, and what the
// scheduler starts and the radio side reports to.
void _init_context(const char* store_dir);
// The D-Bus clients of the context: the common main loop, ConnMan, oFono and the settings
// service, in that order; a failure is logged and the others go on. Returns the settings-service
// client (null when it failed). app_dbus_release lets them go in the order ConnMan, oFono,
// settings service, main loop (at the stop, when the zvp channel is down).
app_tconf* app_dbus_start();
void app_dbus_release();
// Ends the clients' calls under way and fails the later ones at once: a stop during the start-up
// does not wait for services that do not answer. Any thread.
void app_dbus_cancel();
// The network registration's Strength (percent) of the oFono client started with the context;
// -1 without a client, a registration or a number in range.
int app_scheduler_gsm_strength();
// Its CellId into out (room bytes with the NUL): 0, or -1 (out emptied).
int app_scheduler_gsm_cell(char* out, size_t room);
// Records code, saves and releases the context.
void app_close_context(uint32_t code);
// The orderly stop; does not return (exit status APP_EXIT_STOPPED).
[[noreturn]] void app_stop(uint32_t code);
// The end of the orderly stop: the statistics slots freed once the scheduler has stopped (it is
// waited for a moment), the D-Bus clients released.
void app_stop_release();
