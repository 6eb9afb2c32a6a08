// The apply tasks: work that a changed setting requires (WAN bearers, cellular operators, time
// sources, the VPN's bearer). A store of one of their variables starts the task on a detached
// thread; a task runs at most once at a time, and a store while it runs starts nothing more and
// is not queued (the running task reads the store as it goes). The tasks' work is in the
// program's table (app_features.h).
#pragma once

enum app_apply_task {
  APP_APPLY_NONE = -1,
  APP_APPLY_CONNMAN = 0,   // WAN bearers
  APP_APPLY_GSM,           // cellular operators
  APP_APPLY_TIME,          // time sources
  APP_APPLY_VPN,           // OpenVPN reconnect over the current bearer (no variable starts it)
  APP_APPLY_COUNT,
};

// The task that a store of variable starts, or APP_APPLY_NONE.
app_apply_task app_apply_task_for(const char* variable);
// Starts task unless it runs. 1 started; 0 already running; -1 thread not started (logged).
int app_apply_start(app_apply_task task);
// Starts the VPN restart task unless it runs (a new default route, a changed operator or
// configuration).
void app_vpn_restart_start();
// Whether task runs now.
int app_apply_running(app_apply_task task);
// Marks every task as not running (context set-up).
void app_apply_init();
