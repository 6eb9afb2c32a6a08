#include "zvp_keywords.h"

#include <cstddef>
#include <cstring>

namespace {

// True when every name comes after the one before it, comparing unsigned bytes.
template <size_t N, size_t W>
constexpr bool sorted(const char (&table)[N][W]) {
  for (size_t i = 1; i < N; ++i) {
    size_t k = 0;
    while (table[i - 1][k] != '\0' && table[i - 1][k] == table[i][k]) ++k;
    if (static_cast<unsigned char>(table[i - 1][k]) >= static_cast<unsigned char>(table[i][k])) return false;
  }
  return true;
}

}  // namespace

#define ZVP_KEYWORD_NAME(name) #name,
constexpr char app_itf_xml_elements[ZVP_ELEMENT_COUNT][VOS_TAG_WIDTH] = {ZVP_ELEMENTS(ZVP_KEYWORD_NAME)};
constexpr char zvp_feature_names[ZVP_FEATURE_COUNT][VOS_TAG_WIDTH_EX] = {ZVP_FEATURES(ZVP_KEYWORD_NAME)};
#undef ZVP_KEYWORD_NAME

constexpr char app_itf_xml_attributes[ZVP_ATTRIBUTE_COUNT][VOS_TAG_WIDTH] = {
    "ack", "alt", "app", "cause", "duration", "file", "fix", "flow",
    "from", "ident", "lat", "login", "long", "modem_id", "msg", "nsat",
    "passwd", "ref", "res", "status", "tname", "type", "value", "version",
    "znet", "znetid",
};

constexpr char app_snmp_xml_keywords[ZVP_KEYWORD_COUNT][VOS_TAG_WIDTH_EXT] = {
    "automaticSystemRestoration", "automaticSystemRestorationFactory", "command",
    "configuration", "cpuAlarm", "diskSystemAlarm",
    "diskUserAlarm", "doorEvent", "feature",
    "fileTransferNotification", "fileTransferNotificationAborted", "filexchange",
    "get_bootCause", "get_command", "get_commandFailCause",
    "get_commandInput", "get_commandOutput", "get_commandStatus",
    "get_commandTransactionId", "get_confDmCpuHysteresis", "get_confDmCpuThreshold",
    "get_confDmDiskSystemHysteresis", "get_confDmDiskSystemThreshold", "get_confDmDiskUserHysteresis",
    "get_confDmDiskUserThreshold", "get_confDmDoorThreshold", "get_confDmGpsThreshold",
    "get_confDmRamHysteresis", "get_confDmRamThreshold", "get_confDmRollbackTmoMn",
    "get_confDmRssiHysteresis", "get_confDmRssiThreshold", "get_confDmStatsPeriod",
    "get_confDmTempHysteresis", "get_confDmTempThreshold", "get_confDmWhitelist",
    "get_confLanConfigRadio", "get_confLanDurationThreshold", "get_confLanPwrThreshold",
    "get_confTimeNtp1", "get_confTimeNtp2", "get_confTimePeriodRes",
    "get_confTimePtpMaster", "get_confTimeSourceAux", "get_confUid",
    "get_confVpnConfig", "get_confWanEthDefaultGateway", "get_confWanEthDefaultIp",
    "get_confWanEthDefaultNetmask", "get_confWanEthDhcp", "get_confWanEthDns1",
    "get_confWanEthDns2", "get_confWanInterfacesPriorityTable", "get_confWanOperatorTableAPN",
    "get_confWanOperatorTableLogin", "get_confWanOperatorTableMCC", "get_confWanOperatorTableMNC",
    "get_confWanOperatorTablePassword", "get_confWanWlanMode", "get_confWanWlanPassword",
    "get_confWanWlanSsid", "get_copyCommand", "get_copyDestinationFileTransfer",
    "get_copyDirection", "get_copyFailCause", "get_copySourceFileTransfer",
    "get_copyStatus", "get_copyTransactionId", "get_cpu",
    "get_cpuAlarm", "get_deviceType", "get_diskVolumeSystem",
    "get_diskVolumeSystemAlarm", "get_diskVolumeUser", "get_diskVolumeUserAlarm",
    "get_doorState", "get_gpsStatus", "get_gsmRssi",
    "get_gsmRssiAlarm", "get_lanModulesNumber", "get_lanModulesTableAntennaNumber",
    "get_lanModulesTableCentralFrequency", "get_lanModulesTableFrontRfHwVersion", "get_lanModulesTableHwVersion",
    "get_lanModulesTableId", "get_lanModulesTableLocation", "get_lanModulesTableMaxRxFrequency",
    "get_lanModulesTableMaxTxFrequency", "get_lanModulesTableMinRxFrequency", "get_lanModulesTableMinTxFrequency",
    "get_lanModulesTablePathWidth", "get_lanModulesTableRfFrontInputPathNumber", "get_lanModulesTableRfPathNumber",
    "get_lanModulesTableSwVersion", "get_lanModulesTableType", "get_ram",
    "get_ramAlarm", "get_serialNumber", "get_spectrumsNumber",
    "get_spectrumsTableCommand", "get_spectrumsTableDestinationFilename", "get_spectrumsTableDuration",
    "get_spectrumsTableFailCause", "get_spectrumsTableModemId", "get_spectrumsTableStatus",
    "get_spectrumsTableTransactionId", "get_statsList", "get_statsSlot",
    "get_temperature", "get_temperatureAlarm", "get_updCommand",
    "get_updFailCause", "get_updInstallDate", "get_updSourceFile",
    "get_updStatus", "get_updTransactionId", "get_versionsNumber",
    "get_versionsTableDescr", "get_versionsUid", "get_wanCurrentInterface",
    "get_wanFirmwareDescr", "get_wanGsmDescr", "get_wanGsmType",
    "get_wanIccId", "get_wanImei", "get_wanLocation",
    "get_wanWlanType", "gpsAlarm", "id",
    "indexIfr", "indexMdm", "indexStats",
    "lanModules", "notifications", "powerLost",
    "previousConfigRestoration", "ramAlarm", "rssiAlarm",
    "set_command", "set_commandInput", "set_commandTransactionId",
    "set_confDmCpuHysteresis", "set_confDmCpuThreshold", "set_confDmDiskSystemHysteresis",
    "set_confDmDiskSystemThreshold", "set_confDmDiskUserHysteresis", "set_confDmDiskUserThreshold",
    "set_confDmDoorThreshold", "set_confDmGpsThreshold", "set_confDmRamHysteresis",
    "set_confDmRamThreshold", "set_confDmRollbackTmoMn", "set_confDmRssiHysteresis",
    "set_confDmRssiThreshold", "set_confDmStatsPeriod", "set_confDmTempHysteresis",
    "set_confDmTempThreshold", "set_confDmWhitelist", "set_confLanConfigRadio",
    "set_confLanDurationThreshold", "set_confLanPwrThreshold", "set_confTimeNtp1",
    "set_confTimeNtp2", "set_confTimePeriodRes", "set_confTimePtpMaster",
    "set_confTimeSourceAux", "set_confVpnConfig", "set_confWanEthDefaultGateway",
    "set_confWanEthDefaultIp", "set_confWanEthDefaultNetmask", "set_confWanEthDhcp",
    "set_confWanEthDns1", "set_confWanEthDns2", "set_confWanInterfacesPriorityTable",
    "set_confWanManagementApplyChanges", "set_confWanOperatorTableAPN", "set_confWanOperatorTableLogin",
    "set_confWanOperatorTableMCC", "set_confWanOperatorTableMNC", "set_confWanOperatorTablePassword",
    "set_confWanWlanMode", "set_confWanWlanPassword", "set_confWanWlanSsid",
    "set_copyCommand", "set_copyDestinationFileTransfer", "set_copyDirection",
    "set_copySourceFileTransfer", "set_copyTransactionId", "set_ranConnectionState",
    "set_spectrumsTableCommand", "set_spectrumsTableDestinationFilename", "set_spectrumsTableDuration",
    "set_spectrumsTableModemId", "set_spectrumsTableTransactionId", "set_updCommand",
    "set_updInstallDate", "set_updSourceFile", "set_updTransactionId",
    "specificCommandNotification", "specificCommandNotificationAborted", "spectrum",
    "spectrumNotification", "spectrumNotificationAborted", "statistics",
    "system", "temperatureAlarm", "update",
    "updateNotification", "updateNotificationAborted", "version",
    "wanModule",
};

static_assert(sorted(app_itf_xml_elements), "elements in byte order");
static_assert(sorted(app_itf_xml_attributes), "attributes in byte order");
static_assert(sorted(app_snmp_xml_keywords), "snmp keywords in byte order");
static_assert(sorted(zvp_feature_names), "features in byte order");

const char* const zvp_notification_names[ZVP_NOTIFICATION_COUNT] = {
    "unknown", "powerLost", "doorEvent", "automaticSystemRestoration",
    "automaticSystemRestorationFactory", "previousConfigRestoration", "ramAlarm", "cpuAlarm",
    "diskSystemAlarm", "diskUserAlarm", "updateNotification", "updateNotificationAborted",
    "fileTransferNotification", "fileTransferNotificationAborted", "spectrumNotification",
    "spectrumNotificationAborted", "specificCommandNotification", "specificCommandNotificationAborted",
    "temperatureAlarm", "rssiAlarm", "gpsAlarm", "updateNotificationExt", "fileTransferNotificationExt",
    "spectrumNotificationExt", "specificCommandNotificationExt", "networkEvent",
};

int32_t zvp_keywords_element(const char* name) {
  return vos_parser_tag(name, app_itf_xml_elements, ZVP_ELEMENT_COUNT);
}

int32_t zvp_keywords_attribute(const char* name) {
  return vos_parser_tag(name, app_itf_xml_attributes, ZVP_ATTRIBUTE_COUNT);
}

int32_t zvp_keywords_snmp(const char* name) {
  return vos_parser_tag_ext(name, app_snmp_xml_keywords, ZVP_KEYWORD_COUNT);
}

int32_t zvp_keywords_feature(const char* name) {
  return vos_parser_tag_ex(name, zvp_feature_names, ZVP_FEATURE_COUNT);
}

int32_t zvp_keywords_notification(const char* name) {
  for (int32_t i = 1; i < ZVP_NOTIFICATION_COUNT; ++i)
    if (strcmp(zvp_notification_names[i], name) == 0) return i;
  return -1;
}
