/*
 * Carries the stored configuration over to the system's network, time and VPN services. Each apply
 * task waits if asked to, reads its variables, passes them to the settings service over D-Bus and
 * learns whether anything changed. Changed GSM contexts also start a VPN restart, which waits for
 * a route to the VPN server before it signals OpenVPN. Failures are logged, and the tasks return 0
 * in either case, so their result does not tell whether the settings were applied.
 */
#include "app_apply_tasks.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app_apply.h"
#include "app_config.h"
#include "app_info.h"
#include "app_log.h"
#include "app_sys.h"
#include "dbus_tconf.h"
#include "ntrt.h"
#include "vos_mem.h"
#include "vos_var.h"

namespace {

// Lets one GSM task at a time read the contexts and send them, so that two overlapping runs cannot
// interleave.
std::mutex gsm_mutex;

// Waits only when argument points to 1; null or another value means at once. The tasks call it
// before they take a lock or read a variable, so changes stored during the wait are applied by the
// same run and no lock is held while sleeping.
void debounce(void* argument) {
  if (argument != nullptr && *static_cast<int*>(argument) == 1) sleep(APP_APPLY_DEBOUNCE_S);
}

std::string text_var(const char* name) {
  char value[VOS_VAR_VAL_ROOM] = "";
  vos_var_get_val(name, value);
  return value;
}

// value starts as the fallback, which therefore stands whenever the read leaves it untouched.
uint32_t u32_var(const char* name, uint32_t fallback) {
  uint32_t value = fallback;
  vos_var_get_u32(name, &value);
  return value;
}

}  // namespace

int apply_ethernet_config() {
  const int method = static_cast<int>(u32_var("configuration.wan.ethernet.dhcp", 1));
  const std::string ip = text_var("configuration.wan.ethernet.default_ip");
  const std::string mask = text_var("configuration.wan.ethernet.default_netmask");
  const std::string gw = text_var("configuration.wan.ethernet.default_gw");
  const std::string dns1 = text_var("configuration.wan.ethernet.dns1");
  const std::string dns2 = text_var("configuration.wan.ethernet.dns2");
  int changed = 0;
  const int rc = wardendDbusTconfSetEthernetService(wardendDbusTconfContext(), method, ip.c_str(), mask.c_str(),
                                                    gw.c_str(), dns1.c_str(), dns2.c_str(), &changed);
  if (rc != 0)
    APP_ERROR("Error %d while setting ethernet service\n", rc);
  else if (!changed)
    APP_DEBUG("ETH config was already uptodate \n");
  return rc;
}

int apply_wifi_config() {
  const std::string ssid = text_var("configuration.wan.wlan.ssid");
  const std::string passphrase = text_var("configuration.wan.wlan.password");
  int changed = 0;
  const int rc = wardendDbusTconfSetWifiService(wardendDbusTconfContext(), ssid.c_str(), passphrase.c_str(), &changed);
  if (rc != 0)
    APP_ERROR("Error %d while setting wifi service %s\n", rc, ssid.c_str());
  else if (!changed)
    APP_DEBUG("Wifi config was already uptodate \n");
  return rc;
}

// Ethernet, Wi-Fi and bearer priorities are applied under one mutex as a single sequence. An error
// in one step does not stop the next. There is no return between lock and unlock, and an early one
// would leave the mutex held.
int app_apply_connman_config_task(void* argument) {
  debounce(argument);
  vos_mutex_t mutex = app_config_connman_mutex();
  vos_os_mutex_lock(mutex);
  apply_ethernet_config();
  apply_wifi_config();
  const int gsm = static_cast<int>(u32_var("configuration.wan.gsm.priority", 1));
  const int eth = static_cast<int>(u32_var("configuration.wan.ethernet.priority", 2));
  const int wlan = static_cast<int>(u32_var("configuration.wan.wlan.priority", 3));
  int changed = 0;
  // The call takes the priorities in the order ethernet, wlan, gsm, which differs from the order
  // in which they are read above.
  const int rc = wardendDbusTconfSetBearerPriority(wardendDbusTconfContext(), eth, wlan, gsm, &changed);
  if (rc != 0)
    APP_ERROR("Error %d while setting bearer priorities to %d, %d, %d\n", rc, eth, wlan, gsm);
  else if (!changed)
    APP_DEBUG("Bearer priority config was already uptodate \n");
  vos_os_mutex_unlock(mutex);
  APP_INFO("End of task ! \n");
  return 0;
}

int app_apply_gsm_config_task(void* argument) {
  debounce(argument);
  std::lock_guard<std::mutex> lock(gsm_mutex);
  std::vector<std::string> texts;   // owns the record texts
  // The records keep raw pointers into these strings. Growing the vector would move the strings
  // and leave those pointers dangling, so there is room from the start for the five fields of
  // every context. A sixth field needs a larger factor.
  texts.reserve(5 * APP_APPLY_GSM_CONTEXTS);
  std::vector<app_gsm_context> records;
  for (int i = 1; i <= APP_APPLY_GSM_CONTEXTS; ++i) {
    char name[64];
    auto field = [&](const char* what) {
      snprintf(name, sizeof name, "configuration.wan.gsm.%s%d", what, i);
      texts.push_back(text_var(name));
      return &texts.back()[0];
    };
    char* mcc = field("mcc");
    char* mnc = field("mnc");
    char* apn = field("apn");
    // A context without country code, network code or APN is left out, so the list may be shorter
    // than the table. Login and password may be empty.
    if (!*mcc || !*mnc || !*apn) continue;
    records.push_back({mcc, mnc, apn, field("login"), field("password")});
  }
  int changed = 0;
  const int rc = wardendDbusTconfSetGsmContexts(wardendDbusTconfContext(), records.data(),
                                                static_cast<int>(records.size()), &changed);
  if (rc != 0)
    APP_ERROR("Error %d while setting gsm contexts\n", rc);
  else if (!changed)
    APP_DEBUG("Gsm contexts were already uptodate\n");
  else
    app_vpn_restart_start();
  APP_INFO("End of task ! \n");
  return 0;
}

int app_apply_time_config_task(void* argument) {
  debounce(argument);
  const std::string ntp1 = text_var("configuration.time.ntp.ntp1");
  const std::string ntp2 = text_var("configuration.time.ntp.ntp2");
  const int period = static_cast<int>(u32_var("configuration.time.ntp.period", 12));
  std::vector<app_ntp_server> list;
  // The entries borrow the text of ntp1 and ntp2, which must outlive the call below. Empty servers
  // are left out, and both share the one period.
  if (!ntp1.empty()) list.push_back({const_cast<char*>(ntp1.c_str()), period});
  if (!ntp2.empty()) list.push_back({const_cast<char*>(ntp2.c_str()), period});
  int changed = 0;
  const int rc = wardendDbusTconfSetNtpServers(wardendDbusTconfContext(), list.data(), static_cast<int>(list.size()),
                                               &changed);
  if (rc != 0)
    APP_ERROR("Error %d while setting ntp servers\n", rc);
  else if (!changed)
    APP_DEBUG("NTP servers were already uptodate\n");
  APP_INFO("End of task !\n");
  return 0;
}

// Finds the interface that carries the VPN by asking for the route to the server named in the
// first matching remote line. Returns a copy that the caller frees, or null when there is no such
// line, no host or no route.
char* app_vpn_bearer_interface(const char* conf) {
  int end = 0;
  char* line = grep_regex_in_file(conf, "^remote ", &end);
  if (line == nullptr) {
    APP_ERROR("no VPN configuration found !\n");
    return nullptr;
  }
  const char* server = line + end + strspn(line + end, " \t");
  // For "remote  vpn.example 1194" the extra space is skipped and the host ends before the port,
  // giving vpn.example. It is copied because server points into line, which is freed next.
  const std::string host(server, strcspn(server, " \t\r\n"));
  free(line);
  ntrt_route_t route;
  if (host.empty() || ntrt_get_route_to_host(host.c_str(), &route) != 0) {
    APP_ERROR("Unable to get route for %s\n", "snmp");
    return nullptr;
  }
  APP_INFO("[%s] VPN interface found: %s\n", "snmp", route.interface);
  return strdup(route.interface);
}

char* app_get_current_vpn_bearer_interface() { return app_vpn_bearer_interface(APP_APPLY_VPN_SERVER_CONF); }

int app_apply_vpn_restart_task(void*) {
  APP_INFO("Thread %s created\n", "_app_restart_vpn_task");
  // The interface name is not used here; finding one shows that a route to the server exists. The
  // pause comes only between attempts, so 3 attempts would mean 2 pauses. If no attempt finds a
  // route, OpenVPN is not signalled.
  for (int attempt = 0; attempt < APP_APPLY_VPN_ATTEMPTS; ++attempt) {
    if (attempt > 0) sleep(APP_APPLY_VPN_ATTEMPT_S);
    char* bearer = app_get_current_vpn_bearer_interface();
    if (bearer == nullptr) continue;
    free(bearer);
    app_info_answer("system", "get_wanCurrentInterface", 0);
    // Only the process that is OpenVPN by its own name gets the signal, not whatever took a
    // stale process id.
    const int pid = pidof_first("openvpn");
    // SIGHUP makes OpenVPN restart its connection and read its configuration again. The loop ends
    // after this even when no such process was found.
    if (pid > 0) app_signal_named(pid, "openvpn", SIGHUP);
    break;
  }
  APP_INFO("End of task ! \n");
  return 0;
}
