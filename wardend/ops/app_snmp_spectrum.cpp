/*
 * Turns requests on a spectrum row into calls to the modem manager and reports each outcome as
 * answers and a notification. The row's state lives in stored variables: the commands and the
 * upload thread both write its status and fail cause there. The two identifier checks run before a
 * record command; when the modem is busy they keep the refused text, which the refused command
 * then sends back in its extended notification. Uploading is a separate step that reads the row's
 * destination, posts the record file and deletes it.
 */
#include "app_snmp_spectrum.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "app_config.h"
#include "app_log.h"
#include "app_modem.h"
#include "app_snmp_send.h"
#include "app_url.h"
#include "curl_file.h"
#include "snmp_notification.h"
#include "vos_thread.h"
#include "vos_var.h"
#include "zvp_frame.h"
#include "zvp_msg.h"

namespace {

constexpr size_t REFUSED_MAX = 256;   // refused identifiers kept for the "not available" notice
constexpr unsigned PUSH_PRIORITY = 6;
constexpr size_t PUSH_STACK = 256 * 1024;

// Guards both refused texts. There is one pair for all modems, so a later refusal overwrites an
// earlier one.
std::mutex refused_mutex;
char refused_modemid[REFUSED_MAX];
char refused_transid[REFUSED_MAX];

// Takes the modem index, not the location: modem 2 with "status" gives "spectrum.id-2.status".
void row_name(char* out, size_t size, int modem, const char* field) {
  snprintf(out, size, "spectrum.id-%d.%s", modem, field);
}

uint32_t row_u32(int modem, const char* field, uint32_t fallback) {
  char name[64];
  row_name(name, sizeof name, modem, field);
  uint32_t value = fallback;
  vos_var_get_u32(name, &value);
  return value;
}

// out must hold VOS_VAR_VAL_ROOM bytes, as no size is passed on to the read; it is emptied first
// so that it is a valid string even if nothing is written.
void row_text(int modem, const char* field, char* out) {
  char name[64];
  row_name(name, sizeof name, modem, field);
  out[0] = 0;
  vos_var_get_val(name, out);
}

void set_row_u32(int modem, const char* field, uint32_t value) {
  char name[64];
  row_name(name, sizeof name, modem, field);
  vos_var_set_u32(name, value);
}

void set_row_text(int modem, const char* field, const char* value) {
  char name[64];
  row_name(name, sizeof name, modem, field);
  vos_var_set_val(name, value);
}

void answer_status(const char* extra, unsigned status) {
  app_snmp_send_answer("spectrum", extra, "get_spectrumsTableStatus", std::to_string(status).c_str(), nullptr);
}

void answer_fail_cause(const char* extra, const char* cause) {
  app_snmp_send_answer("spectrum", extra, "get_spectrumsTableFailCause", cause, nullptr);
}

void location_extra(char* out, size_t size, int location) { zvp_msg_row_extra(out, size, location); }

uint32_t _push_spectrum_thread(vos_thread_t*, void* argument) {
  // The index travels in the pointer value itself, so there is no argument to free.
  const int modem = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  APP_INFO("Thread %s created\n", "_spectrum_action");
  char extra[32];
  location_extra(extra, sizeof extra, app_modem_get_location(modem));
  char url[APP_URL_ROOM];
  char stored[VOS_VAR_VAL_ROOM];
  row_text(modem, "dest", stored);
  snprintf(url, sizeof url, "%s", stored);
  app_url_ampersand_decode(url, sizeof url);
  char path[64];
  app_modem_record_path(modem, 1, path, sizeof path);
  const curl_file_result_t r = curl_post_file(path, url, nullptr);
  char cause[300] = "";
  if (r.done == 1) {
    set_row_u32(modem, "status", APP_SPECTRUM_STATUS_UPLOADED);
  } else {
    // Curl's text with its code, such as "Timeout was reached (28)". After a success cause stays
    // empty, which clears the row's earlier fail cause.
    snprintf(cause, sizeof cause, "%s (%d)", curl_easy_strerror(static_cast<CURLcode>(r.result)), r.result);
    set_row_u32(modem, "status", APP_SPECTRUM_STATUS_FAILED);
  }
  set_row_text(modem, "failcause", cause);
  vos_var_save();
  answer_status(extra, r.done == 1 ? APP_SPECTRUM_STATUS_UPLOADED : APP_SPECTRUM_STATUS_FAILED);
  answer_fail_cause(extra, cause);
  snmp_send_notification_async(APP_SPECTRUM_NOTIFICATION, extra, "", 0);
  // Deleted whatever the outcome: after a failed upload the record cannot be pushed again.
  unlink(path);
  return 0;
}

}  // namespace

int app_snmp_spectrum_number() {
  return app_snmp_send_answer("spectrum", "", "get_spectrumsNumber", std::to_string(app_modem_table()->count).c_str(),
                              nullptr);
}

// Both sources must agree: the stored status and the modem's own state. The status alone is not
// enough, since an abort changes it at once, whether or not the modem is idle yet.
int app_snmp_spectrum_available(int modem) {
  if (row_u32(modem, "status", APP_SPECTRUM_STATUS_IDLE) != APP_SPECTRUM_STATUS_RECORDING &&
      app_modem_spectrum_idle(modem))
    return 1;
  APP_INFO("Spectrum %d not available \n", modem);
  return 0;
}

int app_snmp_spectrum_modemid_check(int modem, const char* text) {
  if (app_snmp_spectrum_available(modem)) return 1;
  std::lock_guard<std::mutex> lock(refused_mutex);
  snprintf(refused_modemid, sizeof refused_modemid, "%s", text ? text : "");
  return 0;
}

int app_snmp_spectrum_transid_check(int modem, const char* text) {
  if (app_snmp_spectrum_available(modem)) return 1;
  std::lock_guard<std::mutex> lock(refused_mutex);
  snprintf(refused_transid, sizeof refused_transid, "%s", text ? text : "");
  return 0;
}

// Only sends: no row variable is written, because the caller may have no modem for the row, as
// with an unknown location.
int app_snmp_spectrum_fail(const char* extra, const char* cause) {
  answer_status(extra, APP_SPECTRUM_STATUS_FAILED);
  answer_fail_cause(extra, cause);
  snmp_send_notification_async(APP_SPECTRUM_NOTIFICATION, extra, "", 0);
  return 1;
}

// 1 when accepted, 0 when refused. The checks run in order: a modem at this location, for command
// 1 a free modem, then the serial number. An abort skips the busy check, since a running record is
// what it is meant to end, but still needs the matching serial number. Values other than 1 and 2
// pass the checks and do nothing.
int app_snmp_spectrum_command(int location, int command) {
  char extra[32];
  location_extra(extra, sizeof extra, location);
  const int m = app_modem_find_by_location(static_cast<int8_t>(location));
  if (m < 0) {
    char cause[64];
    snprintf(cause, sizeof cause, "modem with location %d is invalid", location);
    app_snmp_spectrum_fail(extra, cause);
    return 0;
  }
  if (command == 1 && !app_snmp_spectrum_available(m)) {
    char second[ZVP_FRAME_MAX];
    {
      // Held until the attributes are built, because details points straight into the two shared
      // buffers; the sending happens after it is released. The list alternates names and values
      // and ends with nullptr.
      std::lock_guard<std::mutex> lock(refused_mutex);
      const std::string failed = std::to_string(static_cast<int>(APP_SPECTRUM_STATUS_FAILED));
      const char* const details[] = {"get_spectrumsTableTransactionId", refused_transid,
                                     "get_spectrumsTableModemId", refused_modemid,
                                     "get_spectrumsTableStatus", failed.c_str(),
                                     "get_spectrumsTableFailCause", "not available", nullptr};
      if (zvp_msg_attributes(second, sizeof second, details) < 0)
        APP_ERROR("details of the refused record cannot travel in a message\n");
    }
    snmp_send_notification_ext(APP_SPECTRUM_NOTIFICATION_EXT, extra, second);
    return 0;
  }
  char modemid[VOS_VAR_VAL_ROOM];
  row_text(m, "modemid", modemid);
  const char* serial = app_modem_table()->modems[m].serial_number;
  // The row was set for one particular modem; if another now sits at this location, the command
  // must not reach it.
  if (strcmp(modemid, serial) != 0) {
    APP_ERROR("serial mismatch for spectrum (%s,%s) \n", modemid, serial);
    set_row_u32(m, "status", APP_SPECTRUM_STATUS_FAILED);
    set_row_text(m, "failcause", "modem serial number mismatch");
    vos_var_save();
    answer_status(extra, APP_SPECTRUM_STATUS_FAILED);
    answer_fail_cause(extra, "modem serial number mismatch");
    snmp_send_notification_async(APP_SPECTRUM_NOTIFICATION, extra, "", 0);
    return 0;
  }
  const uint32_t duration = row_u32(m, "duration", APP_SPECTRUM_DEFAULT_DURATION);
  char transid[VOS_VAR_VAL_ROOM];
  row_text(m, "transid", transid);
  if (command == 2) {
    app_modem_spectrum_abort(m);
    set_row_u32(m, "status", APP_SPECTRUM_STATUS_ABORTED);
    vos_var_save();
    answer_status(extra, APP_SPECTRUM_STATUS_ABORTED);
    snmp_send_notification_async(APP_SPECTRUM_NOTIFICATION_ABORTED, extra, "", 0);
    return 1;
  }
  if (command == 1) {
    // Stored before the modem starts, so that an availability check from here on already finds the
    // row busy.
    set_row_u32(m, "status", APP_SPECTRUM_STATUS_RECORDING);
    app_modem_spectrum_start(location, duration, transid);
    answer_status(extra, APP_SPECTRUM_STATUS_RECORDING);
    set_row_text(m, "failcause", "");
    vos_var_save();
    answer_fail_cause(extra, "");
    snmp_send_notification_async(APP_SPECTRUM_NOTIFICATION, extra, "", 0);
  }
  return 1;
}

// 1 when the thread was created, -1 otherwise; the row's status is then left as it was.
int app_snmp_spectrum_push(int modem) {
  if (vos_os_create_thread_stack(_push_spectrum_thread, PUSH_PRIORITY, "_spectrum_action",
                                 reinterpret_cast<void*>(intptr_t{modem}), PUSH_STACK) == nullptr) {
    APP_ERROR("Cannot start the upload of spectrum record %d\n", modem);
    return -1;
  }
  return 1;
}
