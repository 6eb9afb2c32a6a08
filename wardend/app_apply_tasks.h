// What the apply tasks do: push the stored WAN (ConnMan), GSM (oFono contexts) and NTP settings
// into the system-settings service. app_apply.h starts them, at most one of each at a time.
//
// argument: a pointer to an int; 1 (what a SET passes) waits APP_APPLY_DEBOUNCE_S first, so that
// the settings a manager sends together are applied by one run. Each returns 0.
#pragma once

constexpr unsigned APP_APPLY_DEBOUNCE_S = 2;
constexpr int APP_APPLY_GSM_CONTEXTS = 10;

int app_apply_connman_config_task(void* argument);
int app_apply_gsm_config_task(void* argument);
int app_apply_time_config_task(void* argument);
int apply_ethernet_config();
int apply_wifi_config();
