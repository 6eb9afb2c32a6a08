/*
 * Measures how long the management link has been silent and reboots the gateway when that lasts
 * too long, first putting the previous WAN configuration back if a change is pending. The watchdog
 * and the firmware installation both end in app_reboot, which shuts the modems down before it
 * touches the configuration and closes the context before it runs the reboot command.
 */
#include "app_watchdog.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "app_context.h"
#include "app_log.h"
#include "app_modem.h"
#include "app_program.h"
#include "vos_system.h"
#include "vos_var.h"

namespace {

int command_result(const char* command, const char* what) {
  int status = vos_util_system(command);
  APP_INFO("wan conf %s command returned %d", what, status);
  return status == 0 ? 1 : -1;
}

}  // namespace

int app_wan_configuration_backup() { return command_result(APP_WAN_BACKUP_COMMAND, "backup"); }

int app_wan_configuration_restore() { return command_result(APP_WAN_RESTORE_COMMAND, "restore"); }

void app_reboot(int restore) {
  app_modem_stop_tasks();
  app_modem_power_down_all();
  if (restore == 1) {
    app_wan_configuration_restore();
    vos_var_delete("internal.ran_ts_connection");
    // app_link_watchdog rolls back only while this variable is 1.
    vos_var_delete("internal.wan_configurationChange");
    vos_var_set_u32("internal.previousConfigRestoration", 1);
    APP_INFO("Previous wan configuration was restored");
  }
  app_ctx.features.close_context(APP_STOP_REBOOT);
  APP_INFO("request reboot");
  const char* argv[] = {"reboot", nullptr};
  vos_util_system_argv(argv);
}

void app_link_watchdog() {
  if (app_is_simulation()) return;
  uint32_t change = 0, minutes = 0;
  vos_var_get_u32("internal.wan_configurationChange", &change);
  vos_var_get_u32("configuration.dm.config_rollback_tmo_mn", &minutes);
  long remaining = 0;
  // Without a timer value the pass must stop here: going on with remaining at 0 would read as 3600
  // s of silence and reboot the gateway.
  if (app_scheduler_connect_remaining(&remaining) != 0) {
    APP_ERROR("Unable to get timer value (\"%s\")", strerror(errno));
    return;
  }
  long elapsed = APP_LINK_TIMEOUT - remaining;
  if (elapsed > APP_LINK_WARNING) APP_WARNING("No HLX packet since %ld seconds", elapsed);
  if (minutes < APP_ROLLBACK_MIN_MINUTES) minutes = APP_ROLLBACK_MIN_MINUTES;
  // With this cap a rollback, at the latest after 59 * 60 = 3540 s, still comes before the plain
  // reboot at 3600 s. A setting of 0 is raised to 5 minutes, or 300 s.
  if (minutes > APP_ROLLBACK_MAX_MINUTES) minutes = APP_ROLLBACK_MAX_MINUTES;
  int rollback = static_cast<int>(60 * minutes);
  if (change == 1 && rollback < elapsed) {
    APP_INFO("Restore WAN configuration (%ld > %d)", elapsed, rollback);
    app_reboot(1);
  }
  if (remaining == 0) {
    APP_INFO("No HLX connection since %d seconds. Reboot the gateway !", static_cast<int>(APP_LINK_TIMEOUT));
    app_reboot(0);
  }
}

void app_update_install_and_reboot() {
  const char* argv[] = {"trelimd", "-u", nullptr};
  // The status is only logged; the reboot follows a failed installation too.
  int status = vos_util_system_bounded(argv, APP_INSTALL_BOUND_TICKS);
  APP_INFO("update installer returned %d", status);
  app_reboot(0);
}
