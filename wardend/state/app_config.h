// wardend's default settings and their synchronisation with the system-settings service.
//
// _configuration_setup opens the variable store, takes the WAN, bearer-priority and NTP
// settings from the settings service, creates every missing variable with its default and
// saves. The change handlers run the same synchronisation later (on the D-Bus main-loop thread)
// and push every changed value to the SNMP side. Values in var.xml win over defaults; values
// from the settings service win over both for the WAN, priority and NTP variables.
#pragma once

#include <cstdint>

#include "app_tconf.h"
#include "vos_mem.h"

// What the defaults need from the layers above, filled by the program before
// _configuration_setup (a test fills its stand-ins): the SNMP side, to which the change handlers
// push what changed (answer one variable unsolicited; send one composed message; 1 when sent),
// and the settings-service client's readers. A reader left empty counts as a failed call; an
// empty pusher sends nothing (logged).
struct app_config_hooks {
  int (*get_param)(const char* feature, const char* attribute, const char* variable, const char* extra,
                   const char* file);
  int (*send_msg)(const char* payload, const char* file, int nomode);
  app_tconf_readers tconf;
};
// Copies hooks; single-threaded, before the first synchronisation.
void app_config_set_hooks(const app_config_hooks& hooks);

constexpr int APP_CONFIG_GSM_CONTEXTS = 10;
constexpr int APP_CONFIG_SPECTRUM_RECORDS = 4;
constexpr int APP_CONFIG_ALARMS = 7;
// In the order of the alarm flags "internal.<name>_alarm".
extern const char* const app_config_alarm_names[APP_CONFIG_ALARMS];

// The start-up sequence; directory is the store's ("/user/wardend" on the gateway), tconf the
// settings-service client (null: none, every synchronisation fails and the defaults hold).
// The result of the store's load.
int _configuration_setup(const char* directory, app_tconf* tconf);

int _update_eth_conf_from_tconf(int sync);
int _update_wifi_conf_from_tconf(int sync);
int _update_gsm_context_conf_from_tconf(int sync);
int _update_bearers_priority_from_tconf(int sync);
int _update_ntp_servers_from_tconf(int sync);

// Settings-service change signals (daemon codes 2, 1 and 0).
void app_connman_configuration_changed();
void app_ofono_configuration_changed();
void app_ntp_configuration_changed();

// Removes every known variable from memory (context close, after the last save).
void _configuration_free();
void _gsm_contexts_free(app_gsm_context* records, int count);

int app_simulation_mode();
// internal.appstate as the previous run left it (0 when absent).
uint32_t app_config_previous_appstate();
// Whether alarm i was raised when the previous run stopped.
int app_config_alarm_raised(int i);
// Shared with the ConnMan apply task: the ConnMan synchronisation and the task exclude each other.
vos_mutex_t app_config_connman_mutex();
