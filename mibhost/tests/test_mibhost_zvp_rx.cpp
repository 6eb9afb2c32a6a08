// Framing of the zvp receive buffer: frames split and joined over reads, the NUL that comes
// late, the largest frame, and the frames that can never fit (protocol errors, never reads
// beyond the buffer: the ASan build checks that).
#include "mibhost_zvp_rx.h"

#include "gwtest/case_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct collected {
  std::vector<std::string> frames;
  int result = 1;  // what the callback returns
};

// The length counts the closing NUL, so the stored text is one shorter: "<a/>" arrives with length
// 5. The newline must be gone by then, since the cases compare with the bare text.
int collect(void* user, const char* text, size_t length) {
  auto* c = static_cast<collected*>(user);
  EXPECT_EQ(text[length - 1], '\0');
  c->frames.emplace_back(text, length - 1);
  return c->result;
}

// The length 2 has to be given: built from the literal alone, the string would stop at the NUL and
// hold just the newline.
std::string frame(const std::string& text) { return text + std::string("\n\0", 2); }

struct rx_case {
  const char* name;
  std::vector<std::string> reads;
  std::vector<std::string> frames;
  int last_result;
};

const std::string kLongest(MIBHOST_ZVP_FRAME_MAX - 2, 'x');   // text + newline + NUL = the maximum
// One byte more than kLongest: with its newline it fills all MIBHOST_ZVP_FRAME_MAX bytes and
// leaves no place for the NUL.
const std::string kTooLong(MIBHOST_ZVP_FRAME_MAX - 1, 'x');

// The last column is the result of the final commit alone: 1 when the stream may go on, 0 for a
// frame that cannot fit.
const rx_case CASES[] = {
    {"one frame", {frame("<a/>")}, {"<a/>"}, 1},
    {"two frames in one read", {frame("<a/>") + frame("<b/>")}, {"<a/>", "<b/>"}, 1},
    {"a frame over two reads", {"<a x=", "\"1\"/>\n" + std::string(1, '\0')}, {"<a x=\"1\"/>"}, 1},
    {"the NUL in the next read", {"<a/>\n", std::string(1, '\0') + frame("<b/>")}, {"<a/>", "<b/>"}, 1},
    {"NULs between frames", {frame("<a/>") + std::string(3, '\0') + frame("<b/>")}, {"<a/>", "<b/>"}, 1},
    {"an incomplete rest stays", {frame("<a/>") + "<b"}, {"<a/>"}, 1},
    {"the longest frame", {frame(kLongest)}, {kLongest}, 1},
    {"the longest frame without its NUL yet", {kLongest + "\n"}, {kLongest}, 1},
    {"a newline in the last byte of the buffer", {kTooLong + "\n"}, {}, 0},
    {"a full buffer without a newline", {std::string(MIBHOST_ZVP_FRAME_MAX, 'x')}, {}, 0},
    {"a full buffer over two reads", {std::string(3000, 'x'), std::string(2000, 'y')}, {}, 0},
};

class ZvpRx : public ::testing::TestWithParam<rx_case> {};

TEST_P(ZvpRx, DeliversFramesInOrder) {
  const rx_case& c = GetParam();
  // Static storage outlives a case, so each case depends on the init call to start without the
  // bytes of the one before, such as the rest "<b".
  static mibhost_zvp_rx rx;
  mibhost_zvp_rx_init(&rx);
  collected got;
  int rc = 1;
  for (const std::string& bytes : c.reads) {
    size_t room;
    char* space = mibhost_zvp_rx_space(&rx, &room);
    ASSERT_LE(bytes.size(), room);
    memcpy(space, bytes.data(), bytes.size());
    rc = mibhost_zvp_rx_commit(&rx, bytes.size(), collect, &got);
  }
  EXPECT_EQ(rc, c.last_result);
  EXPECT_EQ(got.frames, c.frames);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZvpRx, ::testing::ValuesIn(CASES), gwtest::CaseName());

TEST(ZvpRxStop, CallbackResultStopsTheDelivery) {
  static mibhost_zvp_rx rx;
  mibhost_zvp_rx_init(&rx);
  collected got;
  // The -1 has to end the commit after the first frame and come back as its result, though a whole
  // second frame is already in the buffer.
  got.result = -1;
  std::string bytes = frame("<a/>") + frame("<b/>");
  size_t room;
  memcpy(mibhost_zvp_rx_space(&rx, &room), bytes.data(), bytes.size());
  EXPECT_EQ(mibhost_zvp_rx_commit(&rx, bytes.size(), collect, &got), -1);
  EXPECT_EQ(got.frames, std::vector<std::string>{"<a/>"});
}

}  // namespace
