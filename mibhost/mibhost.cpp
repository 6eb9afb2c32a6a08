#include "mibhost.h"

#include "mibhost_link.h"
#include "mibhost_log.h"

#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

std::atomic<int> g_init_handlers{0};
mibhost_agent_conf g_settings;
std::string g_conf_path;

// The version file is rewritten at every start; /tmp is shared, so the file is never reached
// through a link someone else planted there.
void write_version() {
  int fd = open(MIBHOST_VERSION_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    MIBHOST_LOG(LOG_WARNING, "Error %s while creating file %s\n", strerror(errno), MIBHOST_VERSION_PATH);
    return;
  }
  static const char line[] = "\"\"\n";
  if (write(fd, line, sizeof line - 1) != static_cast<ssize_t>(sizeof line - 1)) {
    MIBHOST_LOG(LOG_WARNING, "Error %s while writing file %s\n", strerror(errno), MIBHOST_VERSION_PATH);
  }
  close(fd);
}

void read_config_data() {
  g_conf_path = mibhost_conf_path();
  // A missing or unreadable file leaves the defaults in force; the read has logged it.
  mibhost_conf_read(g_conf_path, g_settings);
}

void connect_wardend() {
  for (int attempt = 1; attempt <= MIBHOST_CONNECT_ATTEMPTS; ++attempt) {
    if (mibhost_link_start() == 1) return;
    fprintf(stderr, "[%s:%d] Error connection ZVP NIX socket\n", __func__, __LINE__);
    if (attempt < MIBHOST_CONNECT_ATTEMPTS) sleep(MIBHOST_CONNECT_PAUSE_S);
  }
  fprintf(stderr, "[%s:%d] Error starting ZVP NIX socket..exit\n", __func__, __LINE__);
  exit(1);
}

// The notification sender and the MIB modules register here, in this order (the order of the
// OIDs they serve): notifications, then scalar events, interfaceVersion, serialNumber,
// wanCurrentInterface, deviceType, management, update, fileTransfer, spectrumsTable,
// specificcommand, versionsNumber, hashVersions, uidVersions, versionsTable, loraStation,
// wanModule, lanModulesNumber, lanRadiosTable, configuration, wanInterfacesPriorityTable,
// wanOperatorTable, statistics scalars, statisticsTable. None is built yet.
void register_modules() {}

// The table modules release their containers here, in this order: versionsTable,
// spectrumsTable, lanRadiosTable, wanInterfacesPriorityTable, wanOperatorTable,
// statisticsTable.
void release_table_modules() {}

void init_handlers_done() {
  g_init_handlers = 1;
  MIBHOST_LOG(LOG_DEBUG, "init handlers done\n");
}

// Runs from the agent's main loop, so only after the agent has finished its own start-up.
void init_done(unsigned int, void*) { init_handlers_done(); }

}  // namespace

int mibhost_handlers_ready() { return g_init_handlers; }

mibhost_agent_conf& mibhost_agent_settings() { return g_settings; }

int write_config_data() {
  return mibhost_conf_write(g_conf_path.empty() ? mibhost_conf_path() : g_conf_path, g_settings);
}

extern "C" __attribute__((visibility("default"))) void init_mibhost(void) {
  write_version();
  read_config_data();
  netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_TIMEOUT, 5);
  netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_RETRIES, 13);
  connect_wardend();
  register_modules();
  snmp_alarm_register(1, 0, init_done, nullptr);
}

extern "C" __attribute__((visibility("default"))) void deinit_mibhost(void) {
  release_table_modules();
  mibhost_link_stop();
  sleep(1);
}
