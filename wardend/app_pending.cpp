// Stand-ins for the feature and device modules still to come (see app_features.h). Each refuses
// or answers nothing and says so once per call in the log, so that the SNMP side sees its set
// echoed with the value kept instead of a value that nothing acts on. A module that arrives
// removes its functions from here.
#include <cstdio>

#include "app_features.h"
#include "app_log.h"
#include "app_monitor.h"
#include "app_scheduler.h"

static int refuse(const char* what) {
  APP_WARNING("%s: not available in this build, refused\n", what);
  return 0;
}

int app_info_answer(const char* feature, const char* keyword, int) {
  APP_WARNING("%s %s: not available in this build, no answer\n", feature, keyword);
  return 0;
}

// No VPN restart task yet.
void app_vpn_restart_start() { refuse("VPN restart"); }
