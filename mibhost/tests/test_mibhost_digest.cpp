// Configuration and versions digests: record layout and fixed MD5 vectors.
#include "mibhost_digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Builds byte records from configuration values or version strings, digests them and compares the
// result as hexadecimal text. The fixed digests catch a change anywhere in a record, while the
// layout test shows the leading bytes themselves, which makes a mismatch easier to locate. The
// last test covers output buffers shorter and longer than the 16 bytes of an MD5 digest.
std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  // Two digits and the terminating NUL.
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

std::string digest_of(const std::vector<uint8_t>& record) {
  uint8_t out[16];
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a string.
  EXPECT_EQ(0, mibhost_digest(record, out, sizeof out));
  return hex(out, sizeof out);
}

TEST(MibhostDigest, Vectors) {
  mibhost_conf_values v;
  v.rollback_tmo_mn = 30;
  v.stats_period = 15;
  v.time_ntp1 = "pool.ntp.org";
  v.priority[0] = 1;
  v.priority[1] = 2;
  v.priority[2] = 3;
  v.operators[0] = {"208", "01", "m2m", "", ""};
  v.eth_dhcp = 1;
  v.wlan_ssid = "net&1";
  v.wlan_mode = 2;
  v.wlan_password = "x";
  EXPECT_EQ("89600aa07b63f9c3e247e109d4242a8a", digest_of(mibhost_conf_record(v)));

  // Ten APNs of 255 bytes leave room for the DHCP word and 6 bytes of the SSID; the rest is left out.
  mibhost_conf_values full;
  for (mibhost_operator_row& r : full.operators) r.apn = std::string(255, 'A');
  // Only "never " fits in the 6 bytes left.
  full.wlan_ssid = "never reached";
  std::vector<uint8_t> record = mibhost_conf_record(full);
  EXPECT_EQ(MIBHOST_CONF_RECORD_LEN, record.size());
  EXPECT_EQ("1f8f5c8e3e72d189ec63aea1fea8ead3", digest_of(record));

  EXPECT_EQ("523be5a8d7258979db0dc378ea59dee5", digest_of(mibhost_versions_record({})));
  EXPECT_EQ("d4bcfff81fea0a4764522ad080b81f5d", digest_of(mibhost_versions_record({"radiod 1.0", "wardend 2.3"})));
}

TEST(MibhostDigest, RecordLayout) {
  mibhost_conf_values v;
  // In two's complement -2 is 0xfffffffe, stored low byte first as fe ff ff ff. The text "ab"
  // follows without terminator or padding, directly before the next word, 0x01020304, stored as 4
  // 3 2 1.
  v.rollback_tmo_mn = -2;
  v.time_ntp1 = "ab";
  v.time_ptp_master = 0x01020304;
  std::vector<uint8_t> r = mibhost_conf_record(v);
  const std::vector<uint8_t> head = {0xfe, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     'a',  'b',  4,    3,    2, 1};
  EXPECT_EQ(head, std::vector<uint8_t>(r.begin(), r.begin() + head.size()));
}

TEST(MibhostDigest, OutputLength) {
  std::vector<uint8_t> record = mibhost_versions_record({});
  uint8_t small[15];
  // The 0xaa fill reveals any write: a refused call must leave all 15 bytes as they were.
  memset(small, 0xaa, sizeof small);
  EXPECT_EQ(-1, mibhost_digest(record, small, sizeof small));
  for (uint8_t b : small) EXPECT_EQ(0xaa, b);

  uint8_t wide[32];
  memset(wide, 0xaa, sizeof wide);
  EXPECT_EQ(0, mibhost_digest(record, wide, sizeof wide));
  EXPECT_EQ("523be5a8d7258979db0dc378ea59dee5", hex(wide, 16));
  // Past the digest the buffer is zeroed, so none of the fill remains.
  for (size_t i = 16; i < sizeof wide; ++i) EXPECT_EQ(0, wide[i]);
}

}  // namespace
