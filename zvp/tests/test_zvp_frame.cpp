// zvp frames: sending of whole frames only (reception is vos_frame's, tested there).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zvp_frame.h"

namespace {

std::string frame(const std::string& text) {
  return text + '\n' + '\0';
}

const std::string kA = "<?xml version=\"1.0\"?><authsocket app=\"161\" login=\"a\" />";

TEST(ZvpFrame, EncodesWholeFramesOrNothing) {
  struct Case { const char* name; std::string text; size_t room; long result; };
  // The limit is met from both sides: 4998 characters plus newline and NUL make exactly 5000,
  // while 4999 are refused even with 5010 bytes of room. A room of kA.size() + 1 leaves no place
  // for the NUL.
  const Case cases[] = {
      {"short text", kA, ZVP_FRAME_MAX, static_cast<long>(kA.size() + 2)},
      {"largest text", std::string(ZVP_FRAME_MAX - 2, 'x'), ZVP_FRAME_MAX, static_cast<long>(ZVP_FRAME_MAX)},
      {"one byte too long", std::string(ZVP_FRAME_MAX - 1, 'x'), ZVP_FRAME_MAX + 10, -1},
      {"no room in the buffer", kA, kA.size() + 1, -1},
      {"newline in the text", "<a/>\n<b/>", ZVP_FRAME_MAX, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The '?' fill shows whether a refused call wrote anything; the vector is exactly as long as
    // the room the encoder is told.
    std::vector<char> out(c.room, '?');
    EXPECT_EQ(zvp_frame_encode(out.data(), out.size(), c.text.c_str()), c.result);
    if (c.result > 0) EXPECT_EQ(std::string(out.data(), static_cast<size_t>(c.result)), frame(c.text));
    else EXPECT_EQ(std::string(out.data(), out.size()), std::string(c.room, '?'));
  }
}

}  // namespace
