// Receive side of the zvp framing over a stream connection: one XML text, a newline, one NUL
// byte, at most VOS_FRAME_MAX bytes in all. The bytes of a connection are held in one fixed
// buffer (one per connection: two connections sharing one would mix their frames); a frame split
// over any number of reads is handed on once, whole.
//
// The two ends differ only in when a frame is complete (vos_frame_rule):
//   VOS_FRAME_AT_NEWLINE  at its newline; its NUL, now or in a later read, is passed over, and so
//                         are NULs between frames;
//   VOS_FRAME_AT_NUL      once the NUL after the newline is in too; a NUL inside the text or a
//                         newline followed by anything else is a broken stream.
// Never reads or removes beyond the bytes held. A frame that cannot fit the buffer is a broken
// stream rather than silently dropped bytes: the peers would no longer agree where frames start.
// Nothing here logs; the caller logs at the failure.
#pragma once

#include <cstddef>

constexpr size_t VOS_FRAME_MAX = 5000;
constexpr int VOS_FRAME_BROKEN = 0;

enum vos_frame_rule { VOS_FRAME_AT_NEWLINE, VOS_FRAME_AT_NUL };

struct vos_frame_rx {
  char buf[VOS_FRAME_MAX];
  size_t held;
  vos_frame_rule rule;
};

// Called once per frame with its text, NUL-terminated in place of the newline, and the text's
// length (without the terminator). 1 goes on; any other result (callbacks return 1 or a
// negative status) stops the delivery.
typedef int (*vos_frame_cb)(void* user, const char* text, size_t length);

void vos_frame_rx_init(vos_frame_rx* rx, vos_frame_rule rule);
// Where the next read may put its bytes, and how many. Never beyond the buffer.
char* vos_frame_rx_space(vos_frame_rx* rx, size_t* room);
// Records n bytes just read into the space and hands on every frame now complete, in order.
// 1: done (an incomplete rest stays held); VOS_FRAME_BROKEN: the held bytes can never form a
// frame, the connection must end; other: the first callback result that was not 1.
int vos_frame_rx_commit(vos_frame_rx* rx, size_t n, vos_frame_cb cb, void* user);
