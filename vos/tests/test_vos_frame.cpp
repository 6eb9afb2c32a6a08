// Reception of zvp frames under both rules: frames split and joined over any reads, the NUL that
// comes late, the largest frame, and the streams that can never form a frame (a broken stream,
// never a read or removal beyond the bytes held: the ASan build checks that).
#include "vos_frame.h"

#include "gwtest/case_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string frame(const std::string& text) { return text + std::string("\n\0", 2); }
std::string nuls(size_t n) { return std::string(n, '\0'); }

struct collected {
  std::vector<std::string> texts;
  int result = 1;  // what the callback returns
};

int collect(void* user, const char* text, size_t length) {
  auto* c = static_cast<collected*>(user);
  EXPECT_EQ(text[length], '\0');
  c->texts.emplace_back(text, length);
  return c->result;
}

// Feeds the stream in pieces of at most `piece` bytes, never more than the room offered; a full
// buffer that the stream would overfill counts as broken.
int feed(vos_frame_rx* rx, const std::string& stream, size_t piece, collected* got) {
  size_t at = 0;
  int status = 1;
  while (at < stream.size() && status == 1) {
    size_t room = 0;
    char* space = vos_frame_rx_space(rx, &room);
    if (room == 0) return VOS_FRAME_BROKEN;
    const size_t n = std::min({piece, room, stream.size() - at});
    memcpy(space, stream.data() + at, n);
    at += n;
    status = vos_frame_rx_commit(rx, n, collect, got);
  }
  return status;
}

constexpr vos_frame_rule NL = VOS_FRAME_AT_NEWLINE;
constexpr vos_frame_rule NUL = VOS_FRAME_AT_NUL;
constexpr size_t ALL = 100000;  // the whole stream in one read (as far as the room goes)

const std::string kA = "<?xml version=\"1.0\"?><authsocket app=\"161\" login=\"a\" />";
const std::string kB = "<?xml version=\"1.0\"?><zvp to=\"230\" mode=\"connected\"><snmp feature=\"system\"/></zvp>";
const std::string kLongest(VOS_FRAME_MAX - 2, 'x');   // text + newline + NUL = the maximum
const std::string kTooLong(VOS_FRAME_MAX - 1, 'x');

struct rx_case {
  const char* name;
  vos_frame_rule rule;
  std::string stream;
  size_t piece;
  std::vector<std::string> texts;
  int result;
  size_t rest;   // bytes still held afterwards (when the result is 1)
};

const rx_case CASES[] = {
    // Both rules.
    {"one frame in 1-byte pieces, newline rule", NL, frame(kA), 1, {kA}, 1, 0},
    {"one frame in 1-byte pieces, NUL rule", NUL, frame(kA), 1, {kA}, 1, 0},
    {"two frames in 7-byte pieces, newline rule", NL, frame(kA) + frame(kB), 7, {kA, kB}, 1, 0},
    {"two frames in 7-byte pieces, NUL rule", NUL, frame(kA) + frame(kB), 7, {kA, kB}, 1, 0},
    {"two frames in one read, NUL rule", NUL, frame(kA) + frame(kB), ALL, {kA, kB}, 1, 0},
    {"a frame and the start of the next, newline rule", NL, frame(kA) + "<?xml", ALL, {kA}, 1, 5},
    {"a frame and the start of the next, NUL rule", NUL, frame(kA) + "<?xml", ALL, {kA}, 1, 5},
    {"the longest frame, newline rule", NL, frame(kLongest), 4096, {kLongest}, 1, 0},
    {"the longest frame, NUL rule", NUL, frame(kLongest), 4096, {kLongest}, 1, 0},
    {"an empty text, NUL rule", NUL, frame(""), 1, {""}, 1, 0},
    {"a frame one byte too long, newline rule", NL, kTooLong + "\n", ALL, {}, VOS_FRAME_BROKEN, 0},
    {"a frame one byte too long, NUL rule", NUL, frame(kTooLong), ALL, {}, VOS_FRAME_BROKEN, 0},
    {"a full buffer without a newline, newline rule", NL, std::string(VOS_FRAME_MAX, 'x'), ALL, {}, VOS_FRAME_BROKEN, 0},
    {"a full buffer without a newline, NUL rule", NUL, std::string(VOS_FRAME_MAX, 'x'), 1, {}, VOS_FRAME_BROKEN, 0},
    {"a full buffer over two reads", NL, std::string(3000, 'x') + std::string(2000, 'y'), 3000, {}, VOS_FRAME_BROKEN, 0},
    // Handed on at the newline: the NUL may come later, and NULs between frames are passed over.
    {"the newline hands the frame on", NL, kA + "\n", 1, {kA}, 1, 0},
    {"the NUL in the next read", NL, kA + "\n" + nuls(1) + frame(kB), 5, {kA, kB}, 1, 0},
    {"NULs between frames", NL, frame(kA) + nuls(3) + frame(kB), ALL, {kA, kB}, 1, 0},
    {"the longest frame without its NUL yet", NL, kLongest + "\n", ALL, {kLongest}, 1, 0},
    // Handed on with its NUL: anything else where the NUL belongs breaks the stream.
    {"a newline without its NUL waits", NUL, kA + "\n", 1, {}, 1, kA.size() + 1},
    {"a newline followed by another byte", NUL, kA + "\nx", 1, {}, VOS_FRAME_BROKEN, 0},
    {"a NUL inside the text", NUL, "<a" + nuls(1) + "/>\n" + nuls(1), 1, {}, VOS_FRAME_BROKEN, 0},
    {"NULs between frames break it", NUL, frame(kA) + nuls(1) + frame(kB), ALL, {kA}, VOS_FRAME_BROKEN, 0},
    {"a good frame, then a broken one", NUL, frame(kA) + kB + "\n<", ALL, {kA}, VOS_FRAME_BROKEN, 0},
};

class VosFrame : public ::testing::TestWithParam<rx_case> {};

TEST_P(VosFrame, DeliversWholeFramesInOrder) {
  const rx_case& c = GetParam();
  static vos_frame_rx rx;
  vos_frame_rx_init(&rx, c.rule);
  collected got;
  EXPECT_EQ(feed(&rx, c.stream, c.piece, &got), c.result);
  EXPECT_EQ(got.texts, c.texts);
  if (c.result == 1) {
    EXPECT_EQ(rx.held, c.rest);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, VosFrame, ::testing::ValuesIn(CASES), gwtest::CaseName());

TEST(VosFrameStop, CallbackResultStopsTheDeliveryUnderBothRules) {
  for (vos_frame_rule rule : {NL, NUL}) {
    SCOPED_TRACE(rule == NL ? "newline rule" : "NUL rule");
    static vos_frame_rx rx;
    vos_frame_rx_init(&rx, rule);
    collected got;
    got.result = -1;
    const std::string bytes = frame("<a/>") + frame("<b/>");
    size_t room;
    memcpy(vos_frame_rx_space(&rx, &room), bytes.data(), bytes.size());
    EXPECT_EQ(vos_frame_rx_commit(&rx, bytes.size(), collect, &got), -1);
    EXPECT_EQ(got.texts, std::vector<std::string>{"<a/>"});
  }
}

}  // namespace
