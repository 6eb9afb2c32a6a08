// Frames of the zvp channel: one XML document as text, then a newline, then one NUL byte; at
// most ZVP_FRAME_MAX bytes in all.
//
// Reception keeps the bytes of a stream connection in a fixed buffer and hands out a frame only
// when its newline and the NUL after it have both arrived, so a frame split over any number of
// reads is seen once, whole. Sending builds the whole frame or nothing: a text that does not fit
// is refused rather than sent cut, since a cut document would be taken for a different one.
// Neither side logs; the caller logs at the failure.
#pragma once

#include <cstddef>

constexpr size_t ZVP_FRAME_MAX = 5000;

struct zvp_frame_rx {
  char buf[ZVP_FRAME_MAX];
  size_t held;
};

// Called once per complete frame with the text (NUL-terminated in place of the newline) and the
// frame length (text + newline + NUL). A result other than 1 stops the delivery.
typedef int (*zvp_frame_cb)(void* user, const char* text, size_t length);

void zvp_frame_rx_init(zvp_frame_rx* rx);
// Where the next read may put its bytes, and how many it may put there; the room is never
// larger than what is left of the buffer, so a read never goes past it.
char* zvp_frame_rx_space(zvp_frame_rx* rx, size_t* room);
// Records n bytes just read into the space and delivers every frame now complete, in order.
// 1: all complete frames delivered (an incomplete rest stays held);
// -1: the held bytes can never form a frame (a full buffer without one, a newline not followed
//     by the NUL, a NUL inside the text), the connection must end;
// other: the first result of the callback that was not 1.
int zvp_frame_rx_commit(zvp_frame_rx* rx, size_t n, zvp_frame_cb cb, void* user);

// Writes text, newline and NUL into out (room bytes). The frame length, or -1 when the frame
// would be longer than ZVP_FRAME_MAX or room, or the text holds a newline (the receiver would
// take it for the end of the frame).
long zvp_frame_encode(char* out, size_t room, const char* text);
