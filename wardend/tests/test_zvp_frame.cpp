// zvp frames: reception over any split of the stream, refusal of streams that can never form a
// frame, and sending of whole frames only.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zvp_frame.h"

namespace {

std::string frame(const std::string& text) {
  // The two end bytes are added as single characters, because a string literal would stop at its
  // NUL and lose it.
  return text + '\n' + '\0';
}

// The two lists grow together, so the same index in both belongs to one frame.
struct Seen {
  std::vector<std::string> texts;
  std::vector<size_t> lengths;
};

// The text is read up to its first NUL and must come out without the newline, while the length
// still counts both end bytes. Returning 1 lets delivery go on.
int record(void* user, const char* text, size_t length) {
  Seen* seen = static_cast<Seen*>(user);
  seen->texts.emplace_back(text);
  seen->lengths.push_back(length);
  return 1;
}

// Feeds the stream in pieces of at most `piece` bytes, never more than the room offered.
int feed(zvp_frame_rx* rx, const std::string& stream, size_t piece, Seen* seen) {
  size_t at = 0;
  int status = 1;
  // A status other than 1 ends the feeding, so nothing is committed to a receiver that has already
  // refused.
  while (at < stream.size() && status == 1) {
    size_t room = 0;
    char* space = zvp_frame_rx_space(rx, &room);
    // Without room the next piece would be 0 bytes long and the loop would never advance, so a
    // full receiver counts as a refusal.
    if (room == 0) return -1;
    const size_t n = std::min({piece, room, stream.size() - at});
    memcpy(space, stream.data() + at, n);
    at += n;
    status = zvp_frame_rx_commit(rx, n, record, seen);
  }
  return status;
}

const std::string kA = "<?xml version=\"1.0\"?><authsocket app=\"161\" login=\"a\" />";
const std::string kB = "<?xml version=\"1.0\"?><zvp to=\"230\" mode=\"connected\"><snmp feature=\"system\"/></zvp>";

TEST(ZvpFrame, DeliversWholeFramesInOrderWhateverTheSplit) {
  struct Case { const char* name; std::string stream; size_t piece; std::vector<std::string> texts; size_t rest; };
  // The last value is what the receiver still holds afterwards. A text followed by its newline
  // alone stays whole, size plus one, because the frame ends only with the NUL; a begun "<?xml"
  // leaves 5. The largest text is ZVP_FRAME_MAX - 2, as the two end bytes count towards the limit.
  const Case cases[] = {
      {"one frame in 1-byte pieces", frame(kA), 1, {kA}, 0},
      {"two frames in one write", frame(kA) + frame(kB), 100000, {kA, kB}, 0},
      {"two frames in 1-byte pieces", frame(kA) + frame(kB), 1, {kA, kB}, 0},
      {"two frames in 7-byte pieces", frame(kA) + frame(kB), 7, {kA, kB}, 0},
      {"newline without its NUL waits", kA + '\n', 1, {}, kA.size() + 1},
      {"frame and the start of the next", frame(kA) + "<?xml", 100000, {kA}, 5},
      {"largest frame", frame(std::string(ZVP_FRAME_MAX - 2, 'x')), 4096,
       {std::string(ZVP_FRAME_MAX - 2, 'x')}, 0},
      {"empty text", frame(""), 1, {""}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zvp_frame_rx rx;
    zvp_frame_rx_init(&rx);
    Seen seen;
    EXPECT_EQ(feed(&rx, c.stream, c.piece, &seen), 1);
    EXPECT_EQ(seen.texts, c.texts);
    for (size_t i = 0; i < seen.lengths.size(); ++i) EXPECT_EQ(seen.lengths[i], c.texts[i].size() + 2);
    EXPECT_EQ(rx.held, c.rest);
  }
}

TEST(ZvpFrame, RefusesStreamsThatCanNeverFormAFrame) {
  struct Case { const char* name; std::string stream; size_t piece; size_t delivered; };
  // The last value counts the frames delivered before the refusal. A text of ZVP_FRAME_MAX - 1
  // makes a frame one byte over the limit, and ZVP_FRAME_MAX bytes without a newline leave no
  // place for the end bytes. In the last case both frames arrive in one piece, and the good one is
  // still handed over first.
  const Case cases[] = {
      {"5001 bytes without newline", std::string(ZVP_FRAME_MAX + 1, 'x'), 100000, 0},
      {"5000 bytes without newline, 1-byte pieces", std::string(ZVP_FRAME_MAX, 'x'), 1, 0},
      {"frame one byte too long", frame(std::string(ZVP_FRAME_MAX - 1, 'x')), 100000, 0},
      {"newline followed by another byte", kA + "\nx", 1, 0},
      {"NUL inside the text", std::string("<a") + '\0' + "/>\n" + '\0', 1, 0},
      {"good frame, then a broken one", frame(kA) + kB + "\n<", 100000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zvp_frame_rx rx;
    zvp_frame_rx_init(&rx);
    Seen seen;
    // The -1 may come from the commit or from feed finding no room; either counts as a refusal.
    EXPECT_EQ(feed(&rx, c.stream, c.piece, &seen), -1);
    EXPECT_EQ(seen.texts.size(), c.delivered);
  }
}

TEST(ZvpFrame, CallbackRefusalStopsDeliveryAndIsReturned) {
  zvp_frame_rx rx;
  zvp_frame_rx_init(&rx);
  int calls = 0;
  const std::string stream = frame(kA) + frame(kB);
  size_t room = 0;
  // Both frames are copied in one go, which relies on an empty receiver offering room for them
  // together; they are far shorter than ZVP_FRAME_MAX.
  memcpy(zvp_frame_rx_space(&rx, &room), stream.data(), stream.size());
  auto refuse = [](void* user, const char*, size_t) { ++*static_cast<int*>(user); return -1; };
  EXPECT_EQ(zvp_frame_rx_commit(&rx, stream.size(), refuse, &calls), -1);
  // The second frame was complete in the same commit, so a count of 1 shows that the refusal
  // stopped it.
  EXPECT_EQ(calls, 1);
}

TEST(ZvpFrame, EncodesWholeFramesOrNothing) {
  struct Case { const char* name; std::string text; size_t room; long result; };
  // The text that is too long gets 10 bytes of spare room, so its refusal comes from the frame
  // limit and not from the buffer. The case without room is short by a single byte, the NUL. A
  // newline inside the text would look like the end of the frame to the receiver.
  const Case cases[] = {
      {"short text", kA, ZVP_FRAME_MAX, static_cast<long>(kA.size() + 2)},
      {"largest text", std::string(ZVP_FRAME_MAX - 2, 'x'), ZVP_FRAME_MAX, static_cast<long>(ZVP_FRAME_MAX)},
      {"one byte too long", std::string(ZVP_FRAME_MAX - 1, 'x'), ZVP_FRAME_MAX + 10, -1},
      {"no room in the buffer", kA, kA.size() + 1, -1},
      {"newline in the text", "<a/>\n<b/>", ZVP_FRAME_MAX, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer is filled with a marker so that a refused call can be shown to have written
    // nothing, not even the start of the text.
    std::vector<char> out(c.room, '?');
    EXPECT_EQ(zvp_frame_encode(out.data(), out.size(), c.text.c_str()), c.result);
    if (c.result > 0) EXPECT_EQ(std::string(out.data(), static_cast<size_t>(c.result)), frame(c.text));
    else EXPECT_EQ(std::string(out.data(), out.size()), std::string(c.room, '?'));
  }
}

}  // namespace
