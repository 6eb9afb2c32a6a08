#include "mibhost_cache.h"

#include "mibhost_check.h"
#include "mibhost_job.h"
#include "mibhost_log.h"
#include "mibhost_zvp.h"
#include "vos_base64.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

std::atomic<int> initHandlers{0};
std::atomic<int> initConfiguration{0};
std::atomic<int> gFirstSynchDataRequestDone{0};
std::atomic<int> initModule{0};
void (*mibhost_cache_on_row_count)(const char* zvp) = nullptr;

const char* const MIBHOST_FEATURE_NAMES[MF_COUNT] = {
    "command", "configuration", "filexchange", "lanModules", "notifications", "spectrum",
    "statistics", "system", "update", "version", "wanModule"};

namespace {

constexpr size_t kIdLen = 16;
constexpr size_t kAddrLen = 4;
constexpr size_t kB64Area = 255;

struct descriptor {
  mibhost_value value;
  int32_t number_default;  // every row of a number, unless defaults says otherwise
  const int32_t* defaults; // per row
  const uint8_t* bytes_default;
  bool echo;               // its set_ name is an echo wardend sends
};

const int32_t kPriorityDefaults[] = {1, 2, 3};
const uint8_t kLocalhost[] = {127, 0, 0, 1};
const uint8_t kNetmask[] = {255, 255, 255, 0};

#define D(zvp, feature, kind, rows, cap, flags, def, echo) \
  {{zvp, feature, kind, rows, cap, flags}, def, nullptr, nullptr, echo}
const descriptor kValues[] = {
    D("cpu", MF_SYSTEM, MK_CUR_U, 1, 0, 0, 0, false),
    D("cpuAlarm", MF_SYSTEM, MK_ALARM, 1, 0, 0, 0, false),
    D("diskVolumeSystem", MF_SYSTEM, MK_CUR_U, 1, 0, 0, 0, false),
    D("diskVolumeSystemAlarm", MF_SYSTEM, MK_ALARM, 1, 0, 0, 0, false),
    D("diskVolumeUser", MF_SYSTEM, MK_CUR_U, 1, 0, 0, 0, false),
    D("diskVolumeUserAlarm", MF_SYSTEM, MK_ALARM, 1, 0, 0, 0, false),
    D("doorState", MF_SYSTEM, MK_I32, 1, 0, 0, 0, false),
    D("gpsStatus", MF_SYSTEM, MK_CUR_S, 1, 0, 0, 0, false),
    D("ram", MF_SYSTEM, MK_CUR_U, 1, 0, 0, 0, false),
    D("ramAlarm", MF_SYSTEM, MK_ALARM, 1, 0, 0, 0, false),
    D("gsmRssi", MF_SYSTEM, MK_CUR_S, 1, 0, 0, 0, false),
    D("gsmRssiAlarm", MF_SYSTEM, MK_ALARM, 1, 0, 0, 0, false),
    D("temperature", MF_SYSTEM, MK_CUR_S, 1, 0, 0, 0, false),
    D("temperatureAlarm", MF_SYSTEM, MK_ALARM, 1, 0, 0, 0, false),
    D("serialNumber", MF_SYSTEM, MK_TEXT, 1, 254, 0, 0, false),
    D("wanCurrentInterface", MF_SYSTEM, MK_BYTE, 1, 0, 0, 0, false),
    D("deviceType", MF_SYSTEM, MK_TEXT, 1, 255, 0, 0, false),
    D("bootCause", MF_SYSTEM, MK_TEXT, 1, 255, 0, 0, false),
    D("confDmCpuThreshold", MF_CONFIGURATION, MK_U32, 1, 0, 0, 0, true),
    D("confDmCpuHysteresis", MF_CONFIGURATION, MK_I32, 1, 0, 0, 0, true),
    D("confDmDiskSystemThreshold", MF_CONFIGURATION, MK_U32, 1, 0, 0, 0, true),
    D("confDmDiskSystemHysteresis", MF_CONFIGURATION, MK_I32, 1, 0, 0, 0, true),
    D("confDmDiskUserThreshold", MF_CONFIGURATION, MK_U32, 1, 0, 0, 0, true),
    D("confDmDiskUserHysteresis", MF_CONFIGURATION, MK_I32, 1, 0, 0, 0, true),
    D("confDmDoorThreshold", MF_CONFIGURATION, MK_I32, 1, 0, 0, 0, true),
    D("confDmGpsThreshold", MF_CONFIGURATION, MK_I32, 1, 0, 0, 0, true),
    D("confDmRamThreshold", MF_CONFIGURATION, MK_U32, 1, 0, 0, 0, true),
    D("confDmRamHysteresis", MF_CONFIGURATION, MK_I32, 1, 0, 0, 0, true),
    D("confDmRssiThreshold", MF_CONFIGURATION, MK_I32, 1, 0, 0, 0, true),
    D("confDmRssiHysteresis", MF_CONFIGURATION, MK_I32, 1, 0, 0, 0, true),
    D("confDmTempThreshold", MF_CONFIGURATION, MK_I32, 1, 0, 0, 0, true),
    D("confDmTempHysteresis", MF_CONFIGURATION, MK_I32, 1, 0, 0, 0, true),
    D("confDmRollbackTmoMn", MF_CONFIGURATION, MK_U32, 1, 0, 0, 0, true),
    D("confDmStatsPeriod", MF_CONFIGURATION, MK_I32, 1, 0, 0, 1, true),
    D("confDmWhitelist", MF_CONFIGURATION, MK_TEXT, 1, 255, 0, 0, true),
    D("confLanConfigRadio", MF_CONFIGURATION, MK_FILE, 1, 0, 0, 0, true),
    D("confLanPwrThreshold", MF_CONFIGURATION, MK_I32, 1, 0, 0, 0, true),
    D("confLanDurationThreshold", MF_CONFIGURATION, MK_U32, 1, 0, 0, 0, true),
    D("confTimeSourceAux", MF_CONFIGURATION, MK_I32, 1, 0, 0, 0, true),
    D("confTimePeriodRes", MF_CONFIGURATION, MK_PERIOD, 1, 0, 0, 0, true),
    D("confTimeNtp1", MF_CONFIGURATION, MK_TEXT, 1, 255, 0, 0, true),
    D("confTimeNtp2", MF_CONFIGURATION, MK_TEXT, 1, 255, 0, 0, true),
    D("confTimePtpMaster", MF_CONFIGURATION, MK_I32, 1, 0, 0, 0, true),
    D("confVpnConfig", MF_CONFIGURATION, MK_FILE, 1, 0, 0, 0, true),
    D("confWanEthDhcp", MF_CONFIGURATION, MK_I32, 1, 0, 0, 0, true),
    {{"confWanEthDefaultIp", MF_CONFIGURATION, MK_ADDR, 1, 0, 0}, 0, nullptr, kLocalhost, true},
    {{"confWanEthDefaultNetmask", MF_CONFIGURATION, MK_ADDR, 1, 0, 0}, 0, nullptr, kNetmask, true},
    {{"confWanEthDefaultGateway", MF_CONFIGURATION, MK_ADDR, 1, 0, 0}, 0, nullptr, kLocalhost, true},
    D("confWanEthDns1", MF_CONFIGURATION, MK_TEXT, 1, 255, 0, 0, true),
    D("confWanEthDns2", MF_CONFIGURATION, MK_TEXT, 1, 255, 0, 0, true),
    D("confWanWlanSsid", MF_CONFIGURATION, MK_B64, 1, 255, 0, 0, true),
    D("confWanWlanMode", MF_CONFIGURATION, MK_I32, 1, 0, 0, 0, true),
    D("confWanWlanPassword", MF_CONFIGURATION, MK_B64, 1, 255, MV_SECRET, 0, true),
    D("confUid", MF_CONFIGURATION, MK_UID, 1, 0, 0, 0, false),
    {{"confWanInterfacesPriorityTable", MF_CONFIGURATION, MK_I32, 3, 0, 0}, 0, kPriorityDefaults, nullptr, true},
    D("confWanOperatorTableMCC", MF_CONFIGURATION, MK_OPCODE, 10, 3, 0, 0, true),
    D("confWanOperatorTableMNC", MF_CONFIGURATION, MK_OPCODE, 10, 3, 0, 0, true),
    D("confWanOperatorTableAPN", MF_CONFIGURATION, MK_TEXT, 10, 63, 0, 0, true),
    D("confWanOperatorTableLogin", MF_CONFIGURATION, MK_TEXT, 10, 63, 0, 0, true),
    D("confWanOperatorTablePassword", MF_CONFIGURATION, MK_TEXT, 10, 63, MV_SECRET, 0, true),
    D("updInstallDate", MF_UPDATE, MK_TEXT, 1, 25, 0, 0, true),
    D("updSourceFile", MF_UPDATE, MK_AMP, 1, 255, 0, 0, true),
    D("updTransactionId", MF_UPDATE, MK_TEXT, 1, 255, 0, 0, true),
    D("updCommand", MF_UPDATE, MK_BYTE, 1, 0, 0, 1, true),
    D("updStatus", MF_UPDATE, MK_BYTE, 1, 0, 0, 1, false),
    D("updFailCause", MF_UPDATE, MK_TEXT, 1, 255, 0, 0, false),
    D("copySourceFileTransfer", MF_FILEXCHANGE, MK_AMP, 1, 255, 0, 0, true),
    D("copyDestinationFileTransfer", MF_FILEXCHANGE, MK_AMP, 1, 255, 0, 0, true),
    D("copyDirection", MF_FILEXCHANGE, MK_BYTE, 1, 0, 0, 1, true),
    D("copyTransactionId", MF_FILEXCHANGE, MK_TEXT, 1, 255, 0, 0, true),
    D("copyCommand", MF_FILEXCHANGE, MK_BYTE, 1, 0, 0, 1, true),
    D("copyStatus", MF_FILEXCHANGE, MK_BYTE, 1, 0, 0, 1, false),
    D("copyFailCause", MF_FILEXCHANGE, MK_TEXT, 1, 254, 0, 0, false),
    D("commandInput", MF_COMMAND, MK_B64, 1, 255, 0, 0, true),
    D("commandOutput", MF_COMMAND, MK_FILE, 1, 0, 0, 0, false),
    D("commandTransactionId", MF_COMMAND, MK_TEXT, 1, 255, 0, 0, true),
    D("command", MF_COMMAND, MK_BYTE, 1, 0, 0, 1, true),
    D("commandStatus", MF_COMMAND, MK_BYTE, 1, 0, 0, 1, false),
    D("commandFailCause", MF_COMMAND, MK_TEXT, 1, 255, 0, 0, false),
    D("wanFirmwareDescr", MF_WANMODULE, MK_TEXT, 1, 255, 0, 0, false),
    D("wanLocation", MF_WANMODULE, MK_I32, 1, 0, 0, 1, false),
    D("wanGsmType", MF_WANMODULE, MK_TEXT, 1, 255, 0, 0, false),
    D("wanGsmDescr", MF_WANMODULE, MK_TEXT, 1, 255, 0, 0, false),
    D("wanImei", MF_WANMODULE, MK_TEXT, 1, 255, 0, 0, false),
    D("wanIccId", MF_WANMODULE, MK_TEXT, 1, 255, 0, 0, false),
    D("wanWlanType", MF_WANMODULE, MK_TEXT, 1, 254, MV_WLAN_TYPE, 0, false),
    D("spectrumsNumber", MF_SPECTRUM, MK_BYTE, 1, 0, 0, 0, false),
    D("spectrumsTableDuration", MF_SPECTRUM, MK_U32, 8, 0, 0, 0, true),
    D("spectrumsTableDestinationFilename", MF_SPECTRUM, MK_AMP, 8, 254, 0, 0, true),
    D("spectrumsTableModemId", MF_SPECTRUM, MK_TEXT, 8, 254, 0, 0, true),
    D("spectrumsTableTransactionId", MF_SPECTRUM, MK_TEXT, 8, 254, 0, 0, true),
    D("spectrumsTableCommand", MF_SPECTRUM, MK_BYTE, 8, 0, 0, 0, true),
    D("spectrumsTableStatus", MF_SPECTRUM, MK_BYTE, 8, 0, 0, 1, false),
    D("spectrumsTableFailCause", MF_SPECTRUM, MK_TEXT, 8, 254, 0, 0, false),
    D("versionsNumber", MF_VERSION, MK_COUNT_VERSIONS, 1, 0, 0, 0, false),
    D("versionsUid", MF_VERSION, MK_UID, 1, 0, 0, 0, false),
    D("versionsTableDescr", MF_VERSION, MK_TEXT, 15, 254, MV_VERSION_ROW, 0, false),
    D("lanModulesNumber", MF_LANMODULES, MK_COUNT_LAN, 1, 0, 0, 0, false),
    D("lanModulesTableId", MF_LANMODULES, MK_TEXT, 8, 254, 0, 0, false),
    D("lanModulesTableType", MF_LANMODULES, MK_I32, 8, 0, MV_LAN_INT, 0, false),
    D("lanModulesTableLocation", MF_LANMODULES, MK_I32, 8, 0, MV_LAN_INT, 0, false),
    D("lanModulesTableHwVersion", MF_LANMODULES, MK_TEXT, 8, 254, 0, 0, false),
    D("lanModulesTableFrontRfHwVersion", MF_LANMODULES, MK_TEXT, 8, 254, 0, 0, false),
    D("lanModulesTableSwVersion", MF_LANMODULES, MK_TEXT, 8, 254, 0, 0, false),
    D("lanModulesTableAntennaNumber", MF_LANMODULES, MK_I32, 8, 0, MV_LAN_INT, 0, false),
    D("lanModulesTableRfFrontInputPathNumber", MF_LANMODULES, MK_I32, 8, 0, MV_LAN_INT, 0, false),
    D("lanModulesTableCentralFrequency", MF_LANMODULES, MK_I32, 8, 0, MV_LAN_INT, 0, false),
    D("lanModulesTableRfPathNumber", MF_LANMODULES, MK_I32, 8, 0, MV_LAN_INT, 0, false),
    D("lanModulesTablePathWidth", MF_LANMODULES, MK_I32, 8, 0, MV_LAN_INT, 0, false),
    D("lanModulesTableMinTxFrequency", MF_LANMODULES, MK_I32, 8, 0, MV_LAN_INT, 0, false),
    D("lanModulesTableMaxTxFrequency", MF_LANMODULES, MK_I32, 8, 0, MV_LAN_INT, 0, false),
    D("lanModulesTableMinRxFrequency", MF_LANMODULES, MK_I32, 8, 0, MV_LAN_INT, 0, false),
    D("lanModulesTableMaxRxFrequency", MF_LANMODULES, MK_I32, 8, 0, MV_LAN_INT, 0, false),
    D("statsList", MF_STATISTICS, MK_TEXT, 1, 1023, MV_STATS_LIST, 0, false),
    D("statsSlot", MF_STATISTICS, MK_FILE, 24, 0, 0, 0, false),
};
#undef D
constexpr size_t kValueCount = sizeof kValues / sizeof kValues[0];
static_assert(kValueCount == 115, "one descriptor per answer name");

bool is_number(mibhost_kind k) {
  return k == MK_U32 || k == MK_I32 || k == MK_CUR_U || k == MK_CUR_S || k == MK_BYTE || k == MK_ALARM ||
         k == MK_PERIOD || k == MK_COUNT_VERSIONS || k == MK_COUNT_LAN;
}
bool is_text(mibhost_kind k) { return k == MK_TEXT || k == MK_AMP || k == MK_B64 || k == MK_OPCODE; }

// The storage of one value: fixed from load on, so appliers and getters never allocate.
struct slot {
  std::vector<int32_t> numbers;
  std::vector<char> texts;       // rows x (capacity + 1)
  std::vector<uint8_t> bytes;    // rows x width (addresses, identifiers, blobs)
  std::vector<uint32_t> lengths; // identifiers and blobs
  size_t width = 0;
};

std::mutex lock_access;
mibhost_agent_conf g_agent;
mibhost_agent_conf g_applied;
std::string g_agent_path;
int32_t g_address_type = 0;

std::vector<slot>& slots() {
  static std::vector<slot>* all = [] {
    auto* s = new std::vector<slot>(kValueCount);
    for (size_t i = 0; i < kValueCount; ++i) {
      const descriptor& d = kValues[i];
      slot& v = (*s)[i];
      int rows = d.value.rows;
      if (is_number(d.value.kind)) {
        v.numbers.assign(rows, d.number_default);
        if (d.defaults) v.numbers.assign(d.defaults, d.defaults + rows);
      } else if (is_text(d.value.kind)) {
        v.texts.assign(rows * (d.value.capacity + 1), '\0');
      } else {
        v.width = d.value.kind == MK_ADDR ? kAddrLen : d.value.kind == MK_UID ? kIdLen : MIBHOST_BLOB_MAX;
        v.bytes.assign(rows * v.width, 0);
        v.lengths.assign(rows, 0);
        if (d.bytes_default) memcpy(v.bytes.data(), d.bytes_default, v.width);
        if (d.value.kind == MK_ADDR) v.lengths.assign(rows, kAddrLen);
      }
    }
    return s;
  }();
  return *all;
}

size_t index_of(const mibhost_value* value) {
  return static_cast<size_t>(reinterpret_cast<const descriptor*>(value) - kValues);
}

const descriptor* find(const char* zvp) {
  for (const descriptor& d : kValues) {
    if (strcmp(d.value.zvp, zvp) == 0) return &d;
  }
  return nullptr;
}

const descriptor& must(const char* zvp) {
  const descriptor* d = find(zvp);
  if (d == nullptr) abort();  // a name of the accessor list missing from the table: a build fault
  return *d;
}

char* text_at(slot& s, const descriptor& d, int row) { return &s.texts[(row - 1) * (d.value.capacity + 1)]; }

void store_text(slot& s, const descriptor& d, int row, const char* text, size_t length) {
  char* to = text_at(s, d, row);
  size_t n = length < d.value.capacity ? length : d.value.capacity;
  memset(to, 0, d.value.capacity + 1);
  memcpy(to, text, n);
}

int32_t period_step(uint32_t received) {
  int32_t v = static_cast<int32_t>(received);
  if (v <= 4) return v == 4 ? 4 : 6;
  if (v <= 6) return 6;
  if (v <= 10) return 10;
  if (v <= 12) return 12;
  if (v <= 15) return 15;
  if (v <= 17) return v;
  return 17;
}

int32_t row_limit(const descriptor& d) {
  if (d.value.flags & MV_LAN_INT) return mibhost_cache_number("lanModulesNumber");
  if (d.value.flags & MV_VERSION_ROW) {
    int32_t n = mibhost_cache_number("versionsNumber");
    return n < d.value.rows ? n : d.value.rows;
  }
  return d.value.rows;
}

bool quiet_rows(const descriptor& d) {
  return d.value.feature == MF_SPECTRUM || strncmp(d.value.zvp, "confWanOperatorTable", 20) == 0;
}

// How the log lines name a row value received for a row out of range.
const char* bad_row_text(const descriptor& d) {
  if (d.value.feature == MF_LANMODULES) return "lanRadiosId received bad index";
  if (d.value.flags & MV_VERSION_ROW) return "versionsTableDescr bad index";
  if (strcmp(d.value.zvp, "statsSlot") == 0) return "statistics received bad index";
  return "wanInterfacesPriorityTable received bad index";
}

// How the log lines name the content of a value file.
const char* file_label(const descriptor& d) {
  if (strcmp(d.value.zvp, "commandOutput") == 0) return "command output";
  if (strcmp(d.value.zvp, "confLanConfigRadio") == 0) return "config radio";
  if (strcmp(d.value.zvp, "confVpnConfig") == 0) return "config vpn";
  return "statistics";
}

void apply_file(const descriptor& d, slot& s, int row, const char* file) {
  std::string content;
  if (!mibhost_cache_take_file(file, content)) {
    MIBHOST_LOG(LOG_WARNING, "Error reading %s file %s\n", file_label(d), file);
    return;
  }
  if (content.size() > MIBHOST_BLOB_SERVED_MAX) {
    // Beyond this no answer holding the value fits one datagram: the agent could only stay silent.
    MIBHOST_LOG(LOG_WARNING, "%s file %s of %zu bytes cut to the %zu an answer can carry\n", d.value.zvp, file,
                content.size(), MIBHOST_BLOB_SERVED_MAX);
    content.resize(MIBHOST_BLOB_SERVED_MAX);
  }
  {
    std::lock_guard<std::mutex> lock(lock_access);
    uint8_t* to = &s.bytes[(row - 1) * s.width];
    memset(to, 0, s.width);
    memcpy(to, content.data(), content.size());
    s.lengths[row - 1] = static_cast<uint32_t>(content.size());
  }
  char head[3 * 6 + 1] = "";
  for (size_t i = 0; i < 6 && i < content.size(); ++i) {
    snprintf(head + 3 * i, sizeof head - 3 * i, "%02X ", static_cast<unsigned char>(content[i]));
  }
  MIBHOST_LOG(LOG_DEBUG, "read %s file %s of len %zu succeeded %s\n", file_label(d), file, content.size(), head);
}

}  // namespace

const mibhost_value* mibhost_cache_find(const char* zvp) {
  const descriptor* d = find(zvp);
  return d ? &d->value : nullptr;
}

bool mibhost_cache_echo(const mibhost_value* value) { return reinterpret_cast<const descriptor*>(value)->echo; }

void mibhost_cache_apply(const mibhost_value* value, int row, const char* text, const char* file, bool echo) {
  const descriptor& d = *reinterpret_cast<const descriptor*>(value);
  slot& s = slots()[index_of(value)];
  const char* name = d.value.zvp;
  bool secret = d.value.flags & MV_SECRET;
  if (d.value.rows > 1) {
    int32_t limit = row_limit(d);
    if (row < 1 || row > limit) {
      if (!quiet_rows(d)) MIBHOST_LOG(LOG_DEBUG, "%s %d\n", bad_row_text(d), row);
      return;
    }
  } else {
    row = 1;
  }
  int32_t* number = s.numbers.empty() ? nullptr : &s.numbers[row - 1];
  switch (d.value.kind) {
    case MK_U32:
    case MK_I32:
    case MK_BYTE:
    case MK_ALARM:
    case MK_PERIOD: {
      int32_t v;
      if (d.value.kind == MK_U32) {
        v = static_cast<int32_t>(static_cast<uint32_t>(strtoul(text, nullptr, 10)));
      } else if (d.value.kind == MK_PERIOD) {
        uint32_t u = static_cast<uint32_t>(strtoul(text, nullptr, 10));
        v = echo ? static_cast<int32_t>(u) : period_step(u);
      } else {
        v = d.value.kind == MK_ALARM ? strToMibAlarmState(text) : static_cast<int32_t>(strtol(text, nullptr, 10));
        if (d.value.kind == MK_BYTE) v &= 0xFF;
      }
      {
        std::lock_guard<std::mutex> lock(lock_access);
        *number = v;
      }
      MIBHOST_LOG(LOG_DEBUG, "%s received: %" PRId32 "\n", name, v);
      break;
    }
    case MK_CUR_U:
    case MK_CUR_S: {
      int32_t v = d.value.kind == MK_CUR_U ? static_cast<int32_t>(static_cast<uint32_t>(strtoul(text, nullptr, 10)))
                                           : static_cast<int32_t>(strtol(text, nullptr, 10));
      bool changed;
      {
        std::lock_guard<std::mutex> lock(lock_access);
        changed = *number != v;
        *number = v;
      }
      if (changed) MIBHOST_LOG(LOG_DEBUG, "%s received: %" PRId32 "\n", name, v);
      break;
    }
    case MK_COUNT_VERSIONS:
    case MK_COUNT_LAN: {
      int32_t v = static_cast<int32_t>(strtol(text, nullptr, 10));
      if (d.value.kind == MK_COUNT_LAN) {
        MIBHOST_LOG(LOG_DEBUG, "lanModulesNumber is %" PRId32 ", but fixed to %d\n", v, MIBHOST_LAN_ROWS);
        v = MIBHOST_LAN_ROWS & 0xFF;
      } else {
        MIBHOST_LOG(LOG_DEBUG, "versionsNumber received: %" PRId32 "\n", v);
        if (v > MIBHOST_VERSION_ROWS) {
          MIBHOST_LOG(LOG_DEBUG, "versionsNumber index %" PRId32 " over limit %d\n", v, MIBHOST_VERSION_ROWS);
          v = MIBHOST_VERSION_ROWS;
        }
        if (v < 0) v = 0;
      }
      {
        std::lock_guard<std::mutex> lock(lock_access);
        *number = v;
      }
      if (mibhost_cache_on_row_count) mibhost_cache_on_row_count(name);
      break;
    }
    case MK_TEXT:
    case MK_OPCODE: {
      size_t length = strlen(text);
      {
        std::lock_guard<std::mutex> lock(lock_access);
        store_text(s, d, row, text, length);
      }
      if (secret) {
        MIBHOST_LOG(LOG_DEBUG, "%s received (row %d)\n", name, row);
      } else {
        MIBHOST_LOG(LOG_DEBUG, "%s received: %.*s\n", name, static_cast<int>(d.value.capacity), text);
      }
      break;
    }
    case MK_AMP: {
      char area[MIBHOST_SEND_TEXT_MAX + 1] = "";
      snprintf(area, sizeof area, "%s", text);
      snmp_url_ampersand_decode(area, sizeof area);
      {
        std::lock_guard<std::mutex> lock(lock_access);
        store_text(s, d, row, area, strlen(area));
      }
      MIBHOST_LOG(LOG_DEBUG, "%s received: %s\n", name, area);
      break;
    }
    case MK_B64: {
      uint8_t area[kB64Area];
      uint32_t length = sizeof area;
      if (base64decode(text, static_cast<uint32_t>(strlen(text)), area, &length) != 0) {
        MIBHOST_LOG(LOG_WARNING, "failed to decode received %s\n",
                    strcmp(name, "confWanWlanSsid") == 0 ? "ssid" : name);
        break;
      }
      {
        std::lock_guard<std::mutex> lock(lock_access);
        store_text(s, d, row, reinterpret_cast<const char*>(area), strnlen(reinterpret_cast<const char*>(area), length));
      }
      if (secret) {
        MIBHOST_LOG(LOG_DEBUG, "%s received\n", name);
      } else {
        MIBHOST_LOG(LOG_DEBUG, "%s received: %.*s\n", name, static_cast<int>(length), reinterpret_cast<const char*>(area));
      }
      break;
    }
    case MK_ADDR: {
      int part[4] = {0, 0, 0, 0};
      sscanf(text, "%d.%d.%d.%d", &part[0], &part[1], &part[2], &part[3]);
      {
        std::lock_guard<std::mutex> lock(lock_access);
        for (int i = 0; i < 4; ++i) s.bytes[i] = static_cast<uint8_t>(part[i]);
      }
      MIBHOST_LOG(LOG_DEBUG, "%s received: %d.%d.%d.%d\n", name, part[0] & 0xFF, part[1] & 0xFF, part[2] & 0xFF, part[3] & 0xFF);
      break;
    }
    case MK_UID: {
      {
        std::lock_guard<std::mutex> lock(lock_access);
        memset(s.bytes.data(), 0, kIdLen);
        memcpy(s.bytes.data(), text, strnlen(text, kIdLen));
        s.lengths[0] = kIdLen;
      }
      MIBHOST_LOG(LOG_DEBUG, "%s received: %.16s\n", name, text);
      break;
    }
    case MK_FILE:
      apply_file(d, s, row, file);
      break;
  }
  if (d.value.flags & MV_WLAN_TYPE) initConfiguration = 1;
  if (d.value.flags & MV_STATS_LIST) gFirstSynchDataRequestDone = 1;
}

// Reads one row of a value under the lock; fallback when the row or the kind does not fit.
template <typename T, typename Read>
T read_row(const char* zvp, int row, bool (*has)(const slot&), T fallback, Read read) {
  const descriptor& d = must(zvp);
  slot& s = slots()[&d - kValues];
  if (row < 1 || row > d.value.rows || !has(s)) return fallback;
  std::lock_guard<std::mutex> lock(lock_access);
  return read(d, s);
}

static bool has_numbers(const slot& s) { return !s.numbers.empty(); }
static bool has_texts(const slot& s) { return !s.texts.empty(); }
static bool has_bytes(const slot& s) { return !s.bytes.empty(); }

int32_t mibhost_cache_number(const char* zvp, int row) {
  return read_row<int32_t>(zvp, row, has_numbers, 0, [row](const descriptor&, slot& s) { return s.numbers[row - 1]; });
}

std::string mibhost_cache_text(const char* zvp, int row) {
  return read_row<std::string>(zvp, row, has_texts, std::string(),
                               [row](const descriptor& d, slot& s) { return std::string(text_at(s, d, row)); });
}

std::string mibhost_cache_bytes(const char* zvp, int row) {
  return read_row<std::string>(zvp, row, has_bytes, std::string(), [row](const descriptor&, slot& s) {
    uint32_t length = s.lengths[row - 1];
    return std::string(reinterpret_cast<const char*>(&s.bytes[(row - 1) * s.width]), length);
  });
}

static void mibhost_cache_clear_blob(const char* zvp) {
  const descriptor& d = must(zvp);
  slot& s = slots()[&d - kValues];
  std::lock_guard<std::mutex> lock(lock_access);
  std::fill(s.bytes.begin(), s.bytes.end(), 0);
  std::fill(s.lengths.begin(), s.lengths.end(), 0);
}

static void mibhost_cache_store_blob(const char* zvp, const uint8_t* bytes, size_t length) {
  const descriptor& d = must(zvp);
  slot& s = slots()[&d - kValues];
  if (length > s.width) length = s.width;
  std::lock_guard<std::mutex> lock(lock_access);
  std::fill(s.bytes.begin(), s.bytes.begin() + s.width, 0);
  memcpy(s.bytes.data(), bytes, length);
  s.lengths[0] = static_cast<uint32_t>(length);
}

mibhost_agent_conf mibhost_cache_agent_conf() {
  std::lock_guard<std::mutex> lock(lock_access);
  return g_agent;
}

void mibhost_cache_set_agent_conf(const mibhost_agent_conf& conf, const std::string& path) {
  std::lock_guard<std::mutex> lock(lock_access);
  g_agent = conf;
  g_applied = conf;
  g_agent_path = path;
}

mibhost_agent_conf mibhost_cache_applied_conf() {
  std::lock_guard<std::mutex> lock(lock_access);
  return g_applied;
}

// The manager applies its SETs: from now on the running agent uses them too.
static void mibhost_cache_apply_agent_conf() {
  std::lock_guard<std::mutex> lock(lock_access);
  g_applied = g_agent;
}

std::string mibhost_cache_agent_path() {
  std::lock_guard<std::mutex> lock(lock_access);
  return g_agent_path;
}

static int32_t mibhost_cache_address_type() {
  std::lock_guard<std::mutex> lock(lock_access);
  return g_address_type;
}

static void mibhost_cache_set_address_type(int32_t type) {
  std::lock_guard<std::mutex> lock(lock_access);
  g_address_type = type;
}

bool mibhost_cache_take_file(const char* path, std::string& content) {
  const size_t dir_length = strlen(MIBHOST_EXCHANGE_DIR);
  const char* name = path + dir_length + 1;
  if (path == nullptr || strncmp(path, MIBHOST_EXCHANGE_DIR, dir_length) != 0 || path[dir_length] != '/' ||
      name[0] == '\0' || strchr(name, '/') != nullptr || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    MIBHOST_LOG(LOG_WARNING, "file %s is not directly in %s: refused\n", path ? path : "", MIBHOST_EXCHANGE_DIR);
    return false;
  }
  int dir = open(MIBHOST_EXCHANGE_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    MIBHOST_LOG(LOG_WARNING, "Can't open %s: %s\n", MIBHOST_EXCHANGE_DIR, strerror(errno));
    return false;
  }
  bool ok = false;
  int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0) {
    MIBHOST_LOG(LOG_WARNING, "Can't open %s: %s\n", path, strerror(errno));
  } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    MIBHOST_LOG(LOG_WARNING, "%s is not a regular file: refused\n", path);
  } else if (static_cast<uint64_t>(st.st_size) > MIBHOST_BLOB_MAX) {
    MIBHOST_LOG(LOG_WARNING, "%s holds %lld bytes, over %zu: refused\n", path, static_cast<long long>(st.st_size),
                MIBHOST_BLOB_MAX);
  } else {
    content.assign(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = read(fd, &content[done], content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ok = done == content.size();
    if (!ok) MIBHOST_LOG(LOG_WARNING, "read of %s ended after %zu of %zu bytes\n", path, done, content.size());
  }
  // Only the regular file that was opened here is removed, and only while the name still is it.
  struct stat now {};
  if (fd >= 0 && S_ISREG(st.st_mode) && fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
    if (unlinkat(dir, name, 0) != 0) MIBHOST_LOG(LOG_WARNING, "cannot delete %s: %s\n", path, strerror(errno));
  }
  if (fd >= 0) close(fd);
  close(dir);
  return ok;
}

// ---- Getters and setters of the MIB modules ----------------------------------------------------

namespace {

// The one send area of the text setters (agent's thread only).
char g_send_area[MIBHOST_SEND_TEXT_MAX + 1];

std::string row_attribute(int row) { return row > 0 ? " id=\"" + std::to_string(row) + "\"" : std::string(); }

int send_value(const char* zvp, int row, const std::string& value, const char* file = nullptr) {
  const descriptor& d = must(zvp);
  std::string attr;
  if (!mibhost_zvp_attr(value.data(), value.size(), attr)) {
    MIBHOST_LOG(LOG_ERR, "value of %s holds a control character: not sent\n", zvp);
    return 0;
  }
  std::string head = file ? std::string("<?xml version=\"1.0\"?><zvp to=\"230\" mode=\"connected\" file=\"") + file + "\">"
                          : std::string(MIBHOST_ZVP_HEAD);
  return send_zvp("%s<snmp feature=\"%s\"%s set_%s=\"%s\" /></zvp>", head.c_str(), MIBHOST_FEATURE_NAMES[d.value.feature],
                  row_attribute(row).c_str(), zvp, attr.c_str());
}

int send_number(const char* zvp, int row, int32_t value, bool is_unsigned) {
  if (row > 0) {
    MIBHOST_LOG(LOG_DEBUG, "sending value %d,%d to wardend\n", row - 1, value);
  } else {
    MIBHOST_LOG(LOG_DEBUG, "sending value %d to wardend\n", value);
  }
  return send_value(zvp, row, is_unsigned ? std::to_string(static_cast<uint32_t>(value)) : std::to_string(value));
}

// Texts go out whole or not at all: the MIB modules check lengths first, so a text over the send
// area is a fault, and a cut one would reach wardend as another, valid-looking value.
int send_text(const char* zvp, int row, const char* text, size_t length, bool escape) {
  const descriptor& d = must(zvp);
  bool secret = d.value.flags & MV_SECRET;
  if (text == nullptr || length > MIBHOST_SEND_TEXT_MAX) {
    MIBHOST_LOG(LOG_ERR, "value of %s of %zu bytes is over %zu: not sent\n", zvp, length, MIBHOST_SEND_TEXT_MAX);
    return 0;
  }
  memset(g_send_area, 0, sizeof g_send_area);
  memcpy(g_send_area, text, length);
  if (escape && snmp_url_ampersand_encode(g_send_area, sizeof g_send_area) != 0) {
    MIBHOST_LOG(LOG_ERR, "value of %s does not fit once its & are escaped: not sent\n", zvp);
    return 0;
  }
  if (secret) {
    MIBHOST_LOG(LOG_DEBUG, "sending value %d,(len=%zu) to wardend\n", row - 1, length);
  } else if (row > 0) {
    MIBHOST_LOG(LOG_DEBUG, "sending value %d,%s to wardend (len=%zu)\n", row - 1, g_send_area, length);
  } else {
    MIBHOST_LOG(LOG_DEBUG, "sending value %s to wardend (len=%zu)\n", g_send_area, length);
  }
  return send_value(zvp, row, g_send_area);
}

int send_base64(const char* zvp, const uint8_t* bytes, size_t length) {
  const descriptor& d = must(zvp);
  memset(g_send_area, 0, sizeof g_send_area);
  bool command = strcmp(zvp, "commandInput") == 0;
  if (bytes == nullptr || base64encode(bytes, static_cast<uint32_t>(length), g_send_area, kB64Area) != 0) {
    if (command) {
      MIBHOST_LOG(LOG_ERR, "Error encoding value in base64 (len:%zu)!\n", length);
    } else {
      MIBHOST_LOG(LOG_ERR, "Error encoding value in base64 !\n");
    }
    return 0;
  }
  if (d.value.flags & MV_SECRET) {
    MIBHOST_LOG(LOG_DEBUG, "sending value to wardend (len=%zu)\n", length);
  } else if (command) {
    MIBHOST_LOG(LOG_DEBUG, "sending value %s (b64 encoded) to wardend\n", g_send_area);
  } else {
    MIBHOST_LOG(LOG_DEBUG, "sending value %s to wardend (len=%zu)\n", g_send_area, length);
  }
  return send_value(zvp, 0, g_send_area);
}

int send_address(const char* zvp, const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || length != kAddrLen) {
    MIBHOST_LOG(LOG_ERR, "address of %zu bytes for %s: not sent\n", length, zvp);
    return 0;
  }
  MIBHOST_LOG(LOG_DEBUG, "sending value %d.%d.%d.%d len = %zu to wardend\n", bytes[0], bytes[1], bytes[2], bytes[3], length);
  char text[16];
  snprintf(text, sizeof text, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
  return send_value(zvp, 0, text);
}

// The content goes to wardend in a file of its own: too long for an attribute.
int send_file(const char* zvp, const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || length > MIBHOST_BLOB_MAX) {
    MIBHOST_LOG(LOG_ERR, "content of %zu bytes for %s: not sent\n", length, zvp);
    return 0;
  }
  mibhost_cache_store_blob(zvp, bytes, length);
  bool vpn = strcmp(zvp, "confVpnConfig") == 0;
  static const uint8_t gzip_named[] = {0x1F, 0x8B, 0x08, 0x08};
  bool gz = !vpn || (length >= 4 && memcmp(bytes, gzip_named, 4) == 0);
  std::string path = std::string(MIBHOST_EXCHANGE_DIR) + (vpn ? "/configVpn.XXXXXX" : "/configRadio.XXXXXX") + (gz ? ".gz" : "");
  mode_t mask = umask(0);
  int fd = mkstemps(&path[0], gz ? 3 : 0);
  if (fd < 0) {
    MIBHOST_LOG(LOG_ERR, "Error creating temporary file : %s\n", strerror(errno));
    umask(mask);
    return 0;
  }
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      MIBHOST_LOG(LOG_ERR, "Error writing in temporary file : %s\n", strerror(errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  umask(mask);
  MIBHOST_LOG(LOG_DEBUG, "sending value %s to wardend\n", path.c_str());
  return send_value(zvp, 0, "", path.c_str());
}

int store_number_only(int32_t* field, int32_t value) {
  MIBHOST_LOG(LOG_DEBUG, "Set new value %d\n", value);
  std::lock_guard<std::mutex> lock(lock_access);
  *field = value;
  return 1;
}

int store_text_only(std::string mibhost_agent_conf::*field, const char* text, size_t length) {
  if (text == nullptr || length > MIBHOST_CONF_TEXT_MAX) {
    MIBHOST_LOG(LOG_ERR, "value of %zu bytes is over %zu: not kept\n", length, MIBHOST_CONF_TEXT_MAX);
    return -1;
  }
  std::string value(text, strnlen(text, length));
  if (field == &mibhost_agent_conf::community) {
    MIBHOST_LOG(LOG_DEBUG, "Set new value (len=%zu)\n", value.size());  // a credential: never logged
  } else {
    MIBHOST_LOG(LOG_DEBUG, "Set new value %s\n", value.c_str());
  }
  std::lock_guard<std::mutex> lock(lock_access);
  g_agent.*field = value;
  return 1;
}

void* apply_thread(void*) {
  pthread_detach(pthread_self());
  std::string path = mibhost_cache_agent_path();
  {
    // A second applyChanges while the first waits: one rewrite at a time, so that the ".last"
    // backup always holds a complete earlier file.
    static std::mutex rewrite;
    std::lock_guard<std::mutex> lock(rewrite);
    // Its result is logged by the writer; the agent restarts either way, with whatever the file holds.
    mibhost_conf_write(path.empty() ? MIBHOST_CONF_DEFAULT_PATH : path, mibhost_cache_agent_conf());
  }
  sleep(MIBHOST_APPLY_DELAY_S);
  mibhost_job_exit(0);
  return nullptr;
}

const char* text_copy(std::string& copy, const std::string& value) {
  copy = value;
  return copy.c_str();
}

}  // namespace

#define GETTER_GI(name, zvp) int32_t name(void) { return mibhost_cache_number(#zvp); }
#define GETTER_GT(name, zvp) \
  const char* name(void) { thread_local std::string copy; return text_copy(copy, mibhost_cache_text(#zvp)); }
#define GETTER_GRI(name, zvp) int32_t name(int row) { return mibhost_cache_number(#zvp, row + 1); }
#define GETTER_GRT(name, zvp)                                                  \
  const char* name(int row) {                                                  \
    thread_local std::string copy;                                             \
    const descriptor& d = must(#zvp);                                          \
    if (row < 0 || row >= d.value.rows) return nullptr;                        \
    if ((d.value.flags & MV_VERSION_ROW) && row >= mibhost_cache_number("versionsNumber")) return nullptr; \
    return text_copy(copy, mibhost_cache_text(#zvp, row + 1));                 \
  }
#define GETTER_GLI(name, zvp)                                                  \
  int32_t name(int number) {                                                   \
    if (number < 1 || number > mibhost_cache_number("lanModulesNumber")) return 0; \
    return mibhost_cache_number(#zvp, number);                                 \
  }
#define GETTER_GLT(name, zvp)                                                  \
  const char* name(int number) {                                               \
    thread_local std::string copy;                                             \
    if (number < 1 || number > mibhost_cache_number("lanModulesNumber")) return nullptr; \
    return text_copy(copy, mibhost_cache_text(#zvp, number));                  \
  }
#define GETTER_GB(name, zvp)                                                   \
  void name(uint8_t** data, uint16_t* length) {                                \
    thread_local std::string copy;                                             \
    *length = 0;                                                               \
    copy = mibhost_cache_bytes(#zvp);                                          \
    *data = reinterpret_cast<uint8_t*>(&copy[0]);                              \
    *length = static_cast<uint16_t>(copy.size());                              \
  }
// The bytes and their length come from one read: a value wardend replaces between two reads
// would otherwise be answered with the bytes of one and the length of the other.
#define GETTER_GU(name, zvp)                                                   \
  void name(uint8_t** value, uint8_t* length) {                                \
    thread_local std::string copy;                                             \
    copy = mibhost_cache_bytes(#zvp);                                          \
    size_t held = copy.size() < kIdLen ? copy.size() : kIdLen;                 \
    copy.resize(kIdLen);                                                       \
    *value = reinterpret_cast<uint8_t*>(&copy[0]);                             \
    *length = static_cast<uint8_t>(held);                                      \
  }
#define GETTER_GS(name, zvp)                                                   \
  void name(int slot, uint8_t** data, uint16_t* length) {                      \
    thread_local std::string copy;                                             \
    *length = 0;                                                               \
    if (slot < 0 || slot >= MIBHOST_STATS_SLOTS) return;                       \
    copy = mibhost_cache_bytes(#zvp, slot + 1);                                \
    *data = reinterpret_cast<uint8_t*>(&copy[0]);                              \
    *length = static_cast<uint16_t>(copy.size());                              \
  }
#define GETTER_GA(name, zvp)                                                   \
  const uint8_t* name(void) {                                                  \
    thread_local uint8_t copy[kAddrLen];                                       \
    std::string bytes = mibhost_cache_bytes(#zvp);                             \
    memcpy(copy, bytes.data(), kAddrLen);                                      \
    return copy;                                                               \
  }
#define SETTER_SI(name, zvp) int name(int32_t value) { return send_number(#zvp, 0, value, false); }
#define SETTER_SU(name, zvp) int name(int32_t value) { return send_number(#zvp, 0, value, true); }
#define SETTER_SRI(name, zvp) int name(int row, int32_t value) { return send_number(#zvp, row + 1, value, false); }
#define SETTER_SRU(name, zvp) int name(int row, int32_t value) { return send_number(#zvp, row + 1, value, true); }
#define SETTER_ST(name, zvp) int name(const char* text, size_t length) { return send_text(#zvp, 0, text, length, false); }
#define SETTER_STE(name, zvp) int name(const char* text, size_t length) { return send_text(#zvp, 0, text, length, true); }
#define SETTER_SRT(name, zvp) \
  int name(int row, const char* text, size_t length) { return send_text(#zvp, row + 1, text, length, false); }
#define SETTER_SRTE(name, zvp) \
  int name(int row, const char* text, size_t length) { return send_text(#zvp, row + 1, text, length, true); }
#define SETTER_SB64(name, zvp) int name(const uint8_t* bytes, size_t length) { return send_base64(#zvp, bytes, length); }
#define SETTER_SA(name, zvp) int name(const uint8_t* bytes, size_t length) { return send_address(#zvp, bytes, length); }
#define SETTER_SF(name, zvp) int name(const uint8_t* bytes, size_t length) { return send_file(#zvp, bytes, length); }
// Hand-written below: the command setter and the management station.
#define SETTER_SC(name, zvp)
#define GETTER_MGI(name, zvp)
#define GETTER_MGT(name, zvp)
#define SETTER_MSI(name, zvp)
#define SETTER_MST(name, zvp)

#define DEFINE_GI GETTER_GI
#define DEFINE_GT GETTER_GT
#define DEFINE_GRI GETTER_GRI
#define DEFINE_GRT GETTER_GRT
#define DEFINE_GLI GETTER_GLI
#define DEFINE_GLT GETTER_GLT
#define DEFINE_GB GETTER_GB
#define DEFINE_GU GETTER_GU
#define DEFINE_GS GETTER_GS
#define DEFINE_GA GETTER_GA
#define DEFINE_MGI GETTER_MGI
#define DEFINE_MGT GETTER_MGT
#define DEFINE_SI SETTER_SI
#define DEFINE_SU SETTER_SU
#define DEFINE_SC SETTER_SC
#define DEFINE_SRI SETTER_SRI
#define DEFINE_SRU SETTER_SRU
#define DEFINE_ST SETTER_ST
#define DEFINE_STE SETTER_STE
#define DEFINE_SRT SETTER_SRT
#define DEFINE_SRTE SETTER_SRTE
#define DEFINE_SB64 SETTER_SB64
#define DEFINE_SA SETTER_SA
#define DEFINE_SF SETTER_SF
#define DEFINE_MSI SETTER_MSI
#define DEFINE_MST SETTER_MST
#define DEFINE_ACCESSOR(kind, name, zvp) DEFINE_##kind(name, zvp)

extern "C" {

MIBHOST_STATION_ACCESSORS(DEFINE_ACCESSOR)

int command_set(int32_t value) {
  mibhost_cache_clear_blob("commandOutput");
  return send_number("command", 0, value, false);
}

int32_t confWanMgmAddressType_get(void) { return mibhost_cache_address_type(); }
int confWanMgmAddressType_set(int32_t value) {
  MIBHOST_LOG(LOG_DEBUG, "Set new value %d\n", value);
  mibhost_cache_set_address_type(value);
  return 1;
}
const char* confWanMgmAddress_get(void) {
  thread_local std::string copy;
  return text_copy(copy, mibhost_cache_agent_conf().manager_address);
}
int confWanMgmAddress_set(const char* text, size_t length) {
  return store_text_only(&mibhost_agent_conf::manager_address, text, length);
}
int32_t confWanMgmManagerPort_get(void) { return mibhost_cache_agent_conf().manager_port; }
int confWanMgmManagerPort_set(int32_t value) { return store_number_only(&g_agent.manager_port, value); }
// The community is kept raw (as the agent's file holds it); the MIB sees its escaped form.
const char* confWanMgmManagerCommunity_get(void) {
  thread_local std::string copy;
  std::string raw = mibhost_cache_agent_conf().community;
  std::string escaped;
  for (char c : raw) escaped += c == '&' ? std::string("Jg==") : std::string(1, c);
  return text_copy(copy, escaped);
}
int confWanMgmManagerCommunity_set(const char* text, size_t length) {
  return store_text_only(&mibhost_agent_conf::community, text, length);
}
int32_t confWanMgmAgentPort_get(void) { return mibhost_cache_agent_conf().agent_port; }
int confWanMgmAgentPort_set(int32_t value) { return store_number_only(&g_agent.agent_port, value); }
int32_t confWanMgmApplyChanges_get(void) { return 0; }

int confWanMgmApplyChanges_set(int32_t value) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, apply_thread, nullptr) != 0) {
    MIBHOST_LOG(LOG_ERR, "cannot start the apply thread: %s\n", strerror(errno));
  }
  MIBHOST_LOG(LOG_DEBUG, "Set new value %d\n", value);
  if (value != 1) return 0;
  mibhost_cache_apply_agent_conf();
  MIBHOST_LOG(LOG_DEBUG, "sending value %d to wardend\n", value);
  return send_zvp(MIBHOST_ZVP_HEAD "<snmp feature=\"configuration\" set_confWanManagementApplyChanges=\"%d\" /></zvp>", value);
}

#define DATA_STATION_ENTRY(kind, name, zvp) name,
const mibhost_data_station data_station = {
    MIBHOST_STATION_ACCESSORS(DATA_STATION_ENTRY)};

}  // extern "C"
