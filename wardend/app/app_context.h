// wardend's application context: the threads' shared state and the table of what the
// application calls above itself (app_features.h). One instance for the process (app_ctx).
//
// Lifecycle: the program fills it single-threaded before the zvp server starts (the features,
// the start minute, then its context set-up: the store's directory, the simulation flag); from
// then on any thread may read it. The members written later say which thread writes them. The
// program owns the start and the stop of the context; the modules here report what needs the
// process through the table (link lost, stop).
//
// Extending it: a module that needs process-wide state adds a member here, with a comment that
// says which thread writes it.
#pragma once

#include <atomic>
#include <cstdint>

#include "app_features.h"

struct vos_thread_t;
struct zvp_server;

// Exit status of an orderly stop; the service manager starts wardend again.
constexpr int APP_EXIT_STOPPED = 254;
// Codes recorded in "internal.appstate" when the context is closed.
constexpr uint32_t APP_STOP_SIGNAL = 0;       // termination signal or the peer's stop request
constexpr uint32_t APP_STOP_REBOOT = 2;       // the reboot path (link watchdog, installed update)
constexpr uint32_t APP_STOP_SEND_ERRORS = 3;  // the zvp channel failed too often
// Scheduler messages.
constexpr uint8_t APP_SCHEDULER_STOP = 0;
constexpr uint8_t APP_SCHEDULER_LINK_CONFIRMED = 1;
constexpr uint32_t APP_SCHEDULER_MSG_SIZE = 8;
constexpr unsigned APP_SCHEDULER_PRIORITY = 6;
constexpr uint32_t APP_SCHEDULER_STACK = 262144;

struct app_context {
  const char* store_dir = nullptr;     // the variable store's directory ("/user/wardend")
  int simulation = 0;                  // the store holds "simulation": answers come from it
  std::atomic<int32_t> link_znet{0};   // network identifier of the last completed handshake
  std::atomic<vos_thread_t*> scheduler{nullptr};  // started at the first handshake, never twice
  zvp_server* zvp = nullptr;           // the zvp channel (set by app_zvp_nixsocket_start)
  int start_minute = 0;                // UTC minute of the day at start-up: the scheduler's first
                                       // previous minute, for its hour changes
  app_features features;               // filled by the program before any thread starts
};

extern app_context app_ctx;

// Once per completed management handshake (zvp receive thread): records znet, counts the link
// and saves the store, tells the program (link_up), and starts the scheduler task the first
// time.
void app_itf_link_up(int32_t znet);
// Queues code on the scheduler task: 0, or -1 when there is none or it cannot take it.
int app_scheduler_send_msg(uint8_t code);
