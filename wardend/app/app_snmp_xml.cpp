#include "app_snmp_xml.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app_context.h"
#include "app_log.h"
#include "app_snmp_send.h"
#include "snmp_notification.h"
#include "app_snmp_param.h"
#include "vos_var.h"
#include "zvp_frame.h"
#include "zvp_keywords.h"
#include "zvp_msg.h"

constexpr size_t APP_CONFIGURATION_UID_LENGTH = 16;

namespace {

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

const char* const operator_fields[][2] = {
    {"confWanOperatorTableAPN", "apn"},   {"confWanOperatorTableLogin", "login"},
    {"confWanOperatorTableMCC", "mcc"},   {"confWanOperatorTableMNC", "mnc"},
    {"confWanOperatorTablePassword", "password"},
};

const char* const interface_names[] = {"unknown", "gsm", "ethernet", "wlan"};

template <size_t N>
const keyword_variable* find(const keyword_variable (&table)[N], const char* suffix) {
  for (const keyword_variable& k : table)
    if (strcmp(k.suffix, suffix) == 0) return &k;
  return nullptr;
}

void send_payload(const char* feature, const char* extra, const char* attribute, const char* value) {
  app_snmp_send_answer(feature, extra, attribute, value, nullptr);
}

void wan_change_pending() {
  char one[] = "1";
  app_snmp_set_param("internal.wan_configurationChange", one);
}

struct request {
  const char* feature;
  const char* file;
  int row = 0;
  int changed = 0;          // configuration: a set changed it, a new identifier is due
  int version_descr = 0;    // version: the table row is answered after the walk
};

void configuration_keyword(request* r, const char* name, const char* value) {
  const bool is_set = strncmp(name, "set_", 4) == 0;
  const char* suffix = name + 4;
  char extra[32];
  zvp_msg_row_extra(extra, sizeof extra, r->row);
  if (const keyword_variable* k = find(configuration_variables, suffix)) {
    bool stored = false;
    if (is_set) {
      std::string v = value;
      stored = app_snmp_set_param(k->variable, v.data()) == 1;
    }
    // The echo carries what is stored: the value kept when the new one could not be.
    app_snmp_get_param(r->feature, name, k->variable, "", r->file);
    if (stored) {
      r->changed |= k->marks_change;
      if (k->wan_change) wan_change_pending();
    }
    return;
  }
  if (strcmp(name, "get_confUid") == 0) {
    app_snmp_get_param(r->feature, name, "internal.uidConfiguration", "", r->file);
    return;
  }
  for (const auto& field : operator_fields) {
    if (strcmp(suffix, field[0]) != 0) continue;
    char variable[64];
    snprintf(variable, sizeof variable, "configuration.wan.gsm.%s%d", field[1], r->row);
    if (!is_set) {
      app_snmp_get_param(r->feature, name, variable, extra, r->file);
      return;
    }
    std::string v = value;
    if (app_snmp_set_param(variable, v.data()) != 1) {
      app_snmp_get_param(r->feature, name, variable, extra, r->file);   // the value kept
      return;
    }
    send_payload(r->feature, extra, name, value);
    r->changed = 1;
    wan_change_pending();
    return;
  }
  if (strcmp(suffix, "confWanInterfacesPriorityTable") == 0) {
    char variable[64];
    if (is_set) {
      const int i = atoi(value);
      snprintf(variable, sizeof variable, "configuration.wan.%s.priority", interface_names[i >= 1 && i <= 3 ? i : 0]);
      std::string row = std::to_string(r->row);
      if (app_snmp_set_param(variable, row.data()) == 1) {
        r->changed = 1;
        send_payload(r->feature, extra, name, std::to_string(i).c_str());
        wan_change_pending();
        return;
      }
      // Not stored (no such interface, or not saved): the echo is the interface the row has.
    }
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
  if (strcmp(name, "set_confWanManagementApplyChanges") == 0) {
    r->changed = 1;
    wan_change_pending();
    return;
  }
  // Whole configuration files travel in the envelope's file.
  if (strcmp(suffix, "confLanConfigRadio") == 0 || strcmp(suffix, "confVpnConfig") == 0) {
    const app_features& f = app_ctx.features;
    const bool radio = suffix[4] == 'L';
    if (!is_set) {
      radio ? f.get_radio_config() : f.get_vpn_config();
      return;
    }
    if (!r->file) {
      APP_ERROR("%s without a file, ignored\n", name);
      return;
    }
    radio ? f.apply_radio_config(r->file) : f.apply_vpn_config(r->file);
    r->changed = 1;
  }
}

// A changed configuration gets a new identifier, so the management centre sees the change.
void configuration_end(request* r) {
  if (!r->changed) return;
  char uid[APP_CONFIGURATION_UID_LENGTH + 1];
  if (app_ctx.features.make_unique_id(uid, APP_CONFIGURATION_UID_LENGTH) != APP_RESULT_OK) {
    APP_ERROR("Error creating unique identifier\n");
    return;
  }
  vos_var_set_val("internal.uidConfiguration", uid);
  vos_var_save();
  app_snmp_get_param(r->feature, "get_confUid", "internal.uidConfiguration", "", nullptr);
}

// Measured and looked-up values, answered by the device information module.
const char* const system_measurements[] = {
    "get_bootCause", "get_cpu", "get_ram", "get_diskVolumeSystem", "get_diskVolumeUser", "get_gsmRssi",
    "get_gpsStatus", "get_doorState", "get_temperature", "get_deviceType", "get_serialNumber",
    "get_wanCurrentInterface",
};

template <size_t N>
bool listed(const char* const (&names)[N], const char* name) {
  for (const char* n : names)
    if (strcmp(n, name) == 0) return true;
  return false;
}

void system_keyword(request* r, const char* name, const char* value) {
  if (strncmp(name, "get_", 4) == 0) {
    if (const keyword_variable* k = find(system_alarms, name + 4))
      app_snmp_get_param(r->feature, name, k->variable, "", r->file);
    else if (listed(system_measurements, name))
      app_ctx.features.info_answer(r->feature, name, r->row);
    return;
  }
  if (strcmp(name, "set_ranConnectionState") == 0) {
    std::string v = value;
    app_snmp_set_param("internal.ran_connection", v.data());
  }
}

// The operation groups (update, file exchange, remote command): a variable per keyword, and the
// acceptance test of its set. A refused set is echoed with the value kept.
struct checked_variable {
  const char* suffix;
  const char* variable;
  app_result (*check)(const char* value);   // null: every set is stored; no set_ keyword: null too
  bool settable;
};

app_result update_command(const char* v) { return app_ctx.features.update_command(atoi(v)); }
app_result update_transid(const char* v) { return app_ctx.features.update_transid_check(v); }
app_result filex_command(const char* v) { return app_ctx.features.filexchange_command(atoi(v)); }
app_result filex_available(const char*) { return app_ctx.features.filexchange_available(); }
app_result filex_transid(const char* v) { return app_ctx.features.filexchange_transid_check(v); }
app_result command_command(const char* v) { return app_ctx.features.command_command(atoi(v)); }
app_result command_available(const char*) { return app_ctx.features.command_available(); }
app_result command_transid(const char* v) { return app_ctx.features.command_transid_check(v); }

const checked_variable update_variables[] = {
    {"updCommand", "update.command", update_command, true},
    {"updFailCause", "update.failcause", nullptr, false},
    {"updInstallDate", "update.installdate", nullptr, true},
    {"updSourceFile", "update.source", nullptr, true},
    {"updStatus", "update.status", nullptr, false},
    {"updTransactionId", "update.transid", update_transid, true},
};
const checked_variable filexchange_variables[] = {
    {"copyCommand", "filexchange.command", filex_command, true},
    {"copyDestinationFileTransfer", "filexchange.dest", filex_available, true},
    {"copyDirection", "filexchange.direction", filex_available, true},
    {"copyFailCause", "filexchange.failcause", nullptr, false},
    {"copySourceFileTransfer", "filexchange.source", filex_available, true},
    {"copyStatus", "filexchange.status", nullptr, false},
    {"copyTransactionId", "filexchange.transid", filex_transid, true},
};
const checked_variable command_variables[] = {
    {"command", "command.command", command_command, true},
    {"commandFailCause", "command.failcause", nullptr, false},
    {"commandInput", "command.input", command_available, true},
    {"commandOutput", "command.output", nullptr, false},
    {"commandStatus", "command.status", nullptr, false},
    {"commandTransactionId", "command.transid", command_transid, true},
};

template <size_t N>
void checked_keyword(const checked_variable (&table)[N], request* r, const char* name, const char* value) {
  const bool is_set = strncmp(name, "set_", 4) == 0;
  for (const checked_variable& k : table) {
    if (strcmp(k.suffix, name + 4) != 0) continue;
    if (is_set && !k.settable) return;
    if (is_set && (!k.check || k.check(value) == APP_RESULT_OK)) {
      std::string v = value;
      app_snmp_set_param(k.variable, v.data());
    }
    app_snmp_get_param(r->feature, name, k.variable, "", r->file);
    return;
  }
}

void update_keyword(request* r, const char* name, const char* value) { checked_keyword(update_variables, r, name, value); }
void filexchange_keyword(request* r, const char* name, const char* value) {
  checked_keyword(filexchange_variables, r, name, value);
}
void command_keyword(request* r, const char* name, const char* value) { checked_keyword(command_variables, r, name, value); }

// Spectrum rows are addressed by the modem's location; the variables by the modem's index.
const char* const spectrum_fields[][2] = {
    {"spectrumsTableCommand", "command"},   {"spectrumsTableDestinationFilename", "dest"},
    {"spectrumsTableDuration", "duration"}, {"spectrumsTableFailCause", "failcause"},
    {"spectrumsTableModemId", "modemid"},   {"spectrumsTableStatus", "status"},
    {"spectrumsTableTransactionId", "transid"},
};

void spectrum_keyword(request* r, const char* name, const char* value) {
  const app_features& f = app_ctx.features;
  if (strcmp(name, "get_spectrumsNumber") == 0) {
    f.spectrum_number();
    return;
  }
  const bool is_set = strncmp(name, "set_", 4) == 0;
  for (const auto& field : spectrum_fields) {
    if (strcmp(name + 4, field[0]) != 0) continue;
    int m = -1;
    const bool command = strcmp(field[1], "command") == 0;
    if (f.find_modem(static_cast<int8_t>(r->row), &m) != APP_RESULT_OK) {
      // A command for an unknown location is refused with its own answer; others are ignored.
      if (is_set && command) f.spectrum_command(r->row, atoi(value));
      return;
    }
    if (is_set && (strcmp(field[1], "failcause") == 0 || strcmp(field[1], "status") == 0)) return;
    char variable[64], extra[32];
    snprintf(variable, sizeof variable, "spectrum.id-%d.%s", m, field[1]);
    zvp_msg_row_extra(extra, sizeof extra, r->row);
    if (is_set) {
      app_result accepted;
      if (command) accepted = f.spectrum_command(r->row, atoi(value));
      else if (strcmp(field[1], "modemid") == 0) accepted = f.spectrum_modemid_check(m, value);
      else if (strcmp(field[1], "transid") == 0) accepted = f.spectrum_transid_check(m, value);
      else accepted = f.spectrum_available(m);
      if (accepted == APP_RESULT_OK) {
        std::string v = value;
        app_snmp_set_param(variable, v.data());
      }
    }
    app_snmp_get_param(r->feature, name, variable, extra, r->file);
    return;
  }
}

const char* const lan_module_keywords[] = {
    "get_lanModulesNumber", "get_lanModulesTableAntennaNumber", "get_lanModulesTableCentralFrequency",
    "get_lanModulesTableFrontRfHwVersion", "get_lanModulesTableHwVersion", "get_lanModulesTableId",
    "get_lanModulesTableLocation", "get_lanModulesTableMaxRxFrequency", "get_lanModulesTableMaxTxFrequency",
    "get_lanModulesTableMinRxFrequency", "get_lanModulesTableMinTxFrequency", "get_lanModulesTablePathWidth",
    "get_lanModulesTableRfFrontInputPathNumber", "get_lanModulesTableRfPathNumber", "get_lanModulesTableSwVersion",
    "get_lanModulesTableType",
};
const char* const wan_module_keywords[] = {
    "get_wanFirmwareDescr", "get_wanGsmDescr", "get_wanGsmType", "get_wanIccId", "get_wanImei",
    "get_wanLocation", "get_wanWlanType",
};

void lan_modules_keyword(request* r, const char* name, const char*) {
  if (listed(lan_module_keywords, name)) app_ctx.features.info_answer(r->feature, name, r->row);
}
void wan_module_keyword(request* r, const char* name, const char*) {
  if (listed(wan_module_keywords, name)) app_ctx.features.info_answer(r->feature, name, r->row);
}

void version_keyword(request* r, const char* name, const char*) {
  if (strcmp(name, "get_versionsNumber") == 0) app_ctx.features.info_answer(r->feature, name, r->row);
  else if (strcmp(name, "get_versionsUid") == 0) app_snmp_get_param(r->feature, name, "internal.uidVersions", "", r->file);
  else if (strcmp(name, "get_versionsTableDescr") == 0) r->version_descr = 1;
}

// The versions table is walked by the extension one row at a time; only the last row asked in
// an element is answered, after the walk.
void version_end(request* r) {
  if (r->version_descr) app_ctx.features.info_answer(r->feature, "get_versionsTableDescr", r->row);
}

void statistics_keyword(request* r, const char* name, const char*) {
  if (strcmp(name, "get_statsSlot") == 0) app_ctx.features.get_stats(r->row & 0xff);
  else if (strcmp(name, "get_statsList") == 0) app_ctx.features.send_stats_list();
}

// The extension hands a notification back to be sent as such (its own tests of the traps).
void notifications_keyword(request* r, const char* name, const char* value) {
  const int i = zvp_keywords_notification(name);
  if (i < 1 || i > 20) return;
  char extra[32] = "";
  if (i == 14 || i == 15) zvp_msg_row_extra(extra, sizeof extra, r->row);
  snmp_send_notification(i, extra, value);
}

struct feature_handler {
  const char* name;
  void (*keyword)(request*, const char*, const char*);
  void (*end)(request*);
};

const feature_handler features[] = {
    {"command", command_keyword, nullptr},
    {"configuration", configuration_keyword, configuration_end},
    {"filexchange", filexchange_keyword, nullptr},
    {"lanModules", lan_modules_keyword, nullptr},
    {"notifications", notifications_keyword, nullptr},
    {"spectrum", spectrum_keyword, nullptr},
    {"statistics", statistics_keyword, nullptr},
    {"system", system_keyword, nullptr},
    {"update", update_keyword, nullptr},
    {"version", version_keyword, version_end},
    {"wanModule", wan_module_keyword, nullptr},
};

}  // namespace

void app_snmp_xml_rx_event_start(const zvp_rx_message*, const char** attributes, const char* file) {
  const char** a = attributes;
  while (a && a[0] && strcmp(a[0], "feature") != 0) a += 2;
  if (!a || !a[0]) return;
  request r;
  r.feature = a[1];
  r.file = file;
  APP_DEBUG("[SNMP]Receive \"%s\" request(%d)\n", r.feature, zvp_keywords_snmp(r.feature));
  const feature_handler* handler = nullptr;
  for (const feature_handler& f : features)
    if (strcmp(f.name, r.feature) == 0) handler = &f;
  if (!handler) {
    APP_DEBUG("[SNMP]Unknown feature:%s\n", r.feature);
    return;
  }
  for (a += 2; a[0]; a += 2) {
    if (zvp_keywords_snmp(a[0]) < 0) continue;
    if (strcmp(a[0], "id") == 0) {
      r.row = atoi(a[1]);
      continue;
    }
    handler->keyword(&r, a[0], a[1]);
  }
  if (handler->end) handler->end(&r);
}
