// Stand-ins for the feature and device modules still to come (see app_features.h). Each refuses
// or answers nothing and says so once per call in the log, so that the SNMP side sees its set
// echoed with the value kept instead of a value that nothing acts on. A module that arrives
// removes its functions from here.
#include <cstdio>

#include "app_features.h"
#include "app_log.h"
#include "app_monitor.h"
#include "app_scheduler.h"
#include "app_snmp_send.h"
#include "snmp_notification.h"

static int refuse(const char* what) {
  APP_WARNING("%s: not available in this build, refused\n", what);
  return 0;
}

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
// No upload of spectrum records yet: a finished record stays in place as its compressed file.
int app_snmp_spectrum_push(int modem) {
  APP_WARNING("spectrum record %d: upload not available in this build, file kept\n", modem);
  return -1;
}

int app_info_answer(const char* feature, const char* keyword, int) {
  APP_WARNING("%s %s: not available in this build, no answer\n", feature, keyword);
  return 0;
}

// No oFono reading or VPN restart task yet.
int app_scheduler_gsm_strength() { return -1; }
void app_vpn_restart_start() { refuse("VPN restart"); }
