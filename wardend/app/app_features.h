// What wardend's application calls above itself: the features behind the dispatcher (update,
// file exchange, remote command, spectrum records, device information, statistics,
// configuration files, the unique identifier), the status LED and the WAN fallback of the SET
// handling, the GPS survey, the apply tasks and the scheduler task; and the process's own
// hooks, for the application and the libraries above it (link lost, stop, context close, the
// GSM readings of the program's oFono client). The features live in the libraries above
// wardend_app, the process in the program: the program fills one table (app_ctx.features)
// before any thread starts, and nothing changes it afterwards.
//
// Every hook reports in one vocabulary, app_result. A failure is logged once, by the feature
// where it is decided; the caller acts on the code and logs only what its own interface says it
// logs. The features' own interfaces keep the results they document: the program's table
// translates them.
//
// A slot the program does not fill (a test's table fills only what it exercises) keeps a
// stand-in that logs the feature as missing and fails; without a scheduler task none is started.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app_log.h"

struct vos_thread_t;

enum app_result : int {
  APP_RESULT_OK = 0,        // done; a check accepted the value; the group is free
  APP_RESULT_REFUSED = 1,   // a check refused the value, the group is busy, nothing is there
  APP_RESULT_FAILED = 2,    // it could not be done (the feature logged why)
};

// The status LED's patterns.
enum app_led : int {
  APP_LED_OFF = 0,
  APP_LED_STARTING = 1,
  APP_LED_LINKED = 2,
  APP_LED_STOPPED = 3,
};

template <typename... Args>
app_result app_feature_missing(Args...) {
  APP_ERROR("a feature this program lacks was asked for\n");
  return APP_RESULT_FAILED;
}
template <typename... Args>
void app_feature_missing_event(Args...) {
  APP_ERROR("a feature this program lacks was told of an event\n");
}

struct app_features {
  // ---- the dispatcher's checks: APP_RESULT_OK accepts the value (it is stored), REFUSED keeps
  // the old one.
  // Update: the command value (1 start, 2 abort); the transaction identifier.
  app_result (*update_command)(int command) = app_feature_missing;
  app_result (*update_transid_check)(const char* transid) = app_feature_missing;
  // File exchange and remote command: the command value, whether the group is free for new
  // parameters, the transaction identifier.
  app_result (*filexchange_command)(int command) = app_feature_missing;
  app_result (*filexchange_available)() = app_feature_missing;
  app_result (*filexchange_transid_check)(const char* transid) = app_feature_missing;
  app_result (*command_command)(int command) = app_feature_missing;
  app_result (*command_available)() = app_feature_missing;
  app_result (*command_transid_check)(const char* transid) = app_feature_missing;
  // Spectrum records: the modem at a row's location (REFUSED: none there), then the row's checks
  // by modem index; the command by location (an unknown one is refused with its own answer).
  app_result (*find_modem)(int8_t location, int* modem) = app_feature_missing;
  app_result (*spectrum_available)(int modem) = app_feature_missing;
  app_result (*spectrum_modemid_check)(int modem, const char* text) = app_feature_missing;
  app_result (*spectrum_transid_check)(int modem, const char* text) = app_feature_missing;
  app_result (*spectrum_command)(int location, int command) = app_feature_missing;

  // ---- answers sent by the feature itself: OK when it went out.
  app_result (*spectrum_number)() = app_feature_missing;
  // Device information: keyword of feature for row.
  app_result (*info_answer)(const char* feature, const char* keyword, int row) = app_feature_missing;
  // Statistics: slot (1..24) exported and announced; the list of slots.
  app_result (*get_stats)(int slot) = app_feature_missing;
  app_result (*send_stats_list)() = app_feature_missing;
  // Configuration files carried in the envelope's file: send the current one, install a new one.
  app_result (*get_radio_config)() = app_feature_missing;
  app_result (*apply_radio_config)(const char* file) = app_feature_missing;
  app_result (*get_vpn_config)() = app_feature_missing;
  app_result (*apply_vpn_config)(const char* file) = app_feature_missing;

  // ---- services.
  // A fresh identifier of length characters (even) into out (length + 1 bytes).
  app_result (*make_unique_id)(char* out, size_t length) = app_feature_missing;
  app_result (*set_led)(app_led pattern) = app_feature_missing;
  // Keeps the current WAN configuration as the rollback fallback.
  app_result (*wan_configuration_backup)() = app_feature_missing;
  // The GSM signal in percent, and the serving cell's identifier as text (room bytes with the
  // NUL; empty when there is none): REFUSED without a modem or a reading.
  app_result (*gsm_strength)(int* percent) = app_feature_missing;
  app_result (*gsm_cell)(char* out, size_t room) = app_feature_missing;

  // ---- events.
  // One position sample from the extension's GPS report.
  void (*gps_survey)(int fix, int32_t latitude, int32_t longitude, int16_t altitude, uint8_t satellites) =
      app_feature_missing_event;
  // Called once the management link is up: the light sensor's set-up for the door survey.
  void (*link_up)() = app_feature_missing_event;
  // The apply tasks (app_apply.h), run on their own thread; after_set 1 waits for the settings
  // sent together with the one that started it.
  void (*apply_connman)(int after_set) = app_feature_missing_event;
  void (*apply_gsm)(int after_set) = app_feature_missing_event;
  void (*apply_time)(int after_set) = app_feature_missing_event;
  void (*apply_vpn_restart)(int after_set) = app_feature_missing_event;

  // ---- the process.
  // The zvp channel failed under a send: the client is dropped, the server listens again.
  void (*link_lost)() = app_feature_missing_event;
  // The orderly stop with the code to record (APP_STOP_*); the program's does not return.
  void (*stop)(uint32_t code) = app_feature_missing_event;
  // Records code, saves and releases the context (the reboot path's, before the reboot).
  void (*close_context)(uint32_t code) = app_feature_missing_event;

  // The scheduler task's entry (a vos thread), started by the first completed handshake.
  uint32_t (*scheduler_task)(vos_thread_t* self, void* argument) = nullptr;
};
