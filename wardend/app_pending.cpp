// Stand-ins for the feature and device modules still to come (see app_features.h). Each refuses
// or answers nothing and says so once per call in the log, so that the SNMP side sees its set
// echoed with the value kept instead of a value that nothing acts on. A module that arrives
// removes its functions from here.
#include <sys/random.h>

#include <cstdio>
#include <string>

#include "app_config.h"
#include "app_features.h"
#include "app_log.h"
#include "app_modem.h"
#include "app_tconf.h"
#include "snmp_notification.h"
#include "vos_mem.h"
#include "vos_thread.h"

static int refuse(const char* what) {
  APP_WARNING("%s: not available in this build, refused\n", what);
  return 0;
}

int app_snmp_update_command(int) { return refuse("update"); }
int app_snmp_update_transid_check(const char*) { return refuse("update"); }
int app_snmp_filexchange_command(int) { return refuse("file exchange"); }
int app_snmp_filexchange_available() { return refuse("file exchange"); }
int app_snmp_filexchange_transid_check(const char*) { return refuse("file exchange"); }
int app_snmp_command_command(int) { return refuse("remote command"); }
int app_snmp_command_available() { return refuse("remote command"); }
int app_snmp_command_transid_check(const char*) { return refuse("remote command"); }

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

int app_make_unique_id(char* out, size_t length) {
  unsigned char bytes[64];
  if (length % 2 || length / 2 > sizeof bytes) return 1;
  if (getrandom(bytes, length / 2, 0) != static_cast<ssize_t>(length / 2)) return 1;
  for (size_t i = 0; i < length / 2; ++i) snprintf(out + 2 * i, 3, "%02x", bytes[i]);
  return 0;
}

void set_led_state(int state) { APP_DEBUG("status LED %d (no LED in this build)\n", state); }
int app_wan_configuration_backup() { return refuse("WAN backup") == 0 ? -1 : 0; }
void app_gps_survey(int, int32_t, int32_t, int16_t, uint8_t) {}
// No upload of spectrum records yet: a finished record stays in place as its compressed file.
int app_snmp_spectrum_push(int modem) {
  APP_WARNING("spectrum record %d: upload not available in this build, file kept\n", modem);
  return -1;
}

// The scheduler's duties come with its module; this one only takes its messages until told to
// stop, so that start and stop run in their real order.
uint32_t _start_action(vos_thread_t* self, void*) {
  APP_INFO("Thread %s created\n", "_start_action");
  for (;;) {
    void* message = nullptr;
    if (vos_os_wait_msg_to_thread(self, &message) != 1) continue;
    const int code = message ? static_cast<const unsigned char*>(message)[0] : 0;
    vos_os_free(&message);
    APP_DEBUG("scheduler message %d\n", code);
    if (code == 0) return 0;
  }
}
