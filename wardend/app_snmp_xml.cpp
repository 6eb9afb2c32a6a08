/*
 * Dispatches the attributes of a received SNMP element to the variable store and sends the answers
 * back. app_snmp_xml_rx_event_start picks a handler by the value of the feature attribute, then
 * calls it for each known keyword that follows. The handlers tell reads from writes by the get_ or
 * set_ prefix and find the variable through tables, or build its name from a row number. That row
 * lives in a request object made anew for each element, so an id in one element has no effect on
 * the next.
 */
#include "app_snmp_xml.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app_config.h"
#include "app_log.h"
#include "app_snmp_param.h"
#include "vos_var.h"
#include "zvp_frame.h"
#include "zvp_keywords.h"
#include "zvp_msg.h"

namespace {

// Ties a keyword to its variable. A plain keyword is added by adding a row to a table; only those
// that need a row number or a translated value have code of their own.
struct keyword_variable {
  const char* suffix;     // the keyword without get_/set_
  const char* variable;
  int marks_change;       // a set changes the configuration identifier
  int wan_change;         // a set leaves a WAN change pending
};

const keyword_variable configuration_variables[] = {
    {"confDmCpuHysteresis", "configuration.dm.cpu_hysteresis", 1, 0},
    {"confDmCpuThreshold", "configuration.dm.cpu_threshold", 1, 0},
    {"confDmDiskSystemHysteresis", "configuration.dm.diskSystem_hysteresis", 0, 0},
    {"confDmDiskSystemThreshold", "configuration.dm.diskSystem_threshold", 1, 0},
    {"confDmDiskUserHysteresis", "configuration.dm.diskUser_hysteresis", 1, 0},
    {"confDmDiskUserThreshold", "configuration.dm.diskUser_threshold", 1, 0},
    {"confDmDoorThreshold", "configuration.dm.door_threshold", 1, 0},
    {"confDmGpsThreshold", "configuration.dm.gps_threshold", 1, 0},
    {"confDmRamHysteresis", "configuration.dm.ram_hysteresis", 1, 0},
    {"confDmRamThreshold", "configuration.dm.ram_threshold", 1, 0},
    {"confDmRollbackTmoMn", "configuration.dm.config_rollback_tmo_mn", 1, 0},
    {"confDmStatsPeriod", "configuration.dm.stats_period", 1, 0},
    {"confDmRssiHysteresis", "configuration.dm.rssi_hysteresis", 1, 0},
    {"confDmRssiThreshold", "configuration.dm.rssi_threshold", 1, 0},
    {"confDmTempHysteresis", "configuration.dm.temp_hysteresis", 1, 0},
    {"confDmTempThreshold", "configuration.dm.temp_threshold", 1, 0},
    {"confDmWhitelist", "configuration.dm.whitelist", 1, 0},
    {"confLanDurationThreshold", "configuration.lan.interferers.duration_threshold", 1, 0},
    {"confLanPwrThreshold", "configuration.lan.interferers.pwr_threshold", 1, 0},
    {"confTimeNtp1", "configuration.time.ntp.ntp1", 1, 0},
    {"confTimeNtp2", "configuration.time.ntp.ntp2", 1, 0},
    {"confTimePeriodRes", "configuration.time.ntp.period", 1, 0},
    {"confTimePtpMaster", "configuration.time.master", 1, 0},
    {"confTimeSourceAux", "configuration.time.sourceAux", 1, 0},
    {"confWanEthDefaultGateway", "configuration.wan.ethernet.default_gw", 1, 1},
    {"confWanEthDefaultIp", "configuration.wan.ethernet.default_ip", 1, 1},
    {"confWanEthDefaultNetmask", "configuration.wan.ethernet.default_netmask", 1, 1},
    {"confWanEthDhcp", "configuration.wan.ethernet.dhcp", 1, 1},
    {"confWanEthDns1", "configuration.wan.ethernet.dns1", 1, 1},
    {"confWanEthDns2", "configuration.wan.ethernet.dns2", 1, 1},
    {"confWanWlanMode", "configuration.wan.wlan.mode", 1, 1},
    {"confWanWlanPassword", "configuration.wan.wlan.password", 1, 1},
    {"confWanWlanSsid", "configuration.wan.wlan.ssid", 1, 1},
};

const keyword_variable system_alarms[] = {
    {"cpuAlarm", "internal.cpu_alarm", 0, 0},
    {"ramAlarm", "internal.ram_alarm", 0, 0},
    {"diskVolumeSystemAlarm", "internal.diskSystem_alarm", 0, 0},
    {"diskVolumeUserAlarm", "internal.diskUser_alarm", 0, 0},
    {"gsmRssiAlarm", "internal.rssi_alarm", 0, 0},
    {"temperatureAlarm", "internal.temperature_alarm", 0, 0},
};

// Keyword suffix and the field name inside the variable. The row number is appended to the field,
// so confWanOperatorTableAPN with row 3 stands for configuration.wan.gsm.apn3.
const char* const operator_fields[][2] = {
    {"confWanOperatorTableAPN", "apn"},   {"confWanOperatorTableLogin", "login"},
    {"confWanOperatorTableMCC", "mcc"},   {"confWanOperatorTableMNC", "mnc"},
    {"confWanOperatorTablePassword", "password"},
};

// The index is the interface number used in the messages: 1 gsm, 2 ethernet, 3 wlan. Changing the
// order changes what the peer's numbers mean. Entry 0 takes the numbers outside that range.
const char* const interface_names[] = {"unknown", "gsm", "ethernet", "wlan"};

// Takes the table by reference to keep its length in the type, so tables of different sizes need
// no end marker. Null when no suffix matches exactly.
template <size_t N>
const keyword_variable* find(const keyword_variable (&table)[N], const char* suffix) {
  for (const keyword_variable& k : table)
    if (strcmp(k.suffix, suffix) == 0) return &k;
  return nullptr;
}

// For answers whose value is already at hand or had to be translated, where app_snmp_get_param,
// which sends a variable's own value, does not serve. An answer that does not fit a frame is
// logged and dropped.
void send_payload(const char* feature, const char* extra, const char* attribute, const char* value) {
  char payload[ZVP_FRAME_MAX];
  if (zvp_msg_get_answer(payload, sizeof payload, feature, extra, attribute, value) < 0) {
    APP_ERROR("answer %s does not fit a message\n", attribute);
    return;
  }
  app_snmp_send_msg(payload, nullptr, 0);
}

void wan_change_pending() {
  // app_snmp_set_param takes a writable text, so a string literal cannot be passed directly.
  char one[] = "1";
  app_snmp_set_param("internal.wan_configurationChange", one);
}

struct request {
  const char* feature;
  const char* file;
  int row = 0;
  int changed = 0;
};

// Tries the keyword against the plain table, then the identifier, the operator table, the priority
// table and the apply command, and stops at the first match. A keyword that matches none of them
// is ignored without an answer.
void configuration_keyword(request* r, const char* name, const char* value) {
  const bool is_set = strncmp(name, "set_", 4) == 0;
  // Both prefixes, get_ and set_, are four characters long, so one offset serves for both.
  const char* suffix = name + 4;
  char extra[32];
  zvp_msg_row_extra(extra, sizeof extra, r->row);
  if (const keyword_variable* k = find(configuration_variables, suffix)) {
    if (is_set) {
      // The copy provides the writable buffer that the setter asks for; the attribute text itself
      // is const.
      std::string v = value;
      app_snmp_set_param(k->variable, v.data());
    }
    // Runs for a set as well, after the write, so the answer carries what the store now holds and
    // not simply what the peer sent.
    app_snmp_get_param(r->feature, name, k->variable, "", r->file);
    if (is_set) {
      r->changed |= k->marks_change;
      if (k->wan_change) wan_change_pending();
    }
    return;
  }
  if (strcmp(name, "get_confUid") == 0) {
    app_snmp_get_param(r->feature, name, "internal.uidConfiguration", "", r->file);
    return;
  }
  // Operator fields exist once per row, so the variable name is built from the field and r->row,
  // and the answer carries the row in its extra part. A set is answered with the received value,
  // without reading the store again.
  for (const auto& field : operator_fields) {
    if (strcmp(suffix, field[0]) != 0) continue;
    char variable[64];
    snprintf(variable, sizeof variable, "configuration.wan.gsm.%s%d", field[1], r->row);
    if (!is_set) {
      app_snmp_get_param(r->feature, name, variable, extra, r->file);
      return;
    }
    std::string v = value;
    app_snmp_set_param(variable, v.data());
    send_payload(r->feature, extra, name, value);
    r->changed = 1;
    wan_change_pending();
    return;
  }
  // The table is indexed by priority, but the store keeps one priority per interface, so both
  // directions have to be inverted. If ethernet has priority 1, a get of row 1 answers 2, the
  // number of ethernet.
  if (strcmp(suffix, "confWanInterfacesPriorityTable") == 0) {
    char variable[64];
    if (!is_set) {
      // Looks for the interface whose priority equals the row. If two share a priority, the lower
      // interface number is answered; if none has it, an error is logged and no answer goes out.
      for (int i = 1; i <= 3; ++i) {
        uint32_t priority = 0;
        snprintf(variable, sizeof variable, "configuration.wan.%s.priority", interface_names[i]);
        if (app_snmp_get_param_u32_ext(variable, &priority) == 1 && priority == static_cast<uint32_t>(r->row)) {
          send_payload(r->feature, extra, name, std::to_string(i).c_str());
          return;
        }
      }
      APP_ERROR("%s, id %d not found !\n", name, r->row);
      return;
    }
    // Here the value is the interface number and the row is the priority to store: value 3 with
    // row 2 writes 2 to configuration.wan.wlan.priority. Text that is not a number gives 0 and so
    // selects the entry "unknown".
    const int i = atoi(value);
    snprintf(variable, sizeof variable, "configuration.wan.%s.priority", interface_names[i >= 1 && i <= 3 ? i : 0]);
    std::string row = std::to_string(r->row);
    app_snmp_set_param(variable, row.data());
    r->changed = 1;
    send_payload(r->feature, extra, name, std::to_string(i).c_str());
    wan_change_pending();
    return;
  }
  // Writes no configuration variable and sends no answer; it only marks a WAN change as pending.
  if (strcmp(name, "set_confWanManagementApplyChanges") == 0) {
    r->changed = 1;
    wan_change_pending();
  }
}

// Alarm flags can only be read and the RAN connection state can only be written. The set stores
// its value without an answer.
void system_keyword(request* r, const char* name, const char* value) {
  if (strncmp(name, "get_", 4) == 0) {
    if (const keyword_variable* k = find(system_alarms, name + 4))
      app_snmp_get_param(r->feature, name, k->variable, "", r->file);
    return;
  }
  if (strcmp(name, "set_ranConnectionState") == 0) {
    std::string v = value;
    app_snmp_set_param("internal.ran_connection", v.data());
  }
}

}  // namespace

// attributes is a list of name and value pointers in turn, ended by a null name, hence the steps
// of two. An element without a feature attribute is dropped.
void app_snmp_xml_rx_event_start(const zvp_rx_message*, const char** attributes, const char* file) {
  const char** a = attributes;
  while (a && a[0] && strcmp(a[0], "feature") != 0) a += 2;
  if (!a || !a[0]) return;
  request r;
  r.feature = a[1];
  r.file = file;
  APP_DEBUG("[SNMP]Receive \"%s\" request(%d)\n", r.feature, zvp_keywords_snmp(r.feature));
  void (*handler)(request*, const char*, const char*) = nullptr;
  if (strcmp(r.feature, "configuration") == 0) handler = configuration_keyword;
  else if (strcmp(r.feature, "system") == 0) handler = system_keyword;
  if (!handler) {
    const int32_t code = zvp_keywords_snmp(r.feature);
    if (code < 0 || strncmp(r.feature, "get_", 4) == 0 || strncmp(r.feature, "set_", 4) == 0)
      APP_DEBUG("[SNMP]Unknown feature:%s\n", r.feature);
    else
      APP_DEBUG("[SNMP]Feature %s without handler in this build\n", r.feature);
    return;
  }
  // Starts behind the feature pair, so attributes ahead of it are not handled. Order matters here
  // too: id applies only to the keywords after it. A keyword that comes before id is handled with
  // row 0.
  for (a += 2; a[0]; a += 2) {
    if (zvp_keywords_snmp(a[0]) < 0) continue;
    if (strcmp(a[0], "id") == 0) {
      r.row = atoi(a[1]);
      continue;
    }
    handler(&r, a[0], a[1]);
  }
}
