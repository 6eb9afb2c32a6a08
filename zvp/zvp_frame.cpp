/*
 * Turns one text into a complete channel frame, checking size and newline before out is touched.
 */
#include "zvp_frame.h"

#include <cstring>

long zvp_frame_encode(char* out, size_t room, const char* text) {
  const size_t len = strlen(text);
  if (len + 2 > ZVP_FRAME_MAX || len + 2 > room || memchr(text, '\n', len)) return -1;
  memcpy(out, text, len);
  out[len] = '\n';
  out[len + 1] = '\0';
  return static_cast<long>(len + 2);
}
