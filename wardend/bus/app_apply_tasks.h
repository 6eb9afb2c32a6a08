// What the apply tasks do: push the stored WAN (ConnMan), GSM (oFono contexts) and NTP settings
// into the system-settings service, and make OpenVPN reconnect over the bearer that now routes
// to its server. app_apply.h starts them, at most one of each at a time.
//
// argument: a pointer to an int; 1 (what a SET passes) waits APP_APPLY_DEBOUNCE_S first, so that
// the settings a manager sends together are applied by one run. Each returns 0.
#pragma once

constexpr unsigned APP_APPLY_DEBOUNCE_S = 2;
constexpr int APP_APPLY_GSM_CONTEXTS = 10;
// The VPN configuration whose "remote" line names the server; the bearer lookup's tries.
constexpr const char* APP_APPLY_VPN_SERVER_CONF = "/etc/openvpn/wardend.conf";
constexpr int APP_APPLY_VPN_ATTEMPTS = 10;
constexpr unsigned APP_APPLY_VPN_ATTEMPT_S = 1;

int app_apply_connman_config_task(void* argument);
int app_apply_gsm_config_task(void* argument);
int app_apply_time_config_task(void* argument);
// Up to APP_APPLY_VPN_ATTEMPTS lookups of the bearer, then OpenVPN gets SIGHUP (argument unused).
int app_apply_vpn_restart_task(void* argument);
// The interface of the route to the server of conf's first "remote" line, as a heap text
// (free()), or null (logged). The no-argument form reads APP_APPLY_VPN_SERVER_CONF.
char* app_vpn_bearer_interface(const char* conf);
char* app_get_current_vpn_bearer_interface();
int apply_ethernet_config();
int apply_wifi_config();
