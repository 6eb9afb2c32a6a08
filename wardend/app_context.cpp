#include "app_context.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_apply.h"
#include "app_config.h"
#include "app_features.h"
#include "app_itf.h"
#include "app_log.h"
#include "app_hw.h"
#include "app_info.h"
#include "app_modem.h"
#include "app_monitor.h"
#include "app_scheduler.h"
#include "app_snmp_spectrum.h"
#include "app_stats.h"
#include "dbus_netservices.h"
#include "dbus_tconf.h"
#include "packetforwarder_stats.h"
#include "vos_mem.h"
#include "vos_thread.h"
#include "vos_var.h"

app_context app_ctx;

constexpr unsigned APP_SCHEDULER_PRIORITY = 6;
// How long the stop waits for the scheduler to take its stop message.
constexpr int APP_STOP_SCHEDULER_WAIT_MS = 3000;

namespace {
app_tconf* dbus_tconf;
app_connman* dbus_connman;
app_ofono* dbus_ofono;
}  // namespace

app_tconf* app_dbus_start() {
  const int common = wardendDbusCommonInit();
  if (common != DBUS_TCONF_OK) APP_ERROR("wardendDbusCommonInit returns error %d!\n", common);
  if (wardendDbusConnmanInit(&dbus_connman) != 0) APP_ERROR("wardendDbusConnmanInit returns error !\n");
  if (wardendDbusOfonoInit(&dbus_ofono) != 0) APP_ERROR("wardendDbusOfonoInit returns error !\n");
  if (wardendDbusTconfInit(&dbus_tconf) != DBUS_TCONF_OK) APP_ERROR("wardendDbusTconfInit returns error !");
  return dbus_tconf;
}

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
  _configuration_setup(store_dir, tconf);
  app_ctx.simulation = app_simulation_mode();
  app_monitor_init();
  app_network_monitor_start();
  // The board description is written outside this system at boot; without it there is no modem.
  {
    const nlohmann::json board_info = app_modem_read_board_info(APP_MODEM_BOARD_INFO);
    app_modem_init(board_info);
    app_info_init(board_info);
  }
  app_init_stats_list(APP_STATS_FILE);
  // Started by the scheduler once the management link is up, and only once per process.
  static bool starts_added = false;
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

void app_itf_link_up(int32_t znet) {
  app_ctx.link_znet = znet;
  uint32_t links = 0;
  vos_var_get_u32("internal.applink", &links);
  vos_var_set_u32("internal.applink", links + 1);
  vos_var_save();
  // The door survey reads the light sensor with the integration time set here.
  light_sensor_init();
  if (app_ctx.scheduler) return;
  vos_thread_t* t = vos_os_create_thread_stack(_start_action, APP_SCHEDULER_PRIORITY, "_start_action", nullptr,
                                               APP_SCHEDULER_STACK);
  if (!t) {
    APP_ERROR("scheduler task not started\n");
    return;
  }
  app_ctx.scheduler = t;
}

// The network registration's Strength (percent) of the oFono client started with the context;
// -1 without a client, a registration or a number in range.
int app_scheduler_gsm_strength() {
  char value[16];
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
    memset(out, 0, room);
    return -1;
  }
  return 0;
}

int app_scheduler_send_msg(uint8_t code) {
  vos_thread_t* t = app_ctx.scheduler;
  if (!t) return -1;
  uint8_t* message = nullptr;
  if (!vos_os_calloc(&message, APP_SCHEDULER_MSG_SIZE)) return -1;
  message[0] = code;
  if (vos_os_send_msg_to_thread(t, message) != 1) {
    vos_os_free(&message);
    APP_ERROR("scheduler message %d not queued\n", code);
    return -1;
  }
  return 0;
}

void app_close_context(uint32_t code) {
  vos_var_set_u32("internal.appstate", code);
  vos_var_set_s32("internal.ran_connection", 0);
  set_led_state(0);
  if (vos_var_exists("internal.context_loaded")) vos_var_save();
  // The variables go from memory next while the process may run on (the reboot path): a later
  // save from any thread would write that nearly empty store over the file.
  vos_var_freeze();
  app_serialize_stats(APP_STATS_FILE);
  _configuration_free();
  APP_INFO("context closed (%d)!\n", code);
}

void app_stop(uint32_t code) {
  if (app_ctx.stopping.exchange(1)) {
    // Another thread is already stopping the process; it ends it.
    for (;;) pause();
  }
  app_scheduler_send_msg(APP_SCHEDULER_STOP);
  app_close_context(code);
  app_zvp_nixsocket_disconnect(1);
  set_led_state(3);
  app_stop_release();
  _exit(APP_EXIT_STOPPED);
}

void app_stop_release() {
  // The scheduler samples into the slots: they go once it has taken its stop message (it may be
  // inside a sample, or be the thread that stops us, and then they stay to the process end).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(APP_STOP_SCHEDULER_WAIT_MS);
  while (app_scheduler_started() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (app_scheduler_started()) {
    APP_WARNING("scheduler still running: statistics slots left to the process end\n");
  } else {
    app_free_stats();
  }
  app_dbus_release();
  APP_INFO("statistics and D-Bus clients released\n");
}
