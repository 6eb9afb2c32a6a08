/*
 * Formats messages into the caller's buffer, escaping file names and values first and passing each
 * snprintf result through finish, which turns it into a length or -1. After -1 the buffer may hold
 * a cut text and must not be sent.
 */
#include "zvp_msg.h"

#include <cstdio>
#include <string>

#include "zvp_auth.h"
#include "zvp_frame.h"
#include "zvp_xml.h"

// A frame also holds the newline and the NUL.
static long finish(int n, size_t room) {
  // snprintf returns the length it needed, so n >= room means the text was cut. With frames of
  // 5000 bytes, 4998 characters pass and 4999 do not.
  if (n < 0 || static_cast<size_t>(n) >= room || static_cast<size_t>(n) + 2 > ZVP_FRAME_MAX) return -1;
  return n;
}

long zvp_msg_envelope(char* out, size_t room, const char* payload, const char* file, int nomode) {
  const char* mode = nomode ? "" : "mode=\"connected\"";
  int n;
  if (file) {
    char escaped[ZVP_FRAME_MAX];
    if (zvp_xml_escape(escaped, sizeof escaped, file) < 0) return -1;
    n = snprintf(out, room, "<?xml version=\"1.0\"?><zvp to=\"%d\" file=\"%s\" %s>%s</zvp>", ZVP_APP_MIBHOST,
                 escaped, mode, payload);
  } else {
    n = snprintf(out, room, "<?xml version=\"1.0\"?><zvp to=\"%d\" %s>%s</zvp>", ZVP_APP_MIBHOST, mode, payload);
  }
  return finish(n, room);
}

long zvp_msg_get_answer(char* out, size_t room, const char* feature, const char* extra,
                        const char* attribute, const char* value) {
  char escaped[ZVP_FRAME_MAX];
  if (zvp_xml_escape(escaped, sizeof escaped, value) < 0) return -1;
  // Only value is escaped here; feature, extra and attribute go in as they are.
  const int n = snprintf(out, room, "<snmp feature=\"%s\" %s%s=\"%s\"/>", feature, extra, attribute, escaped);
  return finish(n, room);
}

long zvp_msg_row_extra(char* out, size_t room, int row) {
  return finish(snprintf(out, room, "id=\"%d\" ", row), room);
}
