/*
 * Lays configuration values or version descriptions out as a byte record of fixed length and
 * computes the MD5 digest over it. The record functions feed a record_writer in a fixed order and
 * take its buffer; mibhost_digest then hashes the whole record, including the zero bytes behind
 * the last value. Changing the order or a record length changes the digests.
 */
#include "mibhost_digest.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/md5.h>

#include <cstring>

namespace {

// Appends to a fixed-size record and silently drops what falls beyond its end, as the record's
// layout requires.
class record_writer {
 public:
  explicit record_writer(size_t size) : bytes_(size, 0) {}
  void word(int32_t v) {
    // Shifting fixes the byte order whatever the host uses: 258 gives 02 01 00 00 and -1 gives FF
    // FF FF FF.
    uint32_t u = static_cast<uint32_t>(v);
    uint8_t b[4] = {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
    put(b, 4);
  }
  // Stops at an embedded zero byte; an empty text adds nothing, so the next value moves up.
  void text(const std::string& s) { put(reinterpret_cast<const uint8_t*>(s.data()), strnlen(s.c_str(), s.size())); }
  // Must be the last call: bytes_ is empty afterwards while pos_ stays.
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  void put(const uint8_t* p, size_t n) {
    size_t room = bytes_.size() - pos_;
    if (n > room) n = room;
    memcpy(bytes_.data() + pos_, p, n);
    pos_ += n;
  }
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace

std::vector<uint8_t> mibhost_conf_record(const mibhost_conf_values& v) {
  record_writer w(MIBHOST_CONF_RECORD_LEN);
  w.word(v.rollback_tmo_mn);
  w.word(v.stats_period);
  w.word(v.lan_pwr_threshold);
  w.word(v.lan_duration_threshold);
  w.word(v.time_source_aux);
  w.word(v.time_period_resolution);
  w.text(v.time_ntp1);
  w.text(v.time_ntp2);
  w.word(v.time_ptp_master);
  for (int32_t p : v.priority) w.word(p);
  for (const mibhost_operator_row& r : v.operators) {
    w.text(r.mcc);
    w.text(r.mnc);
    w.text(r.apn);
    w.text(r.login);
    w.text(r.password);
  }
  w.word(v.eth_dhcp);
  w.text(v.wlan_ssid);
  w.word(v.wlan_mode);
  w.text(v.wlan_password);
  return w.take();
}

std::vector<uint8_t> mibhost_versions_record(const std::vector<std::string>& descriptions) {
  record_writer w(MIBHOST_VERSIONS_RECORD_LEN);
  w.word(static_cast<int32_t>(descriptions.size()));
  for (const std::string& d : descriptions) w.text(d);
  return w.take();
}

int mibhost_digest(const std::vector<uint8_t>& record, uint8_t* out, size_t length) {
  if (length < MIBHOST_DIGEST_LEN) {
    DEBUGMSGTL(("configuration", "Buffer length of hash too small (%d)\n", static_cast<int>(length)));
    return -1;
  }
  // Clears more than the digest needs: with length 20, bytes 16 to 19 stay zero.
  memset(out, 0, length);
  return MDchecksum(record.data(), record.size(), out, MIBHOST_DIGEST_LEN);
}
