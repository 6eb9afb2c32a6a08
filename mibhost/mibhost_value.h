// The values of the station data cache, one descriptor each: the value's name on the zvp channel
// (without get_ or set_), its feature, how a received text becomes the cached value, its rows
// and capacity. One list makes both the descriptors and the ids (MVAL_cpu, MVAL_statsSlot ...)
// by which the rest of the extension names a value, so a misspelt name fails the build rather
// than a look-up at run time. Names received from wardend are looked up by bisection.
//
// Data only: nothing here locks, logs or sends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvp_keywords.h"

constexpr size_t MIBHOST_BLOB_MAX = 65535;
constexpr int MIBHOST_SPECTRUM_ROWS = 8;
constexpr int MIBHOST_VERSION_ROWS = 15;
constexpr int MIBHOST_LAN_ROWS = 8;
constexpr int MIBHOST_STATS_SLOTS = 24;
constexpr size_t MIBHOST_ID_LEN = 16;     // identifiers (confUid, versionsUid)
constexpr size_t MIBHOST_ADDR_LEN = 4;    // IPv4 addresses

// How a received text becomes the cached value.
enum mibhost_kind {
  MK_U32,      // unsigned decimal into 32 bits
  MK_I32,      // signed decimal
  MK_CUR_U,    // current measure, unsigned: stored and logged only when it changes
  MK_CUR_S,    // the same, signed
  MK_BYTE,     // signed decimal, low 8 bits kept
  MK_ALARM,    // alarm state: 0 becomes 2 (cleared in the MIB's terms)
  MK_PERIOD,   // period resolution: answers are fitted to the supported steps
  MK_TEXT,     // cut to the capacity
  MK_AMP,      // "Jg==" back to "&", then a text
  MK_B64,      // base64, decoded
  MK_ADDR,     // dotted IPv4 into 4 bytes
  MK_UID,      // 16-byte identifier
  MK_OPCODE,   // operator code, first 3 characters
  MK_FILE,     // the content of the envelope's file
  MK_COUNT_VERSIONS,  // versionsNumber
  MK_COUNT_LAN,       // lanModulesNumber
};

enum : unsigned {
  MV_SECRET = 1,       // never logged
  MV_LAN_INT = 2,      // rows 1..lanModulesNumber
  MV_VERSION_ROW = 4,  // rows 1..versionsNumber, only after an id in the same element
  MV_STATS_LIST = 8,   // its answer completes the first wave
  MV_WLAN_TYPE = 16,   // its answer completes the WAN answers of the second wave
};

// X(zvp name, feature, kind, rows (1: scalar), capacity of a text, flags, default of a number,
// wardend echoes its set_ name). Addresses and the priority rows have their own defaults
// (mibhost_store).
#define MIBHOST_VALUES(X) \
  X(cpu, system, MK_CUR_U, 1, 0, 0, 0, false) \
  X(cpuAlarm, system, MK_ALARM, 1, 0, 0, 0, false) \
  X(diskVolumeSystem, system, MK_CUR_U, 1, 0, 0, 0, false) \
  X(diskVolumeSystemAlarm, system, MK_ALARM, 1, 0, 0, 0, false) \
  X(diskVolumeUser, system, MK_CUR_U, 1, 0, 0, 0, false) \
  X(diskVolumeUserAlarm, system, MK_ALARM, 1, 0, 0, 0, false) \
  X(doorState, system, MK_I32, 1, 0, 0, 0, false) \
  X(gpsStatus, system, MK_CUR_S, 1, 0, 0, 0, false) \
  X(ram, system, MK_CUR_U, 1, 0, 0, 0, false) \
  X(ramAlarm, system, MK_ALARM, 1, 0, 0, 0, false) \
  X(gsmRssi, system, MK_CUR_S, 1, 0, 0, 0, false) \
  X(gsmRssiAlarm, system, MK_ALARM, 1, 0, 0, 0, false) \
  X(temperature, system, MK_CUR_S, 1, 0, 0, 0, false) \
  X(temperatureAlarm, system, MK_ALARM, 1, 0, 0, 0, false) \
  X(serialNumber, system, MK_TEXT, 1, 254, 0, 0, false) \
  X(wanCurrentInterface, system, MK_BYTE, 1, 0, 0, 0, false) \
  X(deviceType, system, MK_TEXT, 1, 255, 0, 0, false) \
  X(bootCause, system, MK_TEXT, 1, 255, 0, 0, false) \
  X(confDmCpuThreshold, configuration, MK_U32, 1, 0, 0, 0, true) \
  X(confDmCpuHysteresis, configuration, MK_I32, 1, 0, 0, 0, true) \
  X(confDmDiskSystemThreshold, configuration, MK_U32, 1, 0, 0, 0, true) \
  X(confDmDiskSystemHysteresis, configuration, MK_I32, 1, 0, 0, 0, true) \
  X(confDmDiskUserThreshold, configuration, MK_U32, 1, 0, 0, 0, true) \
  X(confDmDiskUserHysteresis, configuration, MK_I32, 1, 0, 0, 0, true) \
  X(confDmDoorThreshold, configuration, MK_I32, 1, 0, 0, 0, true) \
  X(confDmGpsThreshold, configuration, MK_I32, 1, 0, 0, 0, true) \
  X(confDmRamThreshold, configuration, MK_U32, 1, 0, 0, 0, true) \
  X(confDmRamHysteresis, configuration, MK_I32, 1, 0, 0, 0, true) \
  X(confDmRssiThreshold, configuration, MK_I32, 1, 0, 0, 0, true) \
  X(confDmRssiHysteresis, configuration, MK_I32, 1, 0, 0, 0, true) \
  X(confDmTempThreshold, configuration, MK_I32, 1, 0, 0, 0, true) \
  X(confDmTempHysteresis, configuration, MK_I32, 1, 0, 0, 0, true) \
  X(confDmRollbackTmoMn, configuration, MK_U32, 1, 0, 0, 0, true) \
  X(confDmStatsPeriod, configuration, MK_I32, 1, 0, 0, 1, true) \
  X(confDmWhitelist, configuration, MK_TEXT, 1, 255, 0, 0, true) \
  X(confLanConfigRadio, configuration, MK_FILE, 1, 0, 0, 0, true) \
  X(confLanPwrThreshold, configuration, MK_I32, 1, 0, 0, 0, true) \
  X(confLanDurationThreshold, configuration, MK_U32, 1, 0, 0, 0, true) \
  X(confTimeSourceAux, configuration, MK_I32, 1, 0, 0, 0, true) \
  X(confTimePeriodRes, configuration, MK_PERIOD, 1, 0, 0, 0, true) \
  X(confTimeNtp1, configuration, MK_TEXT, 1, 255, 0, 0, true) \
  X(confTimeNtp2, configuration, MK_TEXT, 1, 255, 0, 0, true) \
  X(confTimePtpMaster, configuration, MK_I32, 1, 0, 0, 0, true) \
  X(confVpnConfig, configuration, MK_FILE, 1, 0, 0, 0, true) \
  X(confWanEthDhcp, configuration, MK_I32, 1, 0, 0, 0, true) \
  X(confWanEthDefaultIp, configuration, MK_ADDR, 1, 0, 0, 0, true) \
  X(confWanEthDefaultNetmask, configuration, MK_ADDR, 1, 0, 0, 0, true) \
  X(confWanEthDefaultGateway, configuration, MK_ADDR, 1, 0, 0, 0, true) \
  X(confWanEthDns1, configuration, MK_TEXT, 1, 255, 0, 0, true) \
  X(confWanEthDns2, configuration, MK_TEXT, 1, 255, 0, 0, true) \
  X(confWanWlanSsid, configuration, MK_B64, 1, 255, 0, 0, true) \
  X(confWanWlanMode, configuration, MK_I32, 1, 0, 0, 0, true) \
  X(confWanWlanPassword, configuration, MK_B64, 1, 255, MV_SECRET, 0, true) \
  X(confUid, configuration, MK_UID, 1, 0, 0, 0, false) \
  X(confWanInterfacesPriorityTable, configuration, MK_I32, 3, 0, 0, 0, true) \
  X(confWanOperatorTableMCC, configuration, MK_OPCODE, 10, 3, 0, 0, true) \
  X(confWanOperatorTableMNC, configuration, MK_OPCODE, 10, 3, 0, 0, true) \
  X(confWanOperatorTableAPN, configuration, MK_TEXT, 10, 63, 0, 0, true) \
  X(confWanOperatorTableLogin, configuration, MK_TEXT, 10, 63, 0, 0, true) \
  X(confWanOperatorTablePassword, configuration, MK_TEXT, 10, 63, MV_SECRET, 0, true) \
  X(updInstallDate, update, MK_TEXT, 1, 25, 0, 0, true) \
  X(updSourceFile, update, MK_AMP, 1, 255, 0, 0, true) \
  X(updTransactionId, update, MK_TEXT, 1, 255, 0, 0, true) \
  X(updCommand, update, MK_BYTE, 1, 0, 0, 1, true) \
  X(updStatus, update, MK_BYTE, 1, 0, 0, 1, false) \
  X(updFailCause, update, MK_TEXT, 1, 255, 0, 0, false) \
  X(copySourceFileTransfer, filexchange, MK_AMP, 1, 255, 0, 0, true) \
  X(copyDestinationFileTransfer, filexchange, MK_AMP, 1, 255, 0, 0, true) \
  X(copyDirection, filexchange, MK_BYTE, 1, 0, 0, 1, true) \
  X(copyTransactionId, filexchange, MK_TEXT, 1, 255, 0, 0, true) \
  X(copyCommand, filexchange, MK_BYTE, 1, 0, 0, 1, true) \
  X(copyStatus, filexchange, MK_BYTE, 1, 0, 0, 1, false) \
  X(copyFailCause, filexchange, MK_TEXT, 1, 254, 0, 0, false) \
  X(commandInput, command, MK_B64, 1, 255, 0, 0, true) \
  X(commandOutput, command, MK_FILE, 1, 0, 0, 0, false) \
  X(commandTransactionId, command, MK_TEXT, 1, 255, 0, 0, true) \
  X(command, command, MK_BYTE, 1, 0, 0, 1, true) \
  X(commandStatus, command, MK_BYTE, 1, 0, 0, 1, false) \
  X(commandFailCause, command, MK_TEXT, 1, 255, 0, 0, false) \
  X(wanFirmwareDescr, wanModule, MK_TEXT, 1, 255, 0, 0, false) \
  X(wanLocation, wanModule, MK_I32, 1, 0, 0, 1, false) \
  X(wanGsmType, wanModule, MK_TEXT, 1, 255, 0, 0, false) \
  X(wanGsmDescr, wanModule, MK_TEXT, 1, 255, 0, 0, false) \
  X(wanImei, wanModule, MK_TEXT, 1, 255, 0, 0, false) \
  X(wanIccId, wanModule, MK_TEXT, 1, 255, 0, 0, false) \
  X(wanWlanType, wanModule, MK_TEXT, 1, 254, MV_WLAN_TYPE, 0, false) \
  X(spectrumsNumber, spectrum, MK_BYTE, 1, 0, 0, 0, false) \
  X(spectrumsTableDuration, spectrum, MK_U32, 8, 0, 0, 0, true) \
  X(spectrumsTableDestinationFilename, spectrum, MK_AMP, 8, 254, 0, 0, true) \
  X(spectrumsTableModemId, spectrum, MK_TEXT, 8, 254, 0, 0, true) \
  X(spectrumsTableTransactionId, spectrum, MK_TEXT, 8, 254, 0, 0, true) \
  X(spectrumsTableCommand, spectrum, MK_BYTE, 8, 0, 0, 0, true) \
  X(spectrumsTableStatus, spectrum, MK_BYTE, 8, 0, 0, 1, false) \
  X(spectrumsTableFailCause, spectrum, MK_TEXT, 8, 254, 0, 0, false) \
  X(versionsNumber, version, MK_COUNT_VERSIONS, 1, 0, 0, 0, false) \
  X(versionsUid, version, MK_UID, 1, 0, 0, 0, false) \
  X(versionsTableDescr, version, MK_TEXT, 15, 254, MV_VERSION_ROW, 0, false) \
  X(lanModulesNumber, lanModules, MK_COUNT_LAN, 1, 0, 0, 0, false) \
  X(lanModulesTableId, lanModules, MK_TEXT, 8, 254, 0, 0, false) \
  X(lanModulesTableType, lanModules, MK_I32, 8, 0, MV_LAN_INT, 0, false) \
  X(lanModulesTableLocation, lanModules, MK_I32, 8, 0, MV_LAN_INT, 0, false) \
  X(lanModulesTableHwVersion, lanModules, MK_TEXT, 8, 254, 0, 0, false) \
  X(lanModulesTableFrontRfHwVersion, lanModules, MK_TEXT, 8, 254, 0, 0, false) \
  X(lanModulesTableSwVersion, lanModules, MK_TEXT, 8, 254, 0, 0, false) \
  X(lanModulesTableAntennaNumber, lanModules, MK_I32, 8, 0, MV_LAN_INT, 0, false) \
  X(lanModulesTableRfFrontInputPathNumber, lanModules, MK_I32, 8, 0, MV_LAN_INT, 0, false) \
  X(lanModulesTableCentralFrequency, lanModules, MK_I32, 8, 0, MV_LAN_INT, 0, false) \
  X(lanModulesTableRfPathNumber, lanModules, MK_I32, 8, 0, MV_LAN_INT, 0, false) \
  X(lanModulesTablePathWidth, lanModules, MK_I32, 8, 0, MV_LAN_INT, 0, false) \
  X(lanModulesTableMinTxFrequency, lanModules, MK_I32, 8, 0, MV_LAN_INT, 0, false) \
  X(lanModulesTableMaxTxFrequency, lanModules, MK_I32, 8, 0, MV_LAN_INT, 0, false) \
  X(lanModulesTableMinRxFrequency, lanModules, MK_I32, 8, 0, MV_LAN_INT, 0, false) \
  X(lanModulesTableMaxRxFrequency, lanModules, MK_I32, 8, 0, MV_LAN_INT, 0, false) \
  X(statsList, statistics, MK_TEXT, 1, 1023, MV_STATS_LIST, 0, false) \
  X(statsSlot, statistics, MK_FILE, 24, 0, 0, 0, false)

#define MIBHOST_VALUE_ID(zvp, feature, kind, rows, capacity, flags, number_default, echo) MVAL_##zvp,
enum mibhost_value_id : int { MIBHOST_VALUES(MIBHOST_VALUE_ID) MVAL_COUNT };
#undef MIBHOST_VALUE_ID
// No value: a table without a row count.
constexpr mibhost_value_id MVAL_NONE = MVAL_COUNT;

struct mibhost_value {
  mibhost_value_id id;
  const char* zvp;
  zvp_feature feature;
  mibhost_kind kind;
  int rows;
  size_t capacity;          // texts: characters without the terminator
  unsigned flags;
  int32_t number_default;   // every row of a number
  bool echo;                // its set_ name is an echo wardend sends
};

extern const mibhost_value mibhost_values[MVAL_COUNT];

inline const mibhost_value& mibhost_value_of(mibhost_value_id id) { return mibhost_values[id]; }
// The descriptor of a name received from wardend (without get_ or set_), or null.
const mibhost_value* mibhost_value_find(const char* zvp);
