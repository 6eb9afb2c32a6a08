/*
 * Turns a byte stream into frames, and a text into one frame. A reader asks zvp_frame_rx_space for
 * room, reads into it, then reports the count to zvp_frame_rx_commit, which calls back frame by
 * frame and moves the rest to the front.
 */
#include "zvp_frame.h"

#include <cstring>

void zvp_frame_rx_init(zvp_frame_rx* rx) {
  rx->held = 0;
}

char* zvp_frame_rx_space(zvp_frame_rx* rx, size_t* room) {
  *room = sizeof rx->buf - rx->held;
  return rx->buf + rx->held;
}

int zvp_frame_rx_commit(zvp_frame_rx* rx, size_t n, zvp_frame_cb cb, void* user) {
  if (n > sizeof rx->buf - rx->held) return -1;
  rx->held += n;
  for (;;) {
    const char* newline = static_cast<const char*>(memchr(rx->buf, '\n', rx->held));
    if (!newline) {
      // A NUL before any newline can only be a broken frame; a full buffer can never complete one.
      if (memchr(rx->buf, '\0', rx->held) || rx->held == sizeof rx->buf) return -1;
      return 1;
    }
    const size_t text_len = static_cast<size_t>(newline - rx->buf);
    if (memchr(rx->buf, '\0', text_len)) return -1;
    if (text_len + 1 == rx->held) return 1;          // the NUL has not arrived yet
    if (rx->buf[text_len + 1] != '\0') return -1;
    rx->buf[text_len] = '\0';
    const size_t length = text_len + 2;
    const int status = cb(user, rx->buf, length);
    // The frame stays in the buffer with its newline already overwritten, so zvp_frame_rx_init
    // must run before more data is received.
    if (status != 1) return status;
    // The callback's text points into this buffer, so it is valid only until the callback returns.
    memmove(rx->buf, rx->buf + length, rx->held - length);
    rx->held -= length;
  }
}

long zvp_frame_encode(char* out, size_t room, const char* text) {
  const size_t len = strlen(text);
  if (len + 2 > ZVP_FRAME_MAX || len + 2 > room || memchr(text, '\n', len)) return -1;
  memcpy(out, text, len);
  out[len] = '\n';
  out[len + 1] = '\0';
  return static_cast<long>(len + 2);
}
