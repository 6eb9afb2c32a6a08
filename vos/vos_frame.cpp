#include "vos_frame.h"

#include <cstring>

namespace {

// Removes the first n held bytes (n <= held), and with the newline rule the NULs that start
// what is left (the NUL of a frame already handed on, or padding between frames).
void drop_front(vos_frame_rx* rx, size_t n) {
  if (rx->rule == VOS_FRAME_AT_NEWLINE)
    while (n < rx->held && rx->buf[n] == '\0') ++n;
  memmove(rx->buf, rx->buf + n, rx->held - n);
  rx->held -= n;
}

}  // namespace

void vos_frame_rx_init(vos_frame_rx* rx, vos_frame_rule rule) {
  rx->held = 0;
  rx->rule = rule;
}

char* vos_frame_rx_space(vos_frame_rx* rx, size_t* room) {
  *room = sizeof rx->buf - rx->held;
  return rx->buf + rx->held;
}

int vos_frame_rx_commit(vos_frame_rx* rx, size_t n, vos_frame_cb cb, void* user) {
  if (n > sizeof rx->buf - rx->held) return VOS_FRAME_BROKEN;
  rx->held += n;
  const bool at_nul = rx->rule == VOS_FRAME_AT_NUL;
  drop_front(rx, 0);
  for (;;) {
    char* newline = static_cast<char*>(memchr(rx->buf, '\n', rx->held));
    if (newline == nullptr) {
      // A NUL before any newline can only be a broken frame; a full buffer can never complete one.
      if (at_nul && memchr(rx->buf, '\0', rx->held) != nullptr) return VOS_FRAME_BROKEN;
      return rx->held == sizeof rx->buf ? VOS_FRAME_BROKEN : 1;
    }
    const size_t text = static_cast<size_t>(newline - rx->buf);
    // text, newline, NUL: the frame's whole length, its NUL counted even when still to come.
    if (text + 2 > VOS_FRAME_MAX) return VOS_FRAME_BROKEN;
    size_t length = text + 1;
    if (at_nul) {
      if (memchr(rx->buf, '\0', text) != nullptr) return VOS_FRAME_BROKEN;
      if (text + 1 == rx->held) return 1;   // the NUL has not arrived yet
      if (rx->buf[text + 1] != '\0') return VOS_FRAME_BROKEN;
      length = text + 2;
    }
    *newline = '\0';
    const int rc = cb(user, rx->buf, text);
    drop_front(rx, length);
    if (rc != 1) return rc;
  }
}
