#include "app_snmp_xml.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app_context.h"
#include "app_log.h"
#include "app_notify.h"
#include "app_snmp_param.h"
#include "app_snmp_send.h"
#include "vos_var.h"
#include "zvp_frame.h"
#include "zvp_keywords.h"
#include "zvp_msg.h"

constexpr size_t APP_CONFIGURATION_UID_LENGTH = 16;

namespace {

// What a get_ or set_ of an object does (the action column of zvp_objects.def).
enum snmp_action {
  SA_VARIABLE,         // answers the variable; a set that passes its rule is stored, then echoed
  SA_STORE,            // a set is stored, not echoed
  SA_INFO,             // answered by the device information
  SA_OPERATOR,         // the operator table: the variable's column with the row index
  SA_PRIORITY,         // the bearer priority table: row index = priority, value = interface
  SA_APPLY,            // the WAN settings are to be applied: a change is pending
  SA_RADIO_FILE,       // the radio daemon's configuration, carried in the envelope's file
  SA_VPN_FILE,         // the VPN client's configuration, the same way
  SA_SPECTRUM_NUMBER,  // the modem count
  SA_SPECTRUM_ROW,     // a spectrum record's column, by the modem at the row's location
  SA_VERSION_ROW,      // the versions table row, answered after the walk
  SA_STATS_SLOT,       // a statistics slot exported
  SA_STATS_LIST,       // the list of statistics slots
};

// What a set must pass before it is stored, or what it marks once stored (the rule column).
enum snmp_rule {
  SR_NONE,
  SR_MARK,                // the configuration changed: a new identifier is due
  SR_MARK_WAN,            // the same, and a WAN change is pending
  SR_UPDATE_COMMAND,
  SR_UPDATE_TRANSID,
  SR_FILEX_COMMAND,
  SR_FILEX_AVAILABLE,
  SR_FILEX_TRANSID,
  SR_COMMAND_COMMAND,
  SR_COMMAND_AVAILABLE,
  SR_COMMAND_TRANSID,
  SR_SPECTRUM_COMMAND,
  SR_SPECTRUM_AVAILABLE,
  SR_SPECTRUM_MODEMID,
  SR_SPECTRUM_TRANSID,
};

struct snmp_object {
  snmp_action action;
  snmp_rule rule;
  const char* variable;
};

#define ZVP_VALUE(name, feature, form, kind, rows, capacity, flags, number_default, action, rule, variable) \
  {SA_##action, SR_##rule, variable},
#define ZVP_ORDER(name, feature, action, rule, variable) {SA_##action, SR_##rule, variable},
const snmp_object objects[ZVP_OBJECT_COUNT] = {
#include "zvp_objects.def"
};

const char* const interface_names[] = {"unknown", "gsm", "ethernet", "wlan"};

void send_payload(const char* feature, const char* extra, const char* attribute, const char* value) {
  app_snmp_send_answer(feature, extra, attribute, value, nullptr);
}

void wan_change_pending() {
  char one[] = "1";
  app_snmp_set_param("internal.wan_configurationChange", one);
}

// app_snmp_set_param converts the value in place: the received text stays as it came.
bool store(const char* variable, const char* value) {
  std::string v = value;
  return app_snmp_set_param(variable, v.data()) == 1;
}

struct request {
  const char* feature;
  const char* file;
  int row = 0;
  int changed = 0;          // configuration: a set changed it, a new identifier is due
  int version_descr = 0;    // version: the table row is answered after the walk
};

// A stored set's mark: the configuration changed, and with a WAN setting a change is pending.
void mark(request* r, snmp_rule rule) {
  if (rule != SR_MARK && rule != SR_MARK_WAN) return;
  r->changed = 1;
  if (rule == SR_MARK_WAN) wan_change_pending();
}

// The acceptance of a set by its feature (modem: the index of the modem at the row's location).
app_result accepted(snmp_rule rule, const request* r, int modem, const char* value) {
  const app_features& f = app_ctx.features;
  switch (rule) {
    case SR_UPDATE_COMMAND: return f.update_command(atoi(value));
    case SR_UPDATE_TRANSID: return f.update_transid_check(value);
    case SR_FILEX_COMMAND: return f.filexchange_command(atoi(value));
    case SR_FILEX_AVAILABLE: return f.filexchange_available();
    case SR_FILEX_TRANSID: return f.filexchange_transid_check(value);
    case SR_COMMAND_COMMAND: return f.command_command(atoi(value));
    case SR_COMMAND_AVAILABLE: return f.command_available();
    case SR_COMMAND_TRANSID: return f.command_transid_check(value);
    case SR_SPECTRUM_COMMAND: return f.spectrum_command(r->row, atoi(value));
    case SR_SPECTRUM_AVAILABLE: return f.spectrum_available(modem);
    case SR_SPECTRUM_MODEMID: return f.spectrum_modemid_check(modem, value);
    case SR_SPECTRUM_TRANSID: return f.spectrum_transid_check(modem, value);
    case SR_NONE:
    case SR_MARK:
    case SR_MARK_WAN: break;
  }
  return APP_RESULT_OK;
}

// The echo carries what is stored: the value kept when the new one was refused or not stored.
void variable_keyword(request* r, const snmp_object& o, bool set, const char* name, const char* value) {
  const bool stored = set && accepted(o.rule, r, -1, value) == APP_RESULT_OK && store(o.variable, value);
  app_snmp_get_param(r->feature, name, o.variable, "", r->file);
  if (stored) mark(r, o.rule);
}

void operator_keyword(request* r, const snmp_object& o, bool set, const char* name, const char* value) {
  char variable[64], extra[32];
  snprintf(variable, sizeof variable, "configuration.wan.gsm.%s%d", o.variable, r->row);
  zvp_msg_row_extra(extra, sizeof extra, r->row);
  if (!set || !store(variable, value)) {
    app_snmp_get_param(r->feature, name, variable, extra, r->file);   // a refused set: the value kept
    return;
  }
  send_payload(r->feature, extra, name, value);
  mark(r, o.rule);
}

void priority_keyword(request* r, const snmp_object& o, bool set, const char* name, const char* value) {
  char variable[64], extra[32];
  zvp_msg_row_extra(extra, sizeof extra, r->row);
  if (set) {
    const int i = atoi(value);
    snprintf(variable, sizeof variable, "configuration.wan.%s.priority", interface_names[i >= 1 && i <= 3 ? i : 0]);
    if (store(variable, std::to_string(r->row).c_str())) {
      send_payload(r->feature, extra, name, std::to_string(i).c_str());
      mark(r, o.rule);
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
}

// Whole configuration files travel in the envelope's file.
void file_keyword(request* r, const snmp_object& o, bool set, const char* name) {
  const app_features& f = app_ctx.features;
  const bool radio = o.action == SA_RADIO_FILE;
  if (!set) {
    radio ? f.get_radio_config() : f.get_vpn_config();
    return;
  }
  if (!r->file) {
    APP_ERROR("%s without a file, ignored\n", name);
    return;
  }
  radio ? f.apply_radio_config(r->file) : f.apply_vpn_config(r->file);
  mark(r, o.rule);
}

// Spectrum rows are addressed by the modem's location; the variables by the modem's index.
void spectrum_keyword(request* r, const snmp_object& o, bool set, const char* name, const char* value) {
  const app_features& f = app_ctx.features;
  int m = -1;
  if (f.find_modem(static_cast<int8_t>(r->row), &m) != APP_RESULT_OK) {
    // A command for an unknown location is refused with its own answer; others are ignored.
    if (set && o.rule == SR_SPECTRUM_COMMAND) f.spectrum_command(r->row, atoi(value));
    return;
  }
  if (set && o.rule == SR_NONE) return;   // a column the extension only reads
  char variable[64], extra[32];
  snprintf(variable, sizeof variable, "spectrum.id-%d.%s", m, o.variable);
  zvp_msg_row_extra(extra, sizeof extra, r->row);
  if (set && accepted(o.rule, r, m, value) == APP_RESULT_OK) store(variable, value);
  app_snmp_get_param(r->feature, name, variable, extra, r->file);
}

void object_keyword(request* r, zvp_object id, bool set, const char* name, const char* value) {
  const snmp_object& o = objects[id];
  const app_features& f = app_ctx.features;
  switch (o.action) {
    case SA_VARIABLE: variable_keyword(r, o, set, name, value); break;
    case SA_STORE: store(o.variable, value); break;
    case SA_INFO: f.info_answer(r->feature, name, r->row); break;
    case SA_OPERATOR: operator_keyword(r, o, set, name, value); break;
    case SA_PRIORITY: priority_keyword(r, o, set, name, value); break;
    case SA_APPLY: mark(r, o.rule); break;
    case SA_RADIO_FILE:
    case SA_VPN_FILE: file_keyword(r, o, set, name); break;
    case SA_SPECTRUM_NUMBER: f.spectrum_number(); break;
    case SA_SPECTRUM_ROW: spectrum_keyword(r, o, set, name, value); break;
    case SA_VERSION_ROW: r->version_descr = 1; break;
    case SA_STATS_SLOT: f.get_stats(r->row & 0xff); break;
    case SA_STATS_LIST: f.send_stats_list(); break;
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
  app_snmp_get_param(r->feature, zvp_keywords_object_name(ZVP_OBJECT_confUid, false), "internal.uidConfiguration", "",
                     nullptr);
}

// The versions table is walked by the extension one row at a time; only the last row asked in
// an element is answered, after the walk.
void version_end(request* r) {
  if (r->version_descr)
    app_ctx.features.info_answer(r->feature, zvp_keywords_object_name(ZVP_OBJECT_versionsTableDescr, false), r->row);
}

// The extension hands a notification back to be sent as such (its own tests of the traps).
void notification_keyword(request* r, const char* name, const char* value) {
  const int i = zvp_keywords_notification(name);
  if (i < 1 || i >= ZVP_NOTIFICATION_KEYWORDS_END) return;
  char extra[32] = "";
  if (i == APP_NOTIFY_SPECTRUM || i == APP_NOTIFY_SPECTRUM_ABORTED) zvp_msg_row_extra(extra, sizeof extra, r->row);
  snmp_send_notification(i, extra, value);
}

}  // namespace

void app_snmp_xml_rx_event_start(const zvp_rx_message*, const char** attributes, const char* file) {
  const char** a = attributes;
  while (a && a[0] && strcmp(a[0], "feature") != 0) a += 2;
  if (!a || !a[0]) return;
  request r;
  r.feature = a[1];
  r.file = file;
  APP_DEBUG("[SNMP]Receive \"%s\" request(%d)\n", r.feature, zvp_keywords_snmp(r.feature));
  const int32_t feature = zvp_keywords_feature(r.feature);
  if (feature < 0) {
    APP_DEBUG("[SNMP]Unknown feature:%s\n", r.feature);
    return;
  }
  // Names outside the keyword table are passed over: no object, no notification handed back.
  for (a += 2; a[0]; a += 2) {
    if (strcmp(a[0], "id") == 0) {
      r.row = atoi(a[1]);
      continue;
    }
    if (feature == ZVP_FEATURE_notifications) {
      notification_keyword(&r, a[0], a[1]);
      continue;
    }
    // A keyword of another feature's object is not this element's.
    bool set = false;
    const int32_t id = zvp_keywords_object(a[0], &set);
    if (id >= 0 && zvp_objects[id].feature == feature) object_keyword(&r, static_cast<zvp_object>(id), set, a[0], a[1]);
  }
  if (feature == ZVP_FEATURE_configuration) configuration_end(&r);
  if (feature == ZVP_FEATURE_version) version_end(&r);
}
