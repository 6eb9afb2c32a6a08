/*
 * Fills the variable tree with wardend's configuration and state at start, then keeps its network
 * part in step with the settings read through the tconf hooks. Setup loads the saved tree,
 * overlays what the hooks report, adds defaults for what is still absent and saves the result.
 * Later the change handlers rerun the same update functions with sync set, so that new values also
 * go out through the SNMP hooks. Hooks, the tconf handle and the mutex are file-wide state, so the
 * hooks have to be installed before setup and setup has to run before a handler.
 */
#include "app_config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "app_log.h"
#include "vos_var.h"
#include "zvp_frame.h"
#include "zvp_msg.h"

// Build settings (see CMakeLists.txt): the factory WLAN pass phrase, NTP servers and DNS resolvers.
#ifndef WARDEND_DEFAULT_WLAN_PASSPHRASE
#error "WARDEND_DEFAULT_WLAN_PASSPHRASE is a build setting"
#endif

// The order matters: an index into this table is also the index into g_alarm_raised. The names
// become variable names, so entry 0 is stored as internal.cpu_alarm.
const char* const app_config_alarm_names[APP_CONFIG_ALARMS] = {
    "cpu", "ram", "gps", "temperature", "rssi", "diskSystem", "diskUser"};

namespace {

// Borrowed from the caller of _configuration_setup and not freed here. While it is null, the
// update functions warn and return -1 without touching the tree.
app_tconf* g_tconf;
app_config_hooks g_hooks;
uint32_t g_previous_appstate;
int g_alarm_raised[APP_CONFIG_ALARMS];
int g_simulation;
vos_mutex_t g_connman_mutex;

// The pattern must hold exactly one %d. A result over 127 characters is cut, which would make two
// long names collide.
std::string fmt(const char* pattern, int i) {
  char name[128];
  snprintf(name, sizeof name, pattern, i);
  return name;
}

// ---- defaults

void default_u32(const char* name, uint32_t value) {
  // Existence alone decides, so a loaded value or one just taken from tconf wins over the default,
  // even when it is zero or empty.
  if (!vos_var_exists(name)) vos_var_set_u32(name, value);
}
void default_s32(const char* name, int32_t value) {
  if (!vos_var_exists(name)) vos_var_set_s32(name, value);
}
void default_val(const char* name, const char* text) {
  if (!vos_var_exists(name)) vos_var_set_val(name, text);
}

struct u32_default { const char* name; uint32_t value; };
struct s32_default { const char* name; int32_t value; };

// Tests only the group node, so a group that already has one variable is not completed. It
// therefore has to run before anything else creates a name under configuration.dm.
void create_dm_group() {
  if (vos_var_exists("configuration.dm")) return;
  static const u32_default u32s[] = {
      {"configuration.dm.door_threshold", 5},        {"configuration.dm.stats_period", 1},
      {"configuration.dm.cpu_threshold", 95},        {"configuration.dm.cpu_hysteresis", 10},
      {"configuration.dm.diskSystem_threshold", 90}, {"configuration.dm.diskSystem_hysteresis", 10},
      {"configuration.dm.diskUser_threshold", 90},   {"configuration.dm.diskUser_hysteresis", 10},
      {"configuration.dm.ram_threshold", 90},        {"configuration.dm.ram_hysteresis", 10},
      {"configuration.dm.gps_threshold", 360}};
  for (const u32_default& d : u32s) vos_var_set_u32(d.name, d.value);
  vos_var_set_val("configuration.dm.whitelist", "");
  vos_var_set_s32("configuration.dm.temp_threshold", 80);
  vos_var_set_s32("configuration.dm.temp_hysteresis", 10);
}

void create_internal() {
  // The first variable stands for all three, which are created together.
  if (!vos_var_exists("internal.door_last_open")) {
    vos_var_set_u32("internal.door_last_open", 0);
    vos_var_set_u32("internal.door_last_close", 0);
    vos_var_set_u32("internal.door_opened", 0);
  }
  for (int i = 0; i < APP_CONFIG_ALARMS; i++) {
    std::string name = std::string("internal.") + app_config_alarm_names[i] + "_alarm";
    uint32_t raised = 0;
    // A result of 2 means that a number was read. It restores the alarm state of the previous run
    // into the cache; a variable that exists but does not read as a number is left alone and
    // counts as not raised.
    if (vos_var_get_u32(name.c_str(), &raised) == 2) g_alarm_raised[i] = raised != 0;
    else if (!vos_var_exists(name.c_str())) vos_var_set_u32(name.c_str(), 0);
  }
  default_u32("internal.gps_last_fix", static_cast<uint32_t>(time(nullptr)));
  default_val("internal.gsmDescr", "");
  default_val("internal.imei", "");
  default_s32("internal.ran_connection", 0);
  default_u32("internal.ran_ts_connection", 0);
  default_u32("internal.wan_configurationChange", 0);
  default_u32("internal.previousConfigRestoration", 0);
  default_val("internal.uidVersions", "");
  char uid[VOS_VAR_VAL_ROOM];
  // An empty identifier is replaced just like an absent one, unlike the defaults above, which keep
  // an empty text.
  if (vos_var_get_val("internal.uidConfiguration", uid) != 2 || uid[0] == '\0')
    vos_var_set_val("internal.uidConfiguration", "BADBADBADBAD");
}

void create_configuration() {
  default_val("configuration", "plateform");
  // Comes before the other configuration.dm defaults: setting one of them first would create the
  // node and make create_dm_group skip its whole set.
  create_dm_group();
  default_u32("configuration.dm.config_rollback_tmo_mn", 30);
  default_s32("configuration.dm.rssi_threshold", -90);
  default_s32("configuration.dm.rssi_hysteresis", 5);
  default_u32("configuration.time.sourceAux", 1);
  default_u32("configuration.time.master", 2);
  default_u32("configuration.time.ntp.period", 12);
  default_val("configuration.time.ntp.ntp1", WARDEND_DEFAULT_NTP1);
  default_val("configuration.time.ntp.ntp2", WARDEND_DEFAULT_NTP2);
  default_val("configuration.wan.protocol", "snmp");
  default_val("configuration.wan.wlan.ssid", "my-wifi-vnx");
  default_val("configuration.wan.wlan.mode", "wpa");
  default_val("configuration.wan.wlan.password", WARDEND_DEFAULT_WLAN_PASSPHRASE);
  default_u32("configuration.wan.wlan.priority", 3);
  if (!vos_var_exists("configuration.wan.gsm")) vos_var_set_u32("configuration.wan.gsm.priority", 2);
  default_u32("configuration.wan.ethernet.dhcp", 1);
  default_val("configuration.wan.ethernet.default_ip", "192.168.4.155");
  default_val("configuration.wan.ethernet.default_netmask", "255.255.255.0");
  default_val("configuration.wan.ethernet.default_gw", "192.168.4.1");
  default_val("configuration.wan.ethernet.dns1", WARDEND_DEFAULT_DNS1);
  default_val("configuration.wan.ethernet.dns2", WARDEND_DEFAULT_DNS2);
  default_u32("configuration.wan.ethernet.priority", 1);
  if (!vos_var_exists("configuration.lan.interferers")) {
    vos_var_set_u32("configuration.lan.interferers.duration_threshold", 10);
    vos_var_set_s32("configuration.lan.interferers.pwr_threshold", -100);
  }
}

// The groups of the long operations, each created whole when its node is absent.
void create_operations() {
  if (!vos_var_exists("filexchange")) {
    vos_var_set_u32("filexchange.command", 0);
    vos_var_set_u32("filexchange.direction", 0);
    for (const char* n : {"filexchange.dest", "filexchange.failcause", "filexchange.source", "filexchange.transid"})
      vos_var_set_val(n, "");
    vos_var_set_u32("filexchange.status", 1);
  }
  if (!vos_var_exists("update")) {
    vos_var_set_u32("update.command", 0);
    for (const char* n : {"update.failcause", "update.installdate", "update.source", "update.transid"})
      vos_var_set_val(n, "");
    vos_var_set_u32("update.status", 1);
  }
  if (!vos_var_exists("command")) {
    vos_var_set_u32("command.command", 0);
    // The length of 5 counts the four letters and the terminating NUL.
    vos_var_set_char("command.input", "none", 5);
    for (const char* n : {"command.output", "command.failcause", "command.transid"}) vos_var_set_val(n, "");
    vos_var_set_u32("command.status", 1);
  }
  if (!vos_var_exists("spectrum")) {
    // Records are numbered from 0, unlike the GSM rows, which start at 1.
    for (int i = 0; i < APP_CONFIG_SPECTRUM_RECORDS; i++) {
      vos_var_set_u32(fmt("spectrum.id-%d.status", i).c_str(), 1);
      for (const char* f : {"dest", "transid", "modemid", "failcause"})
        vos_var_set_val(fmt((std::string("spectrum.id-%d.") + f).c_str(), i).c_str(), "");
      vos_var_set_u32(fmt("spectrum.id-%d.duration", i).c_str(), 0);
      vos_var_set_u32(fmt("spectrum.id-%d.command", i).c_str(), 0);
    }
  }
}

// ---- synchronisation

// Stores text when the stored one differs (an absent one counts as the empty text, unless
// absent_differs); whether it stored.
bool store_val_if_changed(const char* name, const char* text, bool absent_differs = false) {
  char stored[VOS_VAR_VAL_ROOM] = "";
  int found = vos_var_get_val(name, stored);
  // With the default flag, an absent variable and an empty text count as equal and nothing is
  // created. During setup this lets create_configuration supply its default afterwards, for
  // example for an SSID that tconf reports as empty.
  if ((found == 2 || !absent_differs) && strncmp(stored, text, VOS_VAR_VAL_ROOM - 1) == 0) return false;
  vos_var_set_val(name, text);
  return true;
}

// Hands the hook the variable's name, not its value, so the new value must be in the tree before
// this is called. With sync 0, as during setup, it does nothing.
void push(int sync, const char* attribute, const char* variable) {
  if (!sync) return;
  if (!g_hooks.get_param) {
    APP_ERROR("no SNMP side to push %s to\n", variable);
    return;
  }
  g_hooks.get_param("configuration", attribute, variable, "", nullptr);
}

// One row's answer of the configuration feature, pushed unasked.
void send_row(int row, const char* attribute, const char* value) {
  if (!g_hooks.send_msg) {
    APP_ERROR("no SNMP side to send to\n");
    return;
  }
  char extra[32];
  char payload[ZVP_FRAME_MAX];
  // A negative result from either builder means that the text did not fit or could not be formed;
  // the row is then logged and dropped rather than sent incomplete.
  if (zvp_msg_row_extra(extra, sizeof extra, row) < 0 ||
      zvp_msg_get_answer(payload, sizeof payload, "configuration", extra, attribute, value) < 0) {
    APP_ERROR("row %d of %s cannot travel in a message, not sent\n", row, attribute);
    return;
  }
  g_hooks.send_msg(payload, nullptr, 0);
}

const char* text_or_empty(const char* t) { return t ? t : ""; }

// Setup sets the marker last, just before its own save, and _configuration_free removes it
// together with the internal group.
void save_if_loaded() {
  if (vos_var_exists("internal.context_loaded")) vos_var_save();
}

}  // namespace

int _update_eth_conf_from_tconf(int sync) {
  int method = 0;
  char address[APP_TCONF_ADDRESS_ROOM] = "", netmask[APP_TCONF_ADDRESS_ROOM] = "",
       gateway[APP_TCONF_ADDRESS_ROOM] = "", dns1[APP_TCONF_ADDRESS_ROOM] = "", dns2[APP_TCONF_ADDRESS_ROOM] = "";
  const auto reader = g_hooks.tconf.get_ethernet_service;
  if (!g_tconf || !reader || reader(g_tconf, &method, address, netmask, gateway, dns1, dns2) != 0) {
    APP_WARNING("Fail to get eth conf from tconf");
    return -1;
  }
  uint32_t stored = 0;
  // An absent or unreadable value counts as changed, so the first run always stores the method.
  if (vos_var_get_u32("configuration.wan.ethernet.dhcp", &stored) != 2 || stored != static_cast<uint32_t>(method)) {
    vos_var_set_u32("configuration.wan.ethernet.dhcp", static_cast<uint32_t>(method));
    push(sync, "get_confWanEthDhcp", "configuration.wan.ethernet.dhcp");
  }
  // Only method 2 brings addresses worth storing. With any other method, say 1, the method itself
  // is stored and the default_ip to dns2 variables keep their values.
  if (method != 2) return 0;
  const struct { const char* variable; const char* attribute; const char* text; } pairs[] = {
      {"configuration.wan.ethernet.default_ip", "get_confWanEthDefaultIp", address},
      {"configuration.wan.ethernet.default_netmask", "get_confWanEthDefaultNetmask", netmask},
      {"configuration.wan.ethernet.default_gw", "get_confWanEthDefaultGateway", gateway},
      {"configuration.wan.ethernet.dns1", "get_confWanEthDns1", dns1},
      {"configuration.wan.ethernet.dns2", "get_confWanEthDns2", dns2},
  };
  for (const auto& p : pairs) {
    char text[APP_TCONF_ADDRESS_ROOM];
    snprintf(text, sizeof text, "%s", p.text);   // the service's texts are at most 15 characters
    if (store_val_if_changed(p.variable, text)) push(sync, p.attribute, p.variable);
  }
  return 0;
}

int _update_wifi_conf_from_tconf(int sync) {
  char* ssid = nullptr;
  char* passphrase = nullptr;
  const auto reader = g_hooks.tconf.get_first_wifi_service;
  if (!g_tconf || !reader || reader(g_tconf, &ssid, &passphrase) != 0) {
    APP_WARNING("Fail to get wifi conf from tconf");
    return -1;
  }
  // The texts belong to this function after a successful read and may be null, which is stored as
  // empty. They are freed only after both comparisons.
  if (store_val_if_changed("configuration.wan.wlan.ssid", text_or_empty(ssid)))
    push(sync, "get_confWanWlanSsid", "configuration.wan.wlan.ssid");
  if (store_val_if_changed("configuration.wan.wlan.password", text_or_empty(passphrase)))
    push(sync, "get_confWanWlanPassword", "configuration.wan.wlan.password");
  free(ssid);
  free(passphrase);
  return 0;
}

// Releases what the get_gsm_contexts hook allocated: the five texts of each record, then the
// array. The count must be the one the hook returned with it.
void _gsm_contexts_free(app_gsm_context* records, int count) {
  if (!records) return;
  for (int i = 0; i < count; i++) {
    free(records[i].mcc);
    free(records[i].mnc);
    free(records[i].apn);
    free(records[i].login);
    free(records[i].password);
  }
  free(records);
}

int _update_gsm_context_conf_from_tconf(int sync) {
  app_gsm_context* records = nullptr;
  int n = 0;
  const auto reader = g_hooks.tconf.get_gsm_contexts;
  if (!g_tconf || !reader || reader(g_tconf, &records, &n) != 0) {
    APP_WARNING("Fail to get gsm context conf from tconf");
    return -1;
  }
  APP_DEBUG("found %d contexts", n);
  static const struct { const char* pattern; const char* attribute; } fields[] = {
      {"configuration.wan.gsm.mcc%d", "get_confWanOperatorTableMCC"},
      {"configuration.wan.gsm.mnc%d", "get_confWanOperatorTableMNC"},
      {"configuration.wan.gsm.apn%d", "get_confWanOperatorTableAPN"},
      {"configuration.wan.gsm.login%d", "get_confWanOperatorTableLogin"},
      {"configuration.wan.gsm.password%d", "get_confWanOperatorTablePassword"},
  };
  // Walks the fixed number of rows, not the n contexts found, so rows of removed contexts are
  // blanked. With n = 2, rows 1 and 2 take records[0] and records[1] and the later rows become
  // empty; contexts beyond the last row are ignored.
  for (int i = 1; i <= APP_CONFIG_GSM_CONTEXTS; i++) {
    for (size_t f = 0; f < std::size(fields); f++) {
      std::string name = fmt(fields[f].pattern, i);
      const char* value = "";
      if (i <= n) {
        const app_gsm_context& c = records[i - 1];
        const char* values[] = {c.mcc, c.mnc, c.apn, c.login, c.password};
        value = text_or_empty(values[f]);
        // Here an absent variable counts as different even for an empty text, so that every row
        // exists after the first run.
        if (!store_val_if_changed(name.c_str(), value, true)) continue;
      } else {
        char stored[VOS_VAR_VAL_ROOM] = "";
        // A row that is already empty is skipped, which keeps unused rows from being sent again at
        // each change.
        if (vos_var_get_val(name.c_str(), stored) == 2 && stored[0] == '\0') continue;
        vos_var_set_val(name.c_str(), "");
      }
      if (sync) {
        char stored[VOS_VAR_VAL_ROOM] = "";
        // Reads the value back, so the message carries what the tree holds rather than the text
        // from tconf.
        vos_var_get_val(name.c_str(), stored);
        send_row(i, fields[f].attribute, stored);
      }
    }
  }
  _gsm_contexts_free(records, n);
  return 0;
}

int _update_bearers_priority_from_tconf(int sync) {
  int eth = 0, wifi = 0, gsm = 0;
  const auto reader = g_hooks.tconf.get_bearer_priority;
  if (!g_tconf || !reader || reader(g_tconf, &eth, &wifi, &gsm) != 0) {
    APP_WARNING("Fail to get bearer priorities from tconf");
    return -1;
  }
  APP_DEBUG("ethPrio:%d wifiPrio:%d gsmPrio:%d", eth, wifi, gsm);
  vos_var_set_u32("configuration.wan.gsm.priority", static_cast<uint32_t>(gsm));
  vos_var_set_u32("configuration.wan.wlan.priority", static_cast<uint32_t>(wifi));
  vos_var_set_u32("configuration.wan.ethernet.priority", static_cast<uint32_t>(eth));
  if (sync == 1) {
    static const char* const bearers[] = {"gsm", "ethernet", "wlan"};
    for (int b = 1; b <= 3; b++) {
      uint32_t p = 0;
      vos_var_get_u32(("configuration.wan." + std::string(bearers[b - 1]) + ".priority").c_str(), &p);
      // The priority is the row and the bearer's number is the value: 1 gsm, 2 ethernet, 3 wlan.
      // With priorities ethernet 1, gsm 2 and wlan 3, row 2 gets "1", row 1 gets "2" and row 3
      // gets "3".
      send_row(static_cast<int>(p), "get_confWanInterfacesPriorityTable", std::to_string(b).c_str());
    }
  }
  return 0;
}

int _update_ntp_servers_from_tconf(int sync) {
  app_ntp_server* list = nullptr;
  int n = 0;
  const auto reader = g_hooks.tconf.get_ntp_servers;
  if (!g_tconf || !reader || reader(g_tconf, &list, &n) != 0) {
    APP_WARNING("Fail to get NTP servers from tconf");
    return -1;
  }
  APP_DEBUG("found %d NTP servers", n);
  // An empty list is a valid answer: both servers are stored as empty, which also keeps the
  // built-in defaults from replacing them during setup. The period keeps its value.
  if (n == 0) {
    vos_var_set_val("configuration.time.ntp.ntp1", "");
    vos_var_set_val("configuration.time.ntp.ntp2", "");
  } else {
    vos_var_set_val("configuration.time.ntp.ntp1", text_or_empty(list[0].server));
    // Only the first server's period is used, since the tree has a single period for both.
    vos_var_set_u32("configuration.time.ntp.period", static_cast<uint32_t>(list[0].period));
    vos_var_set_val("configuration.time.ntp.ntp2", n > 1 ? text_or_empty(list[1].server) : "");
  }
  for (int i = 0; i < n; i++) free(list[i].server);
  free(list);
  // Unlike the Ethernet and WLAN updates, these three go out at every call with sync set, changed
  // or not.
  push(sync, "get_confTimeNtp1", "configuration.time.ntp.ntp1");
  push(sync, "get_confTimeNtp2", "configuration.time.ntp.ntp2");
  push(sync, "get_confTimePeriodRes", "configuration.time.ntp.period");
  return 0;
}

void app_config_set_hooks(const app_config_hooks& hooks) { g_hooks = hooks; }

int _configuration_setup(const char* directory, app_tconf* tconf) {
  g_tconf = tconf;
  // Created once and kept, so a repeated setup does not replace a mutex that another thread may
  // hold.
  if (!g_connman_mutex) g_connman_mutex = vos_os_mutex_create("connman_conf");
  for (int& raised : g_alarm_raised) raised = 0;
  int loaded = vos_var_init(directory);
  g_previous_appstate = 0;
  // Has to be read before the next line overwrites it with the state of this run; it stays 0 when
  // nothing was saved.
  vos_var_get_u32("internal.appstate", &g_previous_appstate);
  vos_var_set_u32("internal.appstate", 1);

  // The tconf values go in before the defaults, which then fill only the gaps. A failing update is
  // not fatal: its variables keep the loaded values or get defaults below.
  _update_eth_conf_from_tconf(0);
  _update_wifi_conf_from_tconf(0);
  _update_gsm_context_conf_from_tconf(0);
  _update_bearers_priority_from_tconf(0);
  _update_ntp_servers_from_tconf(0);
  APP_INFO("Configurations loaded from tconf");

  create_internal();
  create_configuration();
  create_operations();

  // A status loaded from the previous run is put back to the value a fresh group gets, because the
  // create functions leave existing groups untouched.
  vos_var_set_u32("filexchange.status", 1);
  vos_var_set_u32("command.status", 1);
  for (int i = 0; i < APP_CONFIG_SPECTRUM_RECORDS; i++) vos_var_set_u32(fmt("spectrum.id-%d.status", i).c_str(), 1);

  vos_var_set_u32("internal.context_loaded", 1);
  vos_var_save();
  g_simulation = vos_var_exists("simulation") == 2;
  // The result of the load is only passed on; even when it reports a failure, the tree has been
  // completed and saved by now.
  return loaded;
}

void app_connman_configuration_changed() {
  APP_INFO("app_connman_configuration_changed (tconf says)!");
  // Keeps the three updates together for others that take the same mutex through
  // app_config_connman_mutex. It is released before the save, and the GSM and NTP handlers do not
  // take it.
  vos_os_mutex_lock(g_connman_mutex);
  _update_bearers_priority_from_tconf(1);
  _update_eth_conf_from_tconf(1);
  _update_wifi_conf_from_tconf(1);
  vos_os_mutex_unlock(g_connman_mutex);
  save_if_loaded();
}

void app_ofono_configuration_changed() {
  APP_INFO("app_ofono_configuration_changed (tconf says)!");
  _update_gsm_context_conf_from_tconf(1);
  save_if_loaded();
}

void app_ntp_configuration_changed() {
  APP_INFO("app_ntp_configuration_changed (tconf says)!");
  _update_ntp_servers_from_tconf(1);
  save_if_loaded();
}

void _configuration_free() {
  // Deleting a group node removes every variable under it.
  for (const char* group : {"internal", "configuration", "filexchange", "update", "command", "spectrum"})
    vos_var_delete(group);
}

int app_simulation_mode() { return g_simulation; }
uint32_t app_config_previous_appstate() { return g_previous_appstate; }
// Gives the state restored at setup, in the order of app_config_alarm_names; an index out of range
// reads as not raised.
int app_config_alarm_raised(int i) { return i >= 0 && i < APP_CONFIG_ALARMS ? g_alarm_raised[i] : 0; }
vos_mutex_t app_config_connman_mutex() { return g_connman_mutex; }
