// The receive side of the zvp framing: one XML text, a newline, one NUL byte, at most
// MIBHOST_ZVP_FRAME_MAX bytes. Bytes are held in one fixed buffer; a frame is handed on as soon as
// its newline is in, and its NUL, now or in a later read, is passed over.
//
// Never reads or removes beyond the bytes held (a newline in the last byte held included), and a
// frame that cannot fit the buffer is a protocol error rather than silently dropped bytes: the
// peer and we would no longer agree where frames start.
#pragma once

#include <cstddef>

constexpr size_t MIBHOST_ZVP_FRAME_MAX = 5000;

struct mibhost_zvp_rx {
  char buf[MIBHOST_ZVP_FRAME_MAX];
  size_t held;
};

// Called once per frame with the text, terminated in place of its newline, and the text's
// length + 1 (the terminator included). 1 goes on; any other result stops the delivery.
typedef int (*mibhost_zvp_rx_cb)(void* user, const char* text, size_t length);

void mibhost_zvp_rx_init(mibhost_zvp_rx* rx);
// Where the next read may put its bytes, and how many. Never beyond the buffer.
char* mibhost_zvp_rx_space(mibhost_zvp_rx* rx, size_t* room);
// Records n bytes just read into the space and hands on every frame now complete, in order.
// 1: done (an incomplete rest stays held); 0: protocol error (a frame longer than
// MIBHOST_ZVP_FRAME_MAX), the connection must end; other: the first callback result that was
// not 1 (callbacks return 1 or a negative status).
int mibhost_zvp_rx_commit(mibhost_zvp_rx* rx, size_t n, mibhost_zvp_rx_cb cb, void* user);
