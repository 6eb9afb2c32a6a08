#include "app_apply.h"

#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include "app_context.h"
#include "app_log.h"

namespace {

std::atomic<bool> running[APP_APPLY_COUNT];

const char* const task_names[APP_APPLY_COUNT] = {
    "app_apply_connman_config_task", "app_apply_gsm_config_task", "app_apply_time_config_task",
    "_app_restart_vpn_task"};

const char* const connman_variables[] = {
    "configuration.wan.ethernet.dhcp",       "configuration.wan.ethernet.default_ip",
    "configuration.wan.ethernet.default_netmask", "configuration.wan.ethernet.default_gw",
    "configuration.wan.wlan.ssid",           "configuration.wan.wlan.mode",
    "configuration.wan.wlan.password",       "configuration.wan.gsm.priority",
    "configuration.wan.wlan.priority",       "configuration.wan.ethernet.priority",
};
// Operator rows carry their index at the end of the name.
const char* const gsm_prefixes[] = {
    "configuration.wan.gsm.apn", "configuration.wan.gsm.login", "configuration.wan.gsm.password",
    "configuration.wan.gsm.mcc", "configuration.wan.gsm.mnc",
};
const char* const time_variables[] = {
    "configuration.time.ntp.period", "configuration.time.ntp.ntp1", "configuration.time.ntp.ntp2",
    "configuration.time.master", "configuration.time.source",
};

template <size_t N>
bool listed(const char* const (&names)[N], const char* variable) {
  for (const char* n : names)
    if (strcmp(n, variable) == 0) return true;
  return false;
}

// A task started by a store waits for the settings sent with it before it reads the store.
void run(app_apply_task task) {
  const int after_set = 1;
  APP_INFO("apply task %s started\n", task_names[task]);
  const app_features& f = app_ctx.features;
  void (*const tasks[APP_APPLY_COUNT])(int) = {f.apply_connman, f.apply_gsm, f.apply_time, f.apply_vpn_restart};
  tasks[task](after_set);
  running[task] = false;
}

}  // namespace

app_apply_task app_apply_task_for(const char* variable) {
  if (listed(connman_variables, variable)) return APP_APPLY_CONNMAN;
  for (const char* p : gsm_prefixes)
    if (strncmp(variable, p, strlen(p)) == 0) return APP_APPLY_GSM;
  if (listed(time_variables, variable)) return APP_APPLY_TIME;
  return APP_APPLY_NONE;
}

int app_apply_start(app_apply_task task) {
  if (task < 0 || task >= APP_APPLY_COUNT) return -1;
  if (running[task].exchange(true)) return 0;
  try {
    std::thread(run, task).detach();
  } catch (const std::system_error& error) {
    running[task] = false;
    APP_ERROR("apply task %s not started: %s\n", task_names[task], error.what());
    return -1;
  }
  return 1;
}

void app_vpn_restart_start() { app_apply_start(APP_APPLY_VPN); }

int app_apply_running(app_apply_task task) {
  return task >= 0 && task < APP_APPLY_COUNT && running[task] ? 1 : 0;
}

void app_apply_init() {
  for (auto& r : running) r = false;
}
