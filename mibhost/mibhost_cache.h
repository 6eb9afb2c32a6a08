// The station data cache as the MIB modules see it: the named getters and setters gathered in the
// exported table data_station, thin wrappers over the cache's parts:
//   mibhost_value    the value descriptors and their ids
//   mibhost_store    the values as wardend last reported them, under lock_access
//   mibhost_set      the SETs sent to wardend (the cache changes when wardend echoes them)
//   mibhost_manager  the management-station values, which live in the agent's own file
//
// Threads: getters on the agent's thread and the apply thread; setters on the agent's thread only
// (they share one send area).
#pragma once

#include "mibhost_manager.h"
#include "mibhost_set.h"
#include "mibhost_store.h"
#include "mibhost_value.h"

#include <cstddef>
#include <cstdint>

// Getters and setters by signature kind. Rows are 0-based row indexes (out of range: 0 or a null
// text), except the LAN module getters (GL*), which take the row number 1..lanModulesNumber.
// Text getters hand out a copy made under the lock, valid on the calling thread until the next
// call of the same getter there. Setters return what the send returned (below 1: not sent); the
// management-station setters (MS*) only store.
#define MIBHOST_SIG_GI(n) int32_t n(void)
// Same shape as GI but a kind of its own, because the value comes from mibhost_manager and not
// from the store. Its body is hand-written in mibhost_cache.cpp, so a new MGI entry needs a
// function there as well.
#define MIBHOST_SIG_MGI(n) int32_t n(void)
// Each getter keeps its own copy, so the texts of confTimeNtp1_get and confTimeNtp2_get can be
// held side by side, while a second call of confTimeNtp1_get replaces the first text.
#define MIBHOST_SIG_GT(n) const char* n(void)
// The address is handed out as held; the community comes with its ampersands replaced, so the text
// read may be longer than the one the agent's file holds.
#define MIBHOST_SIG_MGT(n) const char* n(void)
// Row 0 reads store row 1. The generated body makes no range check of its own and leaves that to
// mibhost_store_number; a 0 can therefore be a stored value or a row that does not exist.
#define MIBHOST_SIG_GRI(n) int32_t n(int row)
// The null for a missing row must be handled before the text is used, as text_or_empty does for
// the digests. All rows of one column share one copy: reading row 1 replaces the text obtained for
// row 0.
#define MIBHOST_SIG_GRT(n) const char* n(int row)
// The bound is read from the store at each call, so the same number can start or stop answering
// when the module count changes. A loop over the modules runs from 1 up to and including the
// count.
#define MIBHOST_SIG_GLI(n) int32_t n(int number)
// With lanModulesNumber at 3, numbers 1 to 3 give text, while 0 and 4 give null. Passing a 0-based
// index would lose the last module and get null for the first call.
#define MIBHOST_SIG_GLT(n) const char* n(int number)
// For binary values: the bytes may contain zeros, so length marks the end and not a terminator.
// The memory stays with the getter; the caller must not free it and should copy what it needs
// beyond the next call.
#define MIBHOST_SIG_GB(n) void n(uint8_t** data, uint16_t* length)
// value points at MIBHOST_ID_LEN bytes whatever the store holds: a shorter id is filled up with
// zeros and a longer one is cut. length tells how many of the bytes were really held, 0 when there
// is no id yet.
#define MIBHOST_SIG_GU(n) void n(uint8_t** value, uint8_t* length)
// slot is 0-based. For one out of range only length is written, as 0, so a caller must look at
// length before it touches data, which may still be uninitialised.
#define MIBHOST_SIG_GS(n) void n(int slot, uint8_t** data, uint16_t* length)
// No length is handed out, since an address has the fixed size MIBHOST_ADDR_LEN. The bytes are
// raw, not printable text, and sit in a per-thread array that the next call of the same getter
// overwrites.
#define MIBHOST_SIG_GA(n) const uint8_t* n(void)
// For scalars, sent as row 0. A result of 1 or more says that the request went out, not that the
// value has changed: a getter called straight afterwards may still give the old number.
#define MIBHOST_SIG_SI(n) int n(int32_t value)
// Identical to SI for the compiler; the kind alone decides which flag mibhost_set_number receives.
// Exchanging SI and SU in the list therefore builds without a word and changes what the setter
// does.
#define MIBHOST_SIG_SU(n) int n(int32_t value)
// Used by command_set alone, which empties the cached commandOutput before it sends. As an SI
// entry it would get the generated body and leave the earlier output in place.
#define MIBHOST_SIG_SC(n) int n(int32_t value)
// Covers the address type, the two ports and applyChanges. The first three each fill one setting;
// applyChanges passes its value to mibhost_manager_apply_changes, so it comes after the settings
// it is meant to apply.
#define MIBHOST_SIG_MSI(n) int n(int32_t value)
// The row goes out as row + 1, so table row 0 is sent as 1 and cannot be confused with the 0 that
// stands for a scalar.
#define MIBHOST_SIG_SRI(n) int n(int row, int32_t value)
// SRI with the flag of SU; spectrumsTableDuration_set is its one user.
#define MIBHOST_SIG_SRU(n) int n(int row, int32_t value)
// The caller gives the length, so the text need not be measured here. installDate_set is the one
// entry of this kind; the other scalar texts sent to wardend use STE or SB64.
#define MIBHOST_SIG_ST(n) int n(const char* text, size_t length)
// Differs from ST just in the flag given to mibhost_set_text, so the choice between the two kinds
// has to be made for each value in the list and is not checked by the compiler.
#define MIBHOST_SIG_STE(n) int n(const char* text, size_t length)
// The address and the community. Both bodies call mibhost_manager_set_text and differ only in the
// pointer to member that names the field.
#define MIBHOST_SIG_MST(n) int n(const char* text, size_t length)
// Used for the operator table's columns and for the spectrum table's modem and transaction ids.
// One call sets one column of one row, so filling an operator row takes five calls.
#define MIBHOST_SIG_SRT(n) int n(int row, const char* text, size_t length)
// The row form of STE, with the same shift to row + 1 as SRT;
// spectrumsTableDestinationFilename_set is its one user.
#define MIBHOST_SIG_SRTE(n) int n(int row, const char* text, size_t length)
// Takes raw bytes with their length, which go to mibhost_set_base64. The matching getters are of
// kind GT, so such a value is set as bytes but read back as a text.
#define MIBHOST_SIG_SB64(n) int n(const uint8_t* bytes, size_t length)
// Counterpart of GA for the default IP, netmask and gateway. Unlike the getter it carries a
// length, which is handed on to mibhost_set_address together with the bytes.
#define MIBHOST_SIG_SA(n) int n(const uint8_t* bytes, size_t length)
// For the radio and VPN configurations, whose getters are of kind GB. The bytes go through
// mibhost_set_file and not through the number or text path.
#define MIBHOST_SIG_SF(n) int n(const uint8_t* bytes, size_t length)

// The data_station entries in their fixed order: X(kind, function, zvp name or station field).
// A zvp name is a value's id (MVAL_name): one missing from mibhost_value.h fails the build.
#define MIBHOST_STATION_ACCESSORS(X) \
  X(GI, cpuCurrent_get, cpu) \
  X(GI, cpuAlarmState_get, cpuAlarm) \
  X(GI, confDmCpuAlarmThreshold_get, confDmCpuThreshold) \
  X(SU, confDmCpuAlarmThreshold_set, confDmCpuThreshold) \
  X(GI, confDmCpuAlarmHysteresis_get, confDmCpuHysteresis) \
  X(SI, confDmCpuAlarmHysteresis_set, confDmCpuHysteresis) \
  X(GI, diskSystemVolumeCurrent_get, diskVolumeSystem) \
  X(GI, diskSystemAlarmState_get, diskVolumeSystemAlarm) \
  X(GI, confDmDiskSystemAlarmThreshold_get, confDmDiskSystemThreshold) \
  X(SU, confDmDiskSystemAlarmThreshold_set, confDmDiskSystemThreshold) \
  X(GI, confDmDiskSystemAlarmHysteresis_get, confDmDiskSystemHysteresis) \
  X(SI, confDmDiskSystemAlarmHysteresis_set, confDmDiskSystemHysteresis) \
  X(GI, diskUserVolumeCurrent_get, diskVolumeUser) \
  X(GI, diskUserAlarmState_get, diskVolumeUserAlarm) \
  X(GI, confDmDiskUserAlarmThreshold_get, confDmDiskUserThreshold) \
  X(SU, confDmDiskUserAlarmThreshold_set, confDmDiskUserThreshold) \
  X(GI, confDmDiskUserAlarmHysteresis_get, confDmDiskUserHysteresis) \
  X(SI, confDmDiskUserAlarmHysteresis_set, confDmDiskUserHysteresis) \
  X(GI, doorStateCurrent_get, doorState) \
  X(GI, confDmDoorThreshold_get, confDmDoorThreshold) \
  X(SI, confDmDoorThreshold_set, confDmDoorThreshold) \
  X(GI, gpsStatusCurrent_get, gpsStatus) \
  X(GI, confDmGpsAlarmThreshold_get, confDmGpsThreshold) \
  X(SI, confDmGpsAlarmThreshold_set, confDmGpsThreshold) \
  X(GI, ramCurrent_get, ram) \
  X(GI, ramAlarmState_get, ramAlarm) \
  X(GI, confDmRamAlarmThreshold_get, confDmRamThreshold) \
  X(SU, confDmRamAlarmThreshold_set, confDmRamThreshold) \
  X(GI, confDmRamAlarmHysteresis_get, confDmRamHysteresis) \
  X(SI, confDmRamAlarmHysteresis_set, confDmRamHysteresis) \
  X(GI, gsmRssiCurrent_get, gsmRssi) \
  X(GI, gsmRssiAlarmState_get, gsmRssiAlarm) \
  X(GI, confDmRssiAlarmThreshold_get, confDmRssiThreshold) \
  X(SI, confDmRssiAlarmThreshold_set, confDmRssiThreshold) \
  X(GI, confDmRssiAlarmHysteresis_get, confDmRssiHysteresis) \
  X(SI, confDmRssiAlarmHysteresis_set, confDmRssiHysteresis) \
  X(GI, temperatureCurrent_get, temperature) \
  X(GI, temperatureAlarmState_get, temperatureAlarm) \
  X(GI, confDmTemperatureAlarmThreshold_get, confDmTempThreshold) \
  X(SI, confDmTemperatureAlarmThreshold_set, confDmTempThreshold) \
  X(GI, confDmTemperatureAlarmHysteresis_get, confDmTempHysteresis) \
  X(SI, confDmTemperatureAlarmHysteresis_set, confDmTempHysteresis) \
  X(GT, serialNumber_get, serialNumber) \
  X(GI, wanCurrentInterface_get, wanCurrentInterface) \
  X(GT, deviceType_get, deviceType) \
  X(GT, installDate_get, updInstallDate) \
  X(ST, installDate_set, updInstallDate) \
  X(GT, sourceFile_get, updSourceFile) \
  X(STE, sourceFile_set, updSourceFile) \
  X(GT, updateTransactionId_get, updTransactionId) \
  X(STE, updateTransactionId_set, updTransactionId) \
  X(GI, updateCommand_get, updCommand) \
  X(SI, updateCommand_set, updCommand) \
  X(GI, updateStatus_get, updStatus) \
  X(GT, updateFailCause_get, updFailCause) \
  X(GT, sourceFileTransfer_get, copySourceFileTransfer) \
  X(STE, sourceFileTransfer_set, copySourceFileTransfer) \
  X(GT, destinationFileTransfer_get, copyDestinationFileTransfer) \
  X(STE, destinationFileTransfer_set, copyDestinationFileTransfer) \
  X(GI, direction_get, copyDirection) \
  X(SI, direction_set, copyDirection) \
  X(GT, copyTransactionId_get, copyTransactionId) \
  X(STE, copyTransactionId_set, copyTransactionId) \
  X(GI, copyCommand_get, copyCommand) \
  X(SI, copyCommand_set, copyCommand) \
  X(GI, copyStatus_get, copyStatus) \
  X(GT, copyFailCause_get, copyFailCause) \
  X(GI, spectrumsNumber_get, spectrumsNumber) \
  X(GRI, spectrumsTableDuration_get, spectrumsTableDuration) \
  X(SRU, spectrumsTableDuration_set, spectrumsTableDuration) \
  X(GRT, spectrumsTableDestinationFilename_get, spectrumsTableDestinationFilename) \
  X(SRTE, spectrumsTableDestinationFilename_set, spectrumsTableDestinationFilename) \
  X(GRT, spectrumsTableModemId_get, spectrumsTableModemId) \
  X(SRT, spectrumsTableModemId_set, spectrumsTableModemId) \
  X(GRT, spectrumsTableTransactionId_get, spectrumsTableTransactionId) \
  X(SRT, spectrumsTableTransactionId_set, spectrumsTableTransactionId) \
  X(GRI, spectrumsTableCommand_get, spectrumsTableCommand) \
  X(SRI, spectrumsTableCommand_set, spectrumsTableCommand) \
  X(GRI, spectrumsTableStatus_get, spectrumsTableStatus) \
  X(GRT, spectrumsTableFailCause_get, spectrumsTableFailCause) \
  X(GT, commandInput_get, commandInput) \
  X(SB64, commandInput_set, commandInput) \
  X(GB, commandOutput_get, commandOutput) \
  X(GT, commandTransactionId_get, commandTransactionId) \
  X(STE, commandTransactionId_set, commandTransactionId) \
  X(GI, command_get, command) \
  X(SC, command_set, command) \
  X(GI, commandStatus_get, commandStatus) \
  X(GT, commandFailCause_get, commandFailCause) \
  X(GI, versionsNumber_get, versionsNumber) \
  X(GRT, versionsTableDescr_get, versionsTableDescr) \
  X(GU, uidVersions_get, versionsUid) \
  X(GT, bootCause_get, bootCause) \
  X(GI, wanLocation_get, wanLocation) \
  X(GT, wanGsmType_get, wanGsmType) \
  X(GT, wanGsmDescr_get, wanGsmDescr) \
  X(GT, wanImei_get, wanImei) \
  X(GT, wanIccId_get, wanIccId) \
  X(GT, wanWlanType_get, wanWlanType) \
  X(GT, wanfirmwareDescr_get, wanFirmwareDescr) \
  X(GI, lanModulesNumber_get, lanModulesNumber) \
  X(GLT, lanModulesTableId_get, lanModulesTableId) \
  X(GLI, lanModulesTableType_get, lanModulesTableType) \
  X(GLI, lanModulesTableLocation_get, lanModulesTableLocation) \
  X(GLT, lanModulesTableHwVersion_get, lanModulesTableHwVersion) \
  X(GLT, lanModulesTableFrontRfHwVersion_get, lanModulesTableFrontRfHwVersion) \
  X(GLT, lanModulesTableSwVersion_get, lanModulesTableSwVersion) \
  X(GLI, lanModulesTableAntennaNumber_get, lanModulesTableAntennaNumber) \
  X(GLI, lanModulesTableRfFrontInputPathNumber_get, lanModulesTableRfFrontInputPathNumber) \
  X(GLI, lanModulesTableCentralFrequency_get, lanModulesTableCentralFrequency) \
  X(GLI, lanModulesTableRfPathNumber_get, lanModulesTableRfPathNumber) \
  X(GLI, lanModulesTablePathWidth_get, lanModulesTablePathWidth) \
  X(GLI, lanModulesTableMinTxFrequency_get, lanModulesTableMinTxFrequency) \
  X(GLI, lanModulesTableMaxTxFrequency_get, lanModulesTableMaxTxFrequency) \
  X(GLI, lanModulesTableMinRxFrequency_get, lanModulesTableMinRxFrequency) \
  X(GLI, lanModulesTableMaxRxFrequency_get, lanModulesTableMaxRxFrequency) \
  X(GI, confDmRollbackTmoMn_get, confDmRollbackTmoMn) \
  X(SU, confDmRollbackTmoMn_set, confDmRollbackTmoMn) \
  X(GI, confDmStatsPeriod_get, confDmStatsPeriod) \
  X(SI, confDmStatsPeriod_set, confDmStatsPeriod) \
  X(GT, confDmWhitelist_get, confDmWhitelist) \
  X(STE, confDmWhitelist_set, confDmWhitelist) \
  X(GB, confLanConfigRadio_get, confLanConfigRadio) \
  X(SF, confLanConfigRadio_set, confLanConfigRadio) \
  X(GI, confLanPwrThreshold_get, confLanPwrThreshold) \
  X(SI, confLanPwrThreshold_set, confLanPwrThreshold) \
  X(GI, confLanDurationThreshold_get, confLanDurationThreshold) \
  X(SU, confLanDurationThreshold_set, confLanDurationThreshold) \
  X(GI, confTimeSourceAux_get, confTimeSourceAux) \
  X(SI, confTimeSourceAux_set, confTimeSourceAux) \
  X(GI, confTimePeriodResolution_get, confTimePeriodRes) \
  X(SI, confTimePeriodResolution_set, confTimePeriodRes) \
  X(GT, confTimeNtp1_get, confTimeNtp1) \
  X(STE, confTimeNtp1_set, confTimeNtp1) \
  X(GT, confTimeNtp2_get, confTimeNtp2) \
  X(STE, confTimeNtp2_set, confTimeNtp2) \
  X(GI, confTimePtpMaster_get, confTimePtpMaster) \
  X(SI, confTimePtpMaster_set, confTimePtpMaster) \
  X(GB, confVpnConfigVpn_get, confVpnConfig) \
  X(SF, confVpnConfigVpn_set, confVpnConfig) \
  X(MGI, confWanMgmAddressType_get, addressType) \
  X(MSI, confWanMgmAddressType_set, addressType) \
  X(MGT, confWanMgmAddress_get, address) \
  X(MST, confWanMgmAddress_set, address) \
  X(MGI, confWanMgmManagerPort_get, managerPort) \
  X(MSI, confWanMgmManagerPort_set, managerPort) \
  X(MGT, confWanMgmManagerCommunity_get, community) \
  X(MST, confWanMgmManagerCommunity_set, community) \
  X(MGI, confWanMgmAgentPort_get, agentPort) \
  X(MSI, confWanMgmAgentPort_set, agentPort) \
  X(MGI, confWanMgmApplyChanges_get, applyChanges) \
  X(MSI, confWanMgmApplyChanges_set, applyChanges) \
  X(GRI, confWanInterfacesPriorityTable_get, confWanInterfacesPriorityTable) \
  X(SRI, confWanInterfacesPriorityTable_set, confWanInterfacesPriorityTable) \
  X(GRT, confWanOperatorTableMCC_get, confWanOperatorTableMCC) \
  X(SRT, confWanOperatorTableMCC_set, confWanOperatorTableMCC) \
  X(GRT, confWanOperatorTableMNC_get, confWanOperatorTableMNC) \
  X(SRT, confWanOperatorTableMNC_set, confWanOperatorTableMNC) \
  X(GRT, confWanOperatorTableAPN_get, confWanOperatorTableAPN) \
  X(SRT, confWanOperatorTableAPN_set, confWanOperatorTableAPN) \
  X(GRT, confWanOperatorTableLogin_get, confWanOperatorTableLogin) \
  X(SRT, confWanOperatorTableLogin_set, confWanOperatorTableLogin) \
  X(GRT, confWanOperatorTablePassword_get, confWanOperatorTablePassword) \
  X(SRT, confWanOperatorTablePassword_set, confWanOperatorTablePassword) \
  X(GI, confWanEthDhcp_get, confWanEthDhcp) \
  X(SI, confWanEthDhcp_set, confWanEthDhcp) \
  X(GA, confWanEthDefaultIp_get, confWanEthDefaultIp) \
  X(SA, confWanEthDefaultIp_set, confWanEthDefaultIp) \
  X(GA, confWanEthDefaultNetmask_get, confWanEthDefaultNetmask) \
  X(SA, confWanEthDefaultNetmask_set, confWanEthDefaultNetmask) \
  X(GA, confWanEthDefaultGateway_get, confWanEthDefaultGateway) \
  X(SA, confWanEthDefaultGateway_set, confWanEthDefaultGateway) \
  X(GT, confWanEthDns1_get, confWanEthDns1) \
  X(STE, confWanEthDns1_set, confWanEthDns1) \
  X(GT, confWanEthDns2_get, confWanEthDns2) \
  X(STE, confWanEthDns2_set, confWanEthDns2) \
  X(GT, confWanWlanSsid_get, confWanWlanSsid) \
  X(SB64, confWanWlanSsid_set, confWanWlanSsid) \
  X(GI, confWanWlanMode_get, confWanWlanMode) \
  X(SI, confWanWlanMode_set, confWanWlanMode) \
  X(GT, confWanWlanPassword_get, confWanWlanPassword) \
  X(SB64, confWanWlanpassword_set, confWanWlanPassword) \
  X(GU, uidConfiguration_get, confUid) \
  X(GT, statsList_get, statsList) \
  X(GS, statsTableSlot_get, statsSlot)

// The kind picks the signature by pasting, so a new kind needs a MIBHOST_SIG_ line here and a
// DEFINE_ line in mibhost_cache.cpp. zvp plays no part in a declaration.
#define MIBHOST_DECLARE_ACCESSOR(kind, name, zvp) MIBHOST_SIG_##kind(name);
extern "C" {
// C linkage keeps the plain names as symbols. It also rules out overloads, so a hand-written body
// whose parameters differ from its kind's signature is refused by the compiler.
MIBHOST_STATION_ACCESSORS(MIBHOST_DECLARE_ACCESSOR)
}

// Passing (*name) turns the signature into a pointer: for GI and cpuCurrent_get it gives int32_t
// (*cpuCurrent_get)(void). The inner parentheses are needed, since without them the member would
// be a function returning a pointer.
#define MIBHOST_STATION_MEMBER(kind, name, zvp) MIBHOST_SIG_##kind((*name));
// Holds one function pointer per list entry, in list order, under the function's own name:
// data_station.cpuCurrent_get() calls cpuCurrent_get. The list order is thus the memory layout,
// and an entry added in the middle moves those after it, so whatever uses the table must be
// rebuilt together with it.
struct mibhost_data_station {
  MIBHOST_STATION_ACCESSORS(MIBHOST_STATION_MEMBER)
};
// Exported: the MIB modules reach the cache only through it.
extern "C" __attribute__((visibility("default"))) const mibhost_data_station data_station;
