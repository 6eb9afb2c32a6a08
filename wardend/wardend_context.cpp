/*
 * Joins the agent's modules into one context and takes it down again. The feature table and the
 * hooks give lower layers a way to call upward, with small adapters turning each module's own
 * return convention into app_result. Start-up brings up the D-Bus clients, loads the configuration
 * with them, then prepares modems, device information and statistics. The stop runs the other way:
 * it messages the scheduler, saves the state, drops the management link, frees what is no longer
 * in use and ends the process. The D-Bus client pointers are shared between start and release, and
 * an atomic flag lets one caller through the stop.
 */
#include "wardend_context.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_apply.h"
#include "app_apply_tasks.h"
#include "app_conffile.h"
#include "app_context.h"
#include "app_hw.h"
#include "app_info.h"
#include "app_itf.h"
#include "app_log.h"
#include "app_modem.h"
#include "app_monitor.h"
#include "app_scheduler.h"
#include "app_snmp_param.h"
#include "app_snmp_send.h"
#include "app_snmp_spectrum.h"
#include "app_snmp_task.h"
#include "app_stats.h"
#include "app_sys.h"
#include "app_update.h"
#include "app_watchdog.h"
#include "dbus_netservices.h"
#include "dbus_tconf.h"
#include "packetforwarder_stats.h"
#include "vos_var.h"

// How long the stop waits for the scheduler to take its stop message.
constexpr int APP_STOP_SCHEDULER_WAIT_MS = 3000;

namespace {
// Null until app_dbus_start passes their addresses to the init calls; app_dbus_release passes the
// same addresses back.
app_tconf* dbus_tconf;
app_connman* dbus_connman;
app_ofono* dbus_ofono;
std::atomic<int> stopping{0};   // app_stop runs once

// The features answer in the terms of their own interfaces; the table speaks app_result.
app_result accepted(int check) { return check == 1 ? APP_RESULT_OK : APP_RESULT_REFUSED; }
// For requests that were attempted: a false result means the work failed, where accepted() reports
// that a check turned the request down.
app_result done(bool ok) { return ok ? APP_RESULT_OK : APP_RESULT_FAILED; }
}  // namespace

app_features wardend_features() {
  app_features f;
  f.update_command = [](int c) { return accepted(app_snmp_update_command(c)); };
  f.update_transid_check = [](const char* t) { return accepted(app_snmp_update_transid_check(t)); };
  f.filexchange_command = [](int c) { return accepted(app_snmp_filexchange_command(c)); };
  f.filexchange_available = [] { return accepted(app_snmp_filexchange_available()); };
  f.filexchange_transid_check = [](const char* t) { return accepted(app_snmp_filexchange_transid_check(t)); };
  f.command_command = [](int c) { return accepted(app_snmp_command_command(c)); };
  f.command_available = [] { return accepted(app_snmp_command_available()); };
  f.command_transid_check = [](const char* t) { return accepted(app_snmp_command_transid_check(t)); };
  // The modem index is written even when the answer is a refusal, so the caller must look at the
  // result before using it; index 0 is a valid modem.
  f.find_modem = [](int8_t location, int* modem) {
    *modem = app_modem_find_by_location(location);
    return *modem >= 0 ? APP_RESULT_OK : APP_RESULT_REFUSED;
  };
  f.spectrum_available = [](int m) { return accepted(app_snmp_spectrum_available(m)); };
  f.spectrum_modemid_check = [](int m, const char* t) { return accepted(app_snmp_spectrum_modemid_check(m, t)); };
  f.spectrum_transid_check = [](int m, const char* t) { return accepted(app_snmp_spectrum_transid_check(m, t)); };
  f.spectrum_command = [](int location, int c) { return accepted(app_snmp_spectrum_command(location, c)); };
  f.spectrum_number = [] { return done(app_snmp_spectrum_number() == 1); };
  f.info_answer = [](const char* feature, const char* k, int row) { return done(app_info_answer(feature, k, row) == 1); };
  f.get_stats = [](int slot) { return done(app_get_stats(slot) == 1); };
  f.send_stats_list = [] { return done(app_send_stats_list() == 1); };
  f.get_radio_config = [] { return done(app_get_radio_config() == 1); };
  f.apply_radio_config = [](const char* file) { return done(app_apply_radio_config(file) == 1); };
  f.get_vpn_config = [] { return done(app_get_vpn_config() == 1); };
  f.apply_vpn_config = [](const char* file) { return done(app_apply_vpn_config(file) == 1); };
  // Here and in set_led the called function reports success as 0, unlike the neighbours that
  // report it as 1; the comparison has to match each one.
  f.make_unique_id = [](char* out, size_t length) { return done(app_make_unique_id(out, length) == 0); };
  f.set_led = [](app_led pattern) { return done(set_led_state(pattern) == 0); };
  f.wan_configuration_backup = [] { return done(app_wan_configuration_backup() == 1); };
  // A strength of 0 percent is a valid reading and gives APP_RESULT_OK; only a negative value is
  // refused.
  f.gsm_strength = [](int* percent) {
    *percent = app_scheduler_gsm_strength();
    return *percent >= 0 ? APP_RESULT_OK : APP_RESULT_REFUSED;
  };
  f.gsm_cell = [](char* out, size_t room) {
    return app_scheduler_gsm_cell(out, room) == 0 ? APP_RESULT_OK : APP_RESULT_REFUSED;
  };
  f.gps_survey = app_gps_survey;
  f.link_up = light_sensor_init;
  // The task functions take a pointer to the flag. It points at the lambda's own parameter, so it
  // is valid only until the call returns.
  f.apply_connman = [](int after_set) { app_apply_connman_config_task(&after_set); };
  f.apply_gsm = [](int after_set) { app_apply_gsm_config_task(&after_set); };
  f.apply_time = [](int after_set) { app_apply_time_config_task(&after_set); };
  f.apply_vpn_restart = [](int after_set) { app_apply_vpn_restart_task(&after_set); };
  f.link_lost = [] { app_zvp_nixsocket_disconnect(0); };
  f.stop = app_stop;
  f.close_context = app_close_context;
  f.scheduler_task = _start_action;
  return f;
}

app_config_hooks wardend_config_hooks() {
  app_config_hooks hooks{};
  hooks.get_param = app_snmp_get_param;
  hooks.send_msg = app_snmp_send_msg;
  // Filled by position: the order must match the member order of the tconf structure.
  hooks.tconf = {wardendDbusTconfGetEthernetService, wardendDbusTconfGetFirstWifiService,
                 wardendDbusTconfGetGsmContexts, wardendDbusTconfGetBearerPriority, wardendDbusTconfGetNtpServers};
  return hooks;
}

app_tconf* app_dbus_start() {
  const int common = wardendDbusCommonInit();
  if (common != DBUS_TCONF_OK) APP_ERROR("wardendDbusCommonInit returns error %d!\n", common);
  if (wardendDbusConnmanInit(&dbus_connman) != 0) APP_ERROR("wardendDbusConnmanInit returns error !\n");
  if (wardendDbusOfonoInit(&dbus_ofono) != 0) APP_ERROR("wardendDbusOfonoInit returns error !\n");
  if (wardendDbusTconfInit(&dbus_tconf) != DBUS_TCONF_OK) APP_ERROR("wardendDbusTconfInit returns error !");
  return dbus_tconf;
}

// The signal thread calls this while holding the start-up mutex, so that started() cannot end the
// start-up between the stop request and the cancel. Nothing called from here may take that mutex.
void app_dbus_cancel() { wardendDbusCancelCalls(); }

// The common part goes last because the three clients were set up on top of it.
void app_dbus_release() {
  wardendDbusConnmanRelease(&dbus_connman);
  wardendDbusOfonoRelease(&dbus_ofono);
  wardendDbusTconfRelease(&dbus_tconf);
  wardendDbusCommonRelease();
}

void _init_context(const char* store_dir) {
  app_ctx.store_dir = store_dir;
  app_apply_init();
  // The settings service may be missing: the client then answers every call with a failure and
  // the stored values and defaults hold.
  app_tconf* tconf = app_dbus_start();
  // The hooks must be in place before the set-up below, which works out the defaults.
  app_config_set_hooks(wardend_config_hooks());
  _configuration_setup(store_dir, tconf);
  app_ctx.simulation = app_simulation_mode();
  app_monitor_init();
  app_network_monitor_start();
  // The board description is written outside this system at boot; without it there is no modem.
  {
    // Read once for both users; the object ends with this block, so neither may keep a reference
    // into it.
    const nlohmann::json board_info = app_modem_read_board_info(APP_MODEM_BOARD_INFO);
    app_modem_init(board_info);
    app_info_init(board_info);
  }
  app_init_stats_list(APP_STATS_FILE);
  // Started by the scheduler once the management link is up, and only once per process.
  static bool starts_added = false;
  // A second call in the same process would otherwise add both start functions again. The flag has
  // no lock and relies on the set-up running on one thread.
  if (!starts_added) {
    starts_added = true;
    app_scheduler_add_start([] { packetforwarder_stats_add_restart(); });
    app_scheduler_add_start(app_modem_start_tasks);
  }
  app_modem_set_record_done(app_snmp_spectrum_push);
  app_stats_set_sampler(app_stats_sample);
  if (app_ctx.simulation) {
    APP_INFO("##################################################################\n");
    APP_INFO("################### SIMULATION MODE USED #########################\n");
    APP_INFO("##################################################################\n");
  }
}

// Accepts only a whole decimal number: "73" gives 73, while "73x" stops at the x, an empty text
// converts nothing and "101" is above the range, so these give -1.
int app_scheduler_gsm_strength() {
  char value[16];
  // A failed read is returned without a log line; only a value that was read but cannot be used is
  // logged.
  if (wardendDbusOfonoProcessProperty("Strength", value, sizeof value) != 0)
    return -1;
  char* end = nullptr;
  const long strength = strtol(value, &end, 10);
  if (end == value || *end != 0 || strength < 0 || strength > 100) {
    APP_ERROR("GSM strength out of range: %s\n", value);
    return -1;
  }
  return static_cast<int>(strength);
}

int app_scheduler_gsm_cell(char* out, size_t room) {
  if (!out || room == 0) return -1;
  if (wardendDbusOfonoProcessProperty("CellId", out, room) != 0) {
    // Clears the whole buffer, so that neither old content nor a partial answer is taken for a
    // cell.
    memset(out, 0, room);
    return -1;
  }
  return 0;
}

// The state variables are set first so that the save includes them.
void app_close_context(uint32_t code) {
  vos_var_set_u32("internal.appstate", code);
  vos_var_set_s32("internal.ran_connection", 0);
  set_led_state(0);
  // Without this variable the save is skipped and the stored file stays as it was; the freeze
  // below happens either way.
  if (vos_var_exists("internal.context_loaded")) vos_var_save();
  // The variables go from memory next while the process may run on (the reboot path): a later
  // save from any thread would write that nearly empty store over the file.
  vos_var_freeze();
  // Must come before app_stop_release, which may free the slots this writes out.
  app_serialize_stats(APP_STATS_FILE);
  _configuration_free();
  APP_INFO("context closed (%d)!\n", code);
}

void app_stop(uint32_t code) {
  // exchange returns the previous value: the first caller gets 0 and goes on, later ones get 1 and
  // wait. The loop is needed because pause returns after a handled signal, and this function must
  // not return.
  if (stopping.exchange(1)) {
    // Another thread is already stopping the process; it ends it.
    for (;;) pause();
  }
  // Sent first, so the scheduler can wind down while the context is being saved; app_stop_release
  // waits for it later.
  app_scheduler_send_msg(APP_SCHEDULER_STOP);
  app_close_context(code);
  app_zvp_nixsocket_disconnect(1);
  set_led_state(3);
  app_stop_release();
  // Skips static destructors and exit handlers, which could destroy objects that threads still
  // running are using. Buffered stdio output is not flushed either.
  _exit(APP_EXIT_STOPPED);
}

void app_stop_release() {
  // The scheduler samples into the slots: they go once it has taken its stop message (it may be
  // inside a sample, or be the thread that stops us, and then they stay to the process end).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(APP_STOP_SCHEDULER_WAIT_MS);
  // Checks every 20 ms, so about 150 times at most; if the scheduler is not running, there is no
  // wait. The steady clock keeps the limit right when the system time is changed.
  while (app_scheduler_started() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Asked again because the loop also ends at the deadline.
  if (app_scheduler_started()) {
    APP_WARNING("scheduler still running: statistics slots left to the process end\n");
  } else {
    app_free_stats();
  }
  app_dbus_release();
  APP_INFO("statistics and D-Bus clients released\n");
}
