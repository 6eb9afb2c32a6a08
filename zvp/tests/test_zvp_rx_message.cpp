// The envelope record: fields from attributes, the network identifier of the link as the
// fallback, and texts longer than their fields cut rather than overflowing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zvp_rx_message.h"

namespace {

// The list is taken by value, so the null that ends it can be added without changing the caller's
// case.
zvp_rx_message fill(std::vector<const char*> attributes, int32_t link_znet) {
  attributes.push_back(nullptr);
  zvp_rx_message msg;
  memset(&msg, 0x55, sizeof msg);   // nothing of an earlier document may remain
  zvp_rx_message_fill(&msg, attributes.data(), link_znet);
  return msg;
}

// The link identifier is 42 throughout, so 42 in the znet column means the fallback was used, for
// an absent attribute and for an explicit 0 alike. No case carries tname, so its check shows that
// the 0x55 bytes were cleared.
TEST(ZvpRxMessage, FieldsAndFallbacks) {
  struct Case { const char* name; std::vector<const char*> attributes; int32_t from, znet, flow; const char* file; };
  const Case cases[] = {
      {"all fields", {"from", "161", "znet", "7", "flow", "-3", "file", "/tmp/a"}, 161, 7, -3, "/tmp/a"},
      {"znetid and ref", {"znetid", "9", "ref", "/tmp/r"}, 0, 9, 0, "/tmp/r"},
      {"no network identifier", {"from", "161"}, 161, 42, 0, ""},
      {"network identifier 0", {"znet", "0"}, 0, 42, 0, ""},
      {"unknown attributes ignored", {"to", "230", "mode", "connected"}, 0, 42, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const zvp_rx_message m = fill(c.attributes, 42);
    EXPECT_EQ(m.from, c.from);
    EXPECT_EQ(m.znet, c.znet);
    EXPECT_EQ(m.flow, c.flow);
    EXPECT_STREQ(m.file, c.file);
    EXPECT_STREQ(m.tname, "");
  }
}

TEST(ZvpRxMessage, LongTextsAreCut) {
  const std::string long_text(1000, 'x');
  const zvp_rx_message m = fill({"tname", long_text.c_str(), "value", long_text.c_str(), "file", long_text.c_str(),
                                 "status", long_text.c_str()}, 0);
  // One byte of each field is for the NUL: 50 bytes hold 49 characters, and the 250 of file hold
  // 249.
  EXPECT_EQ(std::string(m.tname), std::string(49, 'x'));
  EXPECT_EQ(std::string(m.value), std::string(49, 'x'));
  EXPECT_EQ(std::string(m.file), std::string(249, 'x'));
  EXPECT_EQ(std::string(m.status), std::string(49, 'x'));
}

}  // namespace
