#include "mibhost_zvp_rx.h"

#include <cstring>

namespace {

// Removes the first n held bytes, then the NULs that start what is left (the NUL of a frame
// whose newline was already taken, or padding between frames).
void drop_front(mibhost_zvp_rx* rx, size_t n) {
  while (n < rx->held && rx->buf[n] == '\0') ++n;
  memmove(rx->buf, rx->buf + n, rx->held - n);
  rx->held -= n;
  memset(rx->buf + rx->held, 0, sizeof rx->buf - rx->held);
}

}  // namespace

void mibhost_zvp_rx_init(mibhost_zvp_rx* rx) { memset(rx, 0, sizeof *rx); }

char* mibhost_zvp_rx_space(mibhost_zvp_rx* rx, size_t* room) {
  *room = sizeof rx->buf - rx->held;
  return rx->buf + rx->held;
}

int mibhost_zvp_rx_commit(mibhost_zvp_rx* rx, size_t n, mibhost_zvp_rx_cb cb, void* user) {
  if (n > sizeof rx->buf - rx->held) return 0;
  rx->held += n;
  // NULs in front of a frame belong to the frame before it.
  drop_front(rx, 0);
  for (;;) {
    char* newline = static_cast<char*>(memchr(rx->buf, '\n', rx->held));
    if (newline == nullptr) {
      // A full buffer without a newline can only be the start of an overlong frame.
      return rx->held == sizeof rx->buf ? 0 : 1;
    }
    size_t text = static_cast<size_t>(newline - rx->buf);
    // text, newline, NUL: the frame's whole length, its NUL counted even when still to come.
    if (text + 2 > MIBHOST_ZVP_FRAME_MAX) return 0;
    *newline = '\0';
    int rc = cb(user, rx->buf, text + 1);
    drop_front(rx, text + 1);
    if (rc != 1) return rc;
  }
}
