// wardend's application context: what start-up builds, the threads' shared state, and the
// orderly stop. One instance for the process (app_ctx).
//
// Lifecycle: main builds it with _init_context (single-threaded, before the zvp server starts);
// from then on any thread may read it. app_stop runs on the signal thread (termination signal)
// or on the zvp receive thread (stop request, repeated send failures) and ends the process
// there; other threads are not joined.
//
// Extending it: a module that needs process-wide state adds a member here, with a comment that
// says which thread writes it, and builds it in _init_context / releases it in app_stop in
// reverse order of creation.
#pragma once

#include <atomic>
#include <cstdint>

struct vos_thread_t;
struct zvp_server;

// Exit status of an orderly stop; the service manager starts wardend again.
constexpr int APP_EXIT_STOPPED = 254;
// Codes recorded in "internal.appstate" at a stop.
constexpr uint32_t APP_STOP_SIGNAL = 0;       // termination signal or the peer's stop request
constexpr uint32_t APP_STOP_SEND_ERRORS = 3;  // the zvp channel failed too often
// Scheduler messages.
constexpr uint8_t APP_SCHEDULER_STOP = 0;
constexpr uint8_t APP_SCHEDULER_LINK_CONFIRMED = 1;
constexpr uint32_t APP_SCHEDULER_MSG_SIZE = 8;

struct app_context {
  const char* store_dir;               // the variable store's directory ("/user/wardend")
  int simulation;                      // the store holds "simulation": answers come from it
  std::atomic<int32_t> link_znet;      // network identifier of the last completed handshake
  std::atomic<vos_thread_t*> scheduler;  // started at the first handshake, never twice
  zvp_server* zvp;                     // the zvp channel (set by app_zvp_nixsocket_start)
  std::atomic<int> stopping;           // app_stop runs once
  int start_minute;                    // UTC minute of the day at start-up: the scheduler's first
                                       // previous minute, for its hour changes
};

extern app_context app_ctx;

// Builds the context: apply tasks not running, store loaded with its defaults, simulation flag,
// the alarm flags from the store, the network monitor started.
void _init_context(const char* store_dir);
// Once per completed management handshake (zvp receive thread).
void app_itf_link_up(int32_t znet);
// Queues code on the scheduler task: 0, or -1 when there is none or it cannot take it.
int app_scheduler_send_msg(uint8_t code);
// The D-Bus clients of the context: the common main loop, ConnMan, oFono and the settings
// service, in that order; a failure is logged and the others go on. Returns the settings-service
// client (null when it failed). app_dbus_release lets them go in the order ConnMan, oFono,
// settings service, main loop (at the stop, when the zvp channel is down).
struct app_tconf;
app_tconf* app_dbus_start();
void app_dbus_release();
// The end of the orderly stop: the statistics slots freed once the scheduler has stopped (it is
// waited for a moment), the D-Bus clients released.
void app_stop_release();
// Records code, saves and releases the context.
void app_close_context(uint32_t code);
// The orderly stop; does not return (exit status APP_EXIT_STOPPED).
[[noreturn]] void app_stop(uint32_t code);
