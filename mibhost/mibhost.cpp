#include "mibhost.h"

#include "mibhost_cache.h"
#include "mibhost_digest.h"
#include "mibhost_dispatch.h"
#include "mibhost_job.h"
#include "mibhost_log.h"
#include "mibhost_notify.h"
#include "mibhost_scalar.h"
#include "mibhost_sync.h"
#include "mibhost_table.h"
#include "mibhost_zvp.h"

#include <atomicfile.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Work that must wait until the agent has run the readiness alarm (table row counts).
std::vector<std::function<void()>> g_after_handlers;

// The version file is rewritten at every start; /tmp is shared, so the file is made new and
// renamed into place: a link or a file someone else planted at the name is replaced, never
// written through.
void write_version() {
  static const char line[] = "\"\"\n";
  if (atomicfile_write(MIBHOST_VERSION_PATH, line, sizeof line - 1, 0644) != 0) {
    MIBHOST_LOG(LOG_WARNING, "Error %s while writing file %s\n", strerror(errno), MIBHOST_VERSION_PATH);
  }
}

void read_config_data() {
  std::string path = mibhost_conf_path();
  mibhost_agent_conf conf;
  // A missing or unreadable file leaves the defaults in force; the read has logged it.
  mibhost_conf_read(path, conf);
  mibhost_manager_load(conf, path);
}

void run_jobs(int, void*) { mibhost_job_run(); }

// The extension's threads reach the agent library only through jobs run from the agent's loop.
void hook_jobs() {
  int fd = mibhost_job_init();
  if (fd < 0 || register_readfd(fd, run_jobs, nullptr) != 0) {
    MIBHOST_LOG(LOG_ERR, "cannot hook the job pipe into the agent: %s\n", strerror(errno));
  }
}

// Receive thread: a row count came; the table module traces the change on the agent's thread,
// once its handlers are ready (its walks follow the cache's count by themselves).
void on_row_count(mibhost_value_id count) {
  mibhost_job_post([count] {
    auto fit = [count] { mibhost_table_fit(count); };
    if (initHandlers) {
      fit();
    } else {
      g_after_handlers.push_back(fit);
    }
  });
}

void on_peer_login() { mibhost_sync_start(); }

void connect_wardend() {
  mibhost_zvp_hooks hooks{};
  hooks.on_snmp = mibhost_dispatch_snmp;
  hooks.on_peer_login = on_peer_login;
  mibhost_zvp_set_hooks(hooks);
  mibhost_store_on_row_count = on_row_count;
  mibhost_dispatch_on_notification = mibhost_notify_from_wardend;
  mibhost_sync_on_done = [] { send_nsNotifyStart_trap(); };
  mibhost_sync_on_ready = mibhost_notify_module_ready;
  for (int attempt = 1; attempt <= MIBHOST_CONNECT_ATTEMPTS; ++attempt) {
    if (mibhost_zvp_start() == 1) return;
    fprintf(stderr, "[%s:%d] Error connection ZVP NIX socket\n", __func__, __LINE__);
    if (attempt < MIBHOST_CONNECT_ATTEMPTS) sleep(MIBHOST_CONNECT_PAUSE_S);
  }
  fprintf(stderr, "[%s:%d] Error starting ZVP NIX socket..exit\n", __func__, __LINE__);
  exit(1);
}

// The MIB modules register here, in this order (the order of the OIDs they serve): scalar
// events, interfaceVersion, serialNumber, wanCurrentInterface, deviceType, management, update,
// fileTransfer, spectrumsTable, specificcommand, versionsNumber, hashVersions, uidVersions,
// versionsTable, loraStation, wanModule, lanModulesNumber, lanRadiosTable, configuration,
// wanInterfacesPriorityTable, wanOperatorTable, statistics scalars, statisticsTable. The scalar
// objects are one table in that order, the tables another, registered after them (no OID of
// one lies inside the other).
void register_modules() {
  mibhost_scalar_register();
  mibhost_table_register();
}

// The table modules release their containers here, in this order: versionsTable,
// spectrumsTable, lanRadiosTable, wanInterfacesPriorityTable, wanOperatorTable,
// statisticsTable.
void release_table_modules() { mibhost_table_release(); }

void init_handlers_done() {
  initHandlers = 1;
  MIBHOST_LOG(LOG_DEBUG, "init handlers done\n");
  for (auto& job : g_after_handlers) job();
  g_after_handlers.clear();
}

// Runs from the agent's main loop, so only after the agent has finished its own start-up.
void init_done(unsigned int, void*) { init_handlers_done(); }

}  // namespace

int write_config_data() {
  std::string path = mibhost_manager_path();
  return mibhost_conf_write(path.empty() ? mibhost_conf_path() : path, mibhost_manager_conf());
}

namespace {

std::string text_or_empty(const char* text) { return text ? text : ""; }

}  // namespace

int computeHashConfiguration(uint8_t* out, size_t length) {
  const mibhost_data_station& ds = data_station;
  mibhost_conf_values v;
  v.rollback_tmo_mn = ds.confDmRollbackTmoMn_get();
  v.stats_period = ds.confDmStatsPeriod_get();
  v.lan_pwr_threshold = ds.confLanPwrThreshold_get();
  v.lan_duration_threshold = ds.confLanDurationThreshold_get();
  v.time_source_aux = ds.confTimeSourceAux_get();
  v.time_period_resolution = ds.confTimePeriodResolution_get();
  v.time_ntp1 = text_or_empty(ds.confTimeNtp1_get());
  v.time_ntp2 = text_or_empty(ds.confTimeNtp2_get());
  v.time_ptp_master = ds.confTimePtpMaster_get();
  for (int i = 0; i < MIBHOST_PRIORITY_ROWS; ++i) v.priority[i] = ds.confWanInterfacesPriorityTable_get(i);
  for (int i = 0; i < MIBHOST_OPERATOR_ROWS; ++i) {
    v.operators[i] = {text_or_empty(ds.confWanOperatorTableMCC_get(i)), text_or_empty(ds.confWanOperatorTableMNC_get(i)),
                      text_or_empty(ds.confWanOperatorTableAPN_get(i)), text_or_empty(ds.confWanOperatorTableLogin_get(i)),
                      text_or_empty(ds.confWanOperatorTablePassword_get(i))};
  }
  v.eth_dhcp = ds.confWanEthDhcp_get();
  v.wlan_ssid = text_or_empty(ds.confWanWlanSsid_get());
  v.wlan_mode = ds.confWanWlanMode_get();
  v.wlan_password = text_or_empty(ds.confWanWlanPassword_get());
  return mibhost_digest(mibhost_conf_record(v), out, length);
}

int computeHashVersions(uint8_t* out, size_t length) {
  std::vector<std::string> descriptions;
  int n = data_station.versionsNumber_get() & 0xFFFF;
  for (int i = 0; i < n && i < MIBHOST_VERSION_ROWS; ++i) descriptions.push_back(text_or_empty(data_station.versionsTableDescr_get(i)));
  return mibhost_digest(mibhost_versions_record(descriptions), out, length);
}

extern "C" __attribute__((visibility("default"))) void init_mibhost(void) {
  hook_jobs();
  write_version();
  read_config_data();
  // Before anything of this process can rewrite it.
  mibhost_notify_load_backup();
  netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_TIMEOUT, 5);
  netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_RETRIES, 13);
  // Before the agent opens its sessions: an answer beyond one datagram becomes tooBig, not silence.
  netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MSG_SEND_MAX, MIBHOST_SNMP_MSG_MAX);
  connect_wardend();
  init_notifications();
  register_modules();
  snmp_alarm_register(1, 0, init_done, nullptr);
}

extern "C" __attribute__((visibility("default"))) void deinit_mibhost(void) {
  release_table_modules();
  mibhost_zvp_stop();
  // Whatever the threads queued before they ended (their last log lines) runs here, the agent's
  // loop being gone; the agent then ends as it was asked to.
  mibhost_zvp_wait_stopped();
  mibhost_job_run();
}
