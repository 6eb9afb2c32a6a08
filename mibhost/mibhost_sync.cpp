/*
 * Fills the station cache from wardend at start-up. A thread sends the scalar requests, repeats
 * them until a readiness flag is set, then uses the row counts now in the store to decide which
 * table rows to ask for. The requests bring nothing back here: answers reach the store on the
 * receive thread, so the store and the flags are what links the two sides. The thread then waits
 * for the handlers, the configuration and a network interface, and posts a job that runs the
 * closing hooks and sets the ready mark on the agent's thread.
 */
#include "mibhost_sync.h"

#include "mibhost_store.h"
#include "mibhost_job.h"
#include "mibhost_log.h"
#include "mibhost_zvp.h"
#include "vos_thread.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Both hooks are plain pointers without a lock. They are read inside the job that ends the second
// wave, each tested for null just before its call.
void (*mibhost_sync_on_done)() = nullptr;
void (*mibhost_sync_on_ready)() = nullptr;

namespace {

// The three counts spectrumsNumber, versionsNumber and lanModulesNumber must stay in this list:
// the second wave reads them from the store to size its row loops.
const mibhost_value_id kFirstWave[] = {
    MVAL_serialNumber, MVAL_wanCurrentInterface, MVAL_deviceType,
    MVAL_cpu, MVAL_cpuAlarm, MVAL_confDmCpuThreshold, MVAL_confDmCpuHysteresis,
    MVAL_diskVolumeSystem, MVAL_diskVolumeSystemAlarm, MVAL_confDmDiskSystemThreshold, MVAL_confDmDiskSystemHysteresis,
    MVAL_diskVolumeUser, MVAL_diskVolumeUserAlarm, MVAL_confDmDiskUserThreshold, MVAL_confDmDiskUserHysteresis,
    MVAL_doorState, MVAL_confDmDoorThreshold, MVAL_gpsStatus, MVAL_confDmGpsThreshold,
    MVAL_ram, MVAL_ramAlarm, MVAL_confDmRamThreshold, MVAL_confDmRamHysteresis,
    MVAL_gsmRssi, MVAL_gsmRssiAlarm, MVAL_confDmRssiThreshold, MVAL_confDmRssiHysteresis,
    MVAL_temperature, MVAL_temperatureAlarm, MVAL_confDmTempThreshold, MVAL_confDmTempHysteresis,
    MVAL_updInstallDate, MVAL_updSourceFile, MVAL_updTransactionId, MVAL_updCommand, MVAL_updStatus, MVAL_updFailCause,
    MVAL_copySourceFileTransfer, MVAL_copyDestinationFileTransfer, MVAL_copyDirection, MVAL_copyTransactionId,
    MVAL_copyCommand, MVAL_copyStatus, MVAL_copyFailCause,
    MVAL_commandInput, MVAL_commandOutput, MVAL_commandTransactionId, MVAL_command, MVAL_commandStatus, MVAL_commandFailCause,
    MVAL_bootCause, MVAL_spectrumsNumber, MVAL_versionsNumber, MVAL_lanModulesNumber,
    MVAL_confDmRollbackTmoMn, MVAL_confDmStatsPeriod, MVAL_confLanConfigRadio, MVAL_confLanPwrThreshold,
    MVAL_confLanDurationThreshold, MVAL_confTimeSourceAux, MVAL_confTimePeriodRes, MVAL_confTimeNtp1, MVAL_confTimeNtp2,
    MVAL_confTimePtpMaster, MVAL_confVpnConfig, MVAL_statsList, MVAL_confWanEthDhcp, MVAL_confWanEthDefaultIp,
    MVAL_confWanEthDefaultNetmask, MVAL_confWanEthDefaultGateway, MVAL_confWanEthDns1, MVAL_confWanEthDns2,
    MVAL_confWanWlanSsid, MVAL_confWanWlanMode, MVAL_confWanWlanPassword};
// Fails the build when the list changes length, so the number here has to be changed together with
// the list.
static_assert(sizeof kFirstWave / sizeof kFirstWave[0] == 75, "75 scalar requests");

const mibhost_value_id kSpectrumRow[] = {
    MVAL_spectrumsTableDuration, MVAL_spectrumsTableDestinationFilename, MVAL_spectrumsTableModemId,
    MVAL_spectrumsTableTransactionId, MVAL_spectrumsTableCommand, MVAL_spectrumsTableStatus, MVAL_spectrumsTableFailCause};
const mibhost_value_id kLanRow[] = {
    MVAL_lanModulesTableId, MVAL_lanModulesTableType, MVAL_lanModulesTableLocation, MVAL_lanModulesTableHwVersion,
    MVAL_lanModulesTableFrontRfHwVersion, MVAL_lanModulesTableSwVersion, MVAL_lanModulesTableAntennaNumber,
    MVAL_lanModulesTableRfFrontInputPathNumber, MVAL_lanModulesTableCentralFrequency, MVAL_lanModulesTableRfPathNumber,
    MVAL_lanModulesTablePathWidth, MVAL_lanModulesTableMinTxFrequency, MVAL_lanModulesTableMaxTxFrequency,
    MVAL_lanModulesTableMinRxFrequency, MVAL_lanModulesTableMaxRxFrequency};
const mibhost_value_id kOperatorRow[] = {
    MVAL_confWanOperatorTableMCC, MVAL_confWanOperatorTableMNC, MVAL_confWanOperatorTableAPN, MVAL_confWanOperatorTableLogin,
    MVAL_confWanOperatorTablePassword};
// Scalars although they belong to the second wave: they are requested with row 0.
const mibhost_value_id kWanModule[] = {
    MVAL_wanFirmwareDescr, MVAL_wanLocation, MVAL_wanGsmType, MVAL_wanGsmDescr, MVAL_wanImei, MVAL_wanIccId, MVAL_wanWlanType};

// Waits up to seconds in steps of one second for flag; true when it is set.
bool wait_flag(const std::atomic<int>& flag, int seconds) {
  // The flag is tested before each sleep, so one that is already set costs no delay, and it is
  // read once more after the loop, so one set during the last sleep still counts.
  for (int i = 0; i < seconds && flag == 0; ++i) sleep(1);
  return flag != 0;
}

// Seven passes of up to 30 seconds give wardend about 210 seconds to answer. The pass limit is
// tested after the wait, so the last pass gets its full time too, and the warning about sending
// again appears for passes 1 to 6 at most.
uint32_t _synch_thread(vos_thread_t*, void*) {
  for (int pass = 1;; ++pass) {
    mibhost_sync_first_wave();
    if (wait_flag(gFirstSynchDataRequestDone, MIBHOST_SYNC_WAVE_WAIT_S)) break;
    if (pass == MIBHOST_SYNC_WAVE_PASSES) {
      MIBHOST_LOG(LOG_ERR, "no answer of wardend to the first requests after %d passes: agent restarts\n", pass);
      mibhost_job_exit(0);
      return 0;
    }
    MIBHOST_LOG(LOG_WARNING, "first requests unanswered, pass %d: sending them again\n", pass);
  }
  mibhost_sync_second_wave();
  MIBHOST_LOG_RAW(LOG_DEBUG, "_synch_thread end: all requests sent\n");
  return 0;
}

}  // namespace

bool mibhost_sync_start() {
  if (vos_os_create_thread(_synch_thread, 6, "sync_thread", nullptr) != nullptr) return true;
  MIBHOST_LOG(LOG_ERR, "cannot start the synchronisation thread\n");
  return false;
}

int mibhost_sync_request(mibhost_value_id id, int row) {
  const mibhost_value& v = mibhost_value_of(id);
  if (row > 0) {
    MIBHOST_LOG(LOG_DEBUG, "sending value %d to wardend\n", row);
  } else {
    MIBHOST_LOG(LOG_DEBUG, "sending to wardend\n");
  }
  // The joined string is a temporary that lives until the call returns, which is long enough for
  // the pointer passed in. The waves ignore the result: a lost scalar request is covered by the
  // next pass, while the row requests are sent once.
  return mibhost_zvp_request(v.feature, row, (std::string("get_") + v.zvp).c_str(), "");
}

void mibhost_sync_first_wave() {
  for (mibhost_value_id id : kFirstWave) mibhost_sync_request(id, 0);
}

// Each count is cut to the number of rows the cache has, so that a larger count from wardend asks
// for no row beyond it. A count of 0 or less skips its loop, as rows start at 1.
void mibhost_sync_second_wave() {
  int spectra = std::min<int32_t>(mibhost_store_number(MVAL_spectrumsNumber), MIBHOST_SPECTRUM_ROWS);
  for (int row = 1; row <= spectra; ++row) {
    for (mibhost_value_id id : kSpectrumRow) mibhost_sync_request(id, row);
  }
  int versions = std::min<int32_t>(mibhost_store_number(MVAL_versionsNumber), MIBHOST_VERSION_ROWS);
  for (int row = 1; row <= versions; ++row) mibhost_sync_request(MVAL_versionsTableDescr, row);
  mibhost_sync_request(MVAL_versionsUid, 0);
  int modules = std::min<int32_t>(mibhost_store_number(MVAL_lanModulesNumber), MIBHOST_LAN_ROWS);
  for (int row = 1; row <= modules; ++row) {
    for (mibhost_value_id id : kLanRow) mibhost_sync_request(id, row);
  }
  sleep(1);
  // The priority and operator rows have no count to follow, so fixed numbers of them are
  // requested.
  for (int row = 1; row <= 3; ++row) mibhost_sync_request(MVAL_confWanInterfacesPriorityTable, row);
  for (int row = 1; row <= 10; ++row) {
    for (mibhost_value_id id : kOperatorRow) mibhost_sync_request(id, row);
  }
  mibhost_sync_request(MVAL_confUid, 0);
  for (int row = 1; row <= MIBHOST_STATS_SLOTS; ++row) mibhost_sync_request(MVAL_statsSlot, row);
  for (mibhost_value_id id : kWanModule) mibhost_sync_request(id, 0);

  while (initHandlers == 0) sleep(1);
  while (initConfiguration == 0) sleep(1);
  // The interfaces are checked before the counter is, which gives nine checks with eight waits of
  // 15 seconds between them, two minutes in total. A result of -1 waits just like 0, and after the
  // ninth check the start-up goes on whatever it found.
  for (int check = 1; list_interfaces_up() != 1 && check < MIBHOST_SYNC_IF_CHECKS; ++check) {
    MIBHOST_LOG(LOG_WARNING, "No interface up, waiting ..\n");
    sleep(MIBHOST_SYNC_IF_WAIT_S);
  }
  // Asked a second time because the interface in use may have changed during the waits above. The
  // pause gives the answer a second to reach the store before the notification goes out; nothing
  // checks that it has.
  mibhost_sync_request(MVAL_wanCurrentInterface, 0);
  sleep(1);
  // The notification and the ready mark are the agent thread's: the library is not ours to
  // call from here.
  if (!mibhost_job_post([] {
        // The order matters to the hooks: initModule is not yet set by this job when on_done runs,
        // and is set when on_ready runs.
        if (mibhost_sync_on_done) mibhost_sync_on_done();
        init_module_done();
        if (mibhost_sync_on_ready) mibhost_sync_on_ready();
      })) {
    MIBHOST_LOG(LOG_ERR, "start-up notification cannot reach the agent's thread\n");
  }
}

// The socket is just a handle for the ioctl, no traffic passes through it. The name is cut to 15
// characters because the kernel's field holds 16 with the terminating zero. On failure the flags
// stay 0, so the interface counts as not loopback.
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
  // The kernel refuses to read the carrier of an interface that is administratively down; the scan
  // then finds no number and the result is -1, as for a missing file.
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
    // The loopback test has to come before the carrier test: the loopback interface reports a
    // carrier of 1 and would otherwise count as a way out. An interface with several addresses
    // appears several times in the list, which does not change the result.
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
