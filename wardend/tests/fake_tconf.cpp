/*
 * Answers the configuration code's questions about system settings from the plain fields of
 * app_tconf, and logs its SNMP pushes as text. fake_tconf_hooks bundles these functions into the
 * hooks table; a test fills the context, runs the code under test and then reads g_pushed. The
 * readers return 2 with their outputs untouched while up is false, and 0 otherwise.
 */
#include "fake_tconf.h"

#include <cstdlib>
#include <cstring>

std::vector<std::string> g_pushed;

namespace {
// The text comes from strdup, so whoever receives it owns it and releases it with free.
char* dup(const std::string& s) { return strdup(s.c_str()); }
// Cuts a longer text to fit APP_TCONF_ADDRESS_ROOM, its NUL included.
void copy15(char* out, const std::string& s) { snprintf(out, APP_TCONF_ADDRESS_ROOM, "%s", s.c_str()); }

int get_ethernet_service(app_tconf* t, int* method, char* address, char* netmask, char* gateway, char* dns1,
                         char* dns2) {
  if (!t->up) return 2;
  *method = t->method;
  copy15(address, t->address);
  copy15(netmask, t->netmask);
  copy15(gateway, t->gateway);
  copy15(dns1, t->dns1);
  copy15(dns2, t->dns2);
  return 0;
}

// Having no wifi service is still a success: the result is 0 and both pointers are null.
int get_first_wifi_service(app_tconf* t, char** ssid, char** passphrase) {
  if (!t->up) return 2;
  *ssid = t->has_wifi ? dup(t->ssid) : nullptr;
  *passphrase = t->has_wifi ? dup(t->passphrase) : nullptr;
  return 0;
}

// One record more than needed is allocated, zeroed, so an empty list does not ask calloc for zero
// records.
int get_gsm_contexts(app_tconf* t, app_gsm_context** records, int* count) {
  if (!t->up) return 2;
  *count = static_cast<int>(t->gsm.size());
  *records = static_cast<app_gsm_context*>(calloc(t->gsm.size() + 1, sizeof(app_gsm_context)));
  for (size_t i = 0; i < t->gsm.size(); i++)
    (*records)[i] = {dup(t->gsm[i][0]), dup(t->gsm[i][1]), dup(t->gsm[i][2]), dup(t->gsm[i][3]), dup(t->gsm[i][4])};
  return 0;
}

int get_bearer_priority(app_tconf* t, int* ethernet, int* wifi, int* gsm) {
  if (!t->up) return 2;
  *ethernet = t->eth_prio;
  *wifi = t->wifi_prio;
  *gsm = t->gsm_prio;
  return 0;
}

// Unlike the GSM contexts, an empty list gives a null pointer with count 0.
int get_ntp_servers(app_tconf* t, app_ntp_server** list, int* count) {
  if (!t->up) return 2;
  *count = static_cast<int>(t->ntp.size());
  *list = nullptr;
  if (t->ntp.empty()) return 0;
  *list = static_cast<app_ntp_server*>(calloc(t->ntp.size(), sizeof(app_ntp_server)));
  for (size_t i = 0; i < t->ntp.size(); i++) (*list)[i] = {dup(t->ntp[i].first), t->ntp[i].second};
  return 0;
}

int get_param(const char*, const char* attribute, const char* variable, const char*, const char*) {
  g_pushed.push_back(std::string("get ") + attribute + " " + variable);
  return 1;
}

int send_msg(const char* payload, const char*, int) {
  g_pushed.push_back(std::string("send ") + payload);
  return 1;
}

}  // namespace

app_config_hooks fake_tconf_hooks() {
  app_config_hooks hooks{};
  hooks.get_param = get_param;
  hooks.send_msg = send_msg;
  // Filled by position: the order must follow the members of the hooks' tconf.
  hooks.tconf = {get_ethernet_service, get_first_wifi_service, get_gsm_contexts, get_bearer_priority, get_ntp_servers};
  return hooks;
}
