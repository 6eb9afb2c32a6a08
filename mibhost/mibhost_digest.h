// MD5 digests that the MIB publishes over the configuration values and over the version list.
// The records are built from plain values here; the station data cache fills them through its
// getters (agent thread only, like the MIB GET handlers that ask for them).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t MIBHOST_DIGEST_LEN = 16;
constexpr size_t MIBHOST_CONF_RECORD_LEN = 2600;
constexpr size_t MIBHOST_VERSIONS_RECORD_LEN = 4 + 15 * 255;
constexpr int MIBHOST_OPERATOR_ROWS = 10;
constexpr int MIBHOST_PRIORITY_ROWS = 3;

struct mibhost_operator_row {
  std::string mcc, mnc, apn, login, password;
};

// The configuration values that the digest covers, in record order.
struct mibhost_conf_values {
  int32_t rollback_tmo_mn = 0;
  int32_t stats_period = 0;
  int32_t lan_pwr_threshold = 0;
  int32_t lan_duration_threshold = 0;
  int32_t time_source_aux = 0;
  int32_t time_period_resolution = 0;
  std::string time_ntp1, time_ntp2;
  int32_t time_ptp_master = 0;
  int32_t priority[MIBHOST_PRIORITY_ROWS] = {0, 0, 0};
  mibhost_operator_row operators[MIBHOST_OPERATOR_ROWS];
  int32_t eth_dhcp = 0;
  std::string wlan_ssid;
  int32_t wlan_mode = 0;
  std::string wlan_password;
};

// The record of exactly MIBHOST_CONF_RECORD_LEN bytes: little-endian words and texts without
// terminators, one after the other; what would fall beyond the end is left out.
std::vector<uint8_t> mibhost_conf_record(const mibhost_conf_values& values);
// The record of exactly MIBHOST_VERSIONS_RECORD_LEN bytes: the row count, then each description.
std::vector<uint8_t> mibhost_versions_record(const std::vector<std::string>& descriptions);

// Both: length below 16 gives -1 and leaves out untouched; otherwise the first length bytes are
// cleared, the digest goes into the first 16 and the MD5 result (0 on success) is returned.
int mibhost_digest(const std::vector<uint8_t>& record, uint8_t* out, size_t length);
