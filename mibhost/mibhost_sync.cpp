#include "mibhost_sync.h"

#include "mibhost_cache.h"
#include "mibhost_job.h"
#include "mibhost_log.h"
#include "mibhost_zvp.h"
#include "vos_thread.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

void (*mibhost_sync_on_done)() = nullptr;
void (*mibhost_sync_on_ready)() = nullptr;

namespace {

const char* const kFirstWave[] = {
    "serialNumber", "wanCurrentInterface", "deviceType",
    "cpu", "cpuAlarm", "confDmCpuThreshold", "confDmCpuHysteresis",
    "diskVolumeSystem", "diskVolumeSystemAlarm", "confDmDiskSystemThreshold", "confDmDiskSystemHysteresis",
    "diskVolumeUser", "diskVolumeUserAlarm", "confDmDiskUserThreshold", "confDmDiskUserHysteresis",
    "doorState", "confDmDoorThreshold", "gpsStatus", "confDmGpsThreshold",
    "ram", "ramAlarm", "confDmRamThreshold", "confDmRamHysteresis",
    "gsmRssi", "gsmRssiAlarm", "confDmRssiThreshold", "confDmRssiHysteresis",
    "temperature", "temperatureAlarm", "confDmTempThreshold", "confDmTempHysteresis",
    "updInstallDate", "updSourceFile", "updTransactionId", "updCommand", "updStatus", "updFailCause",
    "copySourceFileTransfer", "copyDestinationFileTransfer", "copyDirection", "copyTransactionId",
    "copyCommand", "copyStatus", "copyFailCause",
    "commandInput", "commandOutput", "commandTransactionId", "command", "commandStatus", "commandFailCause",
    "bootCause", "spectrumsNumber", "versionsNumber", "lanModulesNumber",
    "confDmRollbackTmoMn", "confDmStatsPeriod", "confLanConfigRadio", "confLanPwrThreshold",
    "confLanDurationThreshold", "confTimeSourceAux", "confTimePeriodRes", "confTimeNtp1", "confTimeNtp2",
    "confTimePtpMaster", "confVpnConfig", "statsList", "confWanEthDhcp", "confWanEthDefaultIp",
    "confWanEthDefaultNetmask", "confWanEthDefaultGateway", "confWanEthDns1", "confWanEthDns2",
    "confWanWlanSsid", "confWanWlanMode", "confWanWlanPassword"};
static_assert(sizeof kFirstWave / sizeof kFirstWave[0] == 75, "75 scalar requests");

const char* const kSpectrumRow[] = {
    "spectrumsTableDuration", "spectrumsTableDestinationFilename", "spectrumsTableModemId",
    "spectrumsTableTransactionId", "spectrumsTableCommand", "spectrumsTableStatus", "spectrumsTableFailCause"};
const char* const kLanRow[] = {
    "lanModulesTableId", "lanModulesTableType", "lanModulesTableLocation", "lanModulesTableHwVersion",
    "lanModulesTableFrontRfHwVersion", "lanModulesTableSwVersion", "lanModulesTableAntennaNumber",
    "lanModulesTableRfFrontInputPathNumber", "lanModulesTableCentralFrequency", "lanModulesTableRfPathNumber",
    "lanModulesTablePathWidth", "lanModulesTableMinTxFrequency", "lanModulesTableMaxTxFrequency",
    "lanModulesTableMinRxFrequency", "lanModulesTableMaxRxFrequency"};
const char* const kOperatorRow[] = {
    "confWanOperatorTableMCC", "confWanOperatorTableMNC", "confWanOperatorTableAPN", "confWanOperatorTableLogin",
    "confWanOperatorTablePassword"};
const char* const kWanModule[] = {
    "wanFirmwareDescr", "wanLocation", "wanGsmType", "wanGsmDescr", "wanImei", "wanIccId", "wanWlanType"};

// Waits up to seconds in steps of one second for flag; true when it is set.
bool wait_flag(const std::atomic<int>& flag, int seconds) {
  for (int i = 0; i < seconds && flag == 0; ++i) sleep(1);
  return flag != 0;
}

uint32_t _synch_thread(vos_thread_t*, void*) {
  for (int pass = 1;; ++pass) {
    zvp_data_first_requests();
    if (wait_flag(gFirstSynchDataRequestDone, MIBHOST_SYNC_WAVE_WAIT_S)) break;
    if (pass == MIBHOST_SYNC_WAVE_PASSES) {
      MIBHOST_LOG(LOG_ERR, "no answer of wardend to the first requests after %d passes: agent restarts\n", pass);
      mibhost_job_exit(0);
      return 0;
    }
    MIBHOST_LOG(LOG_WARNING, "first requests unanswered, pass %d: sending them again\n", pass);
  }
  zvp_data_next_requests();
  MIBHOST_LOG_RAW(LOG_DEBUG, "_synch_thread end: all requests sent\n");
  return 0;
}

}  // namespace

bool mibhost_sync_start() {
  if (vos_os_create_thread(_synch_thread, 6, "sync_thread", nullptr) != nullptr) return true;
  MIBHOST_LOG(LOG_ERR, "cannot start the synchronisation thread\n");
  return false;
}

int mibhost_sync_request(const char* zvp, int row) {
  const mibhost_value* v = mibhost_cache_find(zvp);
  if (v == nullptr) return 0;
  if (row > 0) {
    MIBHOST_LOG(LOG_DEBUG, "sending value %d to wardend\n", row);
    return send_zvp(MIBHOST_ZVP_HEAD "<snmp feature=\"%s\" id=\"%d\" get_%s=\"\" /></zvp>",
                    MIBHOST_FEATURE_NAMES[v->feature], row, zvp);
  }
  MIBHOST_LOG(LOG_DEBUG, "sending to wardend\n");
  return send_zvp(MIBHOST_ZVP_HEAD "<snmp feature=\"%s\" get_%s=\"\" /></zvp>", MIBHOST_FEATURE_NAMES[v->feature], zvp);
}

void zvp_data_first_requests() {
  for (const char* name : kFirstWave) mibhost_sync_request(name, 0);
}

void zvp_data_next_requests() {
  int spectra = std::min<int32_t>(mibhost_cache_number("spectrumsNumber"), MIBHOST_SPECTRUM_ROWS);
  for (int row = 1; row <= spectra; ++row) {
    for (const char* name : kSpectrumRow) mibhost_sync_request(name, row);
  }
  int versions = std::min<int32_t>(mibhost_cache_number("versionsNumber"), MIBHOST_VERSION_ROWS);
  for (int row = 1; row <= versions; ++row) mibhost_sync_request("versionsTableDescr", row);
  mibhost_sync_request("versionsUid", 0);
  int modules = std::min<int32_t>(mibhost_cache_number("lanModulesNumber"), MIBHOST_LAN_ROWS);
  for (int row = 1; row <= modules; ++row) {
    for (const char* name : kLanRow) mibhost_sync_request(name, row);
  }
  sleep(1);
  for (int row = 1; row <= 3; ++row) mibhost_sync_request("confWanInterfacesPriorityTable", row);
  for (int row = 1; row <= 10; ++row) {
    for (const char* name : kOperatorRow) mibhost_sync_request(name, row);
  }
  mibhost_sync_request("confUid", 0);
  for (int row = 1; row <= MIBHOST_STATS_SLOTS; ++row) mibhost_sync_request("statsSlot", row);
  for (const char* name : kWanModule) mibhost_sync_request(name, 0);

  while (initHandlers == 0) sleep(1);
  while (initConfiguration == 0) sleep(1);
  for (int check = 1; list_interfaces_up() != 1 && check < MIBHOST_SYNC_IF_CHECKS; ++check) {
    MIBHOST_LOG(LOG_WARNING, "No interface up, waiting ..\n");
    sleep(MIBHOST_SYNC_IF_WAIT_S);
  }
  mibhost_sync_request("wanCurrentInterface", 0);
  sleep(1);
  // The notification and the ready mark are the agent thread's: the library is not ours to
  // call from here.
  if (!mibhost_job_post([] {
        if (mibhost_sync_on_done) mibhost_sync_on_done();
        init_module_done();
        if (mibhost_sync_on_ready) mibhost_sync_on_ready();
      })) {
    MIBHOST_LOG(LOG_ERR, "start-up notification cannot reach the agent's thread\n");
  }
}

int is_interface_local(const char* name) {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  snprintf(request.ifr_name, sizeof request.ifr_name, "%.15s", name);
  short flags = 0;
  if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    MIBHOST_LOG(LOG_WARNING, "SIOCGIFFLAGS: %s\n", strerror(errno));
  } else {
    flags = request.ifr_flags;
  }
  if (fd >= 0) close(fd);
  return (flags & IFF_LOOPBACK) ? 1 : 0;
}

int is_interface_online(const char* name) {
  char path[128];
  snprintf(path, sizeof path, "/sys/class/net/%s/carrier", name);
  FILE* f = fopen(path, "re");
  if (f == nullptr) return -1;
  int carrier = -1;
  if (fscanf(f, "%d\n", &carrier) != 1) carrier = -1;
  fclose(f);
  return carrier;
}

int list_interfaces_up() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    MIBHOST_LOG(LOG_WARNING, "getifaddrs: %s\n", strerror(errno));
    return -1;
  }
  int found = 0;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || is_interface_local(a->ifa_name)) continue;
    if (is_interface_online(a->ifa_name) == 1) {
      MIBHOST_LOG(LOG_DEBUG, "interface %s is online\n", a->ifa_name);
      found = 1;
    }
  }
  freeifaddrs(list);
  return found;
}

void init_module_done() {
  initModule = 1;
  MIBHOST_LOG(LOG_DEBUG, "init module done\n");
}
