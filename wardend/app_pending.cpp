// Stand-ins for the feature and device modules still to come (see app_features.h). Each refuses
// or answers nothing and says so once per call in the log, so that the SNMP side sees its set
// echoed with the value kept instead of a value that nothing acts on. A module that arrives
// removes its functions from here.
#include <cstdio>
#include <string>

#include "app_config.h"
#include "app_features.h"
#include "app_monitor.h"
#include "app_program.h"
#include "app_scheduler.h"
#include "app_log.h"
#include "app_tconf.h"
#include "snmp_notification.h"

static int refuse(const char* what) {
  APP_WARNING("%s: not available in this build, refused\n", what);
  return 0;
}


// No modem table yet: no location holds a modem.
int app_modem_find_by_location(int8_t) { return -1; }
int app_snmp_spectrum_number() {
  return app_snmp_send_msg("<snmp feature=\"spectrum\" get_spectrumsNumber=\"0\"/>", nullptr, 0);
}
int app_snmp_spectrum_available(int) { return refuse("spectrum"); }
int app_snmp_spectrum_modemid_check(int, const char*) { return refuse("spectrum"); }
int app_snmp_spectrum_transid_check(int, const char*) { return refuse("spectrum"); }
int app_snmp_spectrum_command(int location, int) {
  // An unknown location fails the row: status 5 and the cause, then the notification.
  char payload[160];
  snprintf(payload, sizeof payload, "<snmp feature=\"spectrum\" id=\"%d\" get_spectrumsTableStatus=\"5\"/>", location);
  app_snmp_send_msg(payload, nullptr, 0);
  snprintf(payload, sizeof payload,
           "<snmp feature=\"spectrum\" id=\"%d\" get_spectrumsTableFailCause=\"modem with location %d is invalid\"/>",
           location, location);
  app_snmp_send_msg(payload, nullptr, 0);
  snprintf(payload, sizeof payload, "id=\"%d\" ", location);
  snmp_send_notification_async(14, payload, "", 0);
  return 0;
}

int app_info_answer(const char* feature, const char* keyword, int) {
  APP_WARNING("%s %s: not available in this build, no answer\n", feature, keyword);
  return 0;
}
int app_get_stats(int) { return refuse("statistics"); }
int app_send_stats_list() { return refuse("statistics"); }
int app_get_radio_config() { return refuse("radio configuration"); }
int app_apply_radio_config(const char*) { return refuse("radio configuration"); }
int app_get_vpn_config() { return refuse("VPN configuration"); }
int app_apply_vpn_config(const char*) { return refuse("VPN configuration"); }

// No modem manager, oFono client, statistics or VPN restart task yet.
void app_modem_stop_tasks() { APP_INFO("modem tasks stopped (none in this build)\n"); }
void app_modem_power_down_all() { APP_INFO("slot modems powered down (none in this build)\n"); }
int app_scheduler_gsm_strength() { return -1; }
void app_swap_stats(time_t) { refuse("statistics slot"); }
void app_vpn_restart_start() { refuse("VPN restart"); }
void app_modem_suspend() { APP_INFO("modem tasks suspended (none in this build)\n"); }
void app_modem_resume() { APP_INFO("modem tasks resumed (none in this build)\n"); }

// No settings-service client yet: every synchronisation fails and the stored values and
// defaults hold.
static int no_settings_service() {
  APP_WARNING("settings service: not available in this build\n");
  return 1;
}
int wardendDbusTconfGetEthernetService(app_tconf*, int*, char*, char*, char*, char*, char*) {
  return no_settings_service();
}
int wardendDbusTconfGetFirstWifiService(app_tconf*, char**, char**) { return no_settings_service(); }
int wardendDbusTconfGetGsmContexts(app_tconf*, app_gsm_context**, int*) { return no_settings_service(); }
int wardendDbusTconfGetBearerPriority(app_tconf*, int*, int*, int*) { return no_settings_service(); }
int wardendDbusTconfGetNtpServers(app_tconf*, app_ntp_server**, int*) { return no_settings_service(); }
