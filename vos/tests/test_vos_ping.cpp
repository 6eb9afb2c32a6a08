// ICMP echo on the loopback of a private network namespace (run through testing/inns).
#include "vos_ping.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

namespace {

TEST(VosChecksum, Rfc1071) {
  const uint8_t two[] = {0x00, 0x01};
  uint16_t w;
  memcpy(&w, two, 2);
  EXPECT_EQ(checksum(two, 2), static_cast<uint16_t>(~w));
  // A packet that carries its own checksum sums to zero.
  uint8_t packet[9] = {0x45, 0x00, 0x00, 0x1c, 0, 0, 0x12, 0x34, 0xAB};
  uint16_t sum = checksum(packet, sizeof packet);
  memcpy(packet + 4, &sum, 2);
  EXPECT_EQ(checksum(packet, sizeof packet), 0);
  const uint8_t odd[] = {0xAB};
  uint16_t last = 0;
  memcpy(&last, odd, 1);
  EXPECT_EQ(checksum(odd, 1), static_cast<uint16_t>(~last));
}

TEST(VosPing, LoopbackReplies) {
  EXPECT_EQ(vos_util_ping("127.0.0.1", 5), 1);
  EXPECT_EQ(vos_util_ping("not an address", 1), -1);
  EXPECT_EQ(vos_util_ping(nullptr, 1), -1);
}

// The script turns echo replies off inside the namespace before it runs this case.
TEST(VosPing, SilentHostTimesOut) {
  if (!getenv("VOS_PING_SILENT")) GTEST_SKIP() << "needs a namespace that does not answer";
  EXPECT_EQ(vos_util_ping("127.0.0.1", 1), VOS_PING_TIMEOUT);
}

}  // namespace
