/*
 * Formats channel messages into the caller's buffer. Attribute values are first escaped into a
 * local buffer of one frame, then snprintf sets them into fixed markup, and finish turns its
 * result into a length or -1. Payloads, names and ready-made attribute texts go in unescaped, so
 * they must be valid markup already: inner elements are built first and then wrapped in an
 * envelope. No state is kept between calls.
 */
#include "zvp_msg.h"

#include <cstdio>
#include <cstring>

#include "zvp_frame.h"
#include "zvp_xml.h"

const char ZVP_AUTHSOCKET_ANSWER[] = "<?xml version=\"1.0\"?><authsocket res=\"ok\" />";

// A frame also holds the newline and the NUL.
static long finish(int n, size_t room) {
  // snprintf returns the length the whole text needs, so n equal to room already means a cut: the
  // NUL took the last byte. By then out holds the cut text, and only the -1 tells the caller so.
  // The frame limit is checked separately because room may be larger than a frame; the longest
  // text accepted is ZVP_FRAME_MAX - 2 characters, as in zvp_frame_encode.
  if (n < 0 || static_cast<size_t>(n) >= room || static_cast<size_t>(n) + 2 > ZVP_FRAME_MAX) return -1;
  return n;
}

long zvp_msg_authsocket_request(char* out, size_t room, int app, const char* login, const char* password) {
  char escaped_login[ZVP_FRAME_MAX];
  char escaped_password[ZVP_FRAME_MAX];
  if (zvp_xml_escape(escaped_login, sizeof escaped_login, login) < 0) return -1;
  // Null leaves passwd out altogether; an empty password still writes the attribute, with an empty
  // value.
  if (password == nullptr) {
    return finish(snprintf(out, room, "<?xml version=\"1.0\"?><authsocket app=\"%d\" login=\"%s\" />", app,
                           escaped_login), room);
  }
  if (zvp_xml_escape(escaped_password, sizeof escaped_password, password) < 0) return -1;
  return finish(snprintf(out, room, "<?xml version=\"1.0\"?><authsocket app=\"%d\" login=\"%s\" passwd=\"%s\" />", app,
                         escaped_login, escaped_password), room);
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
  // The format puts no blank between extra and attribute, so extra has to bring its own; that way
  // an empty extra leaves no double blank.
  const int n = snprintf(out, room, "<snmp feature=\"%s\" %s%s=\"%s\"/>", feature, extra, attribute, escaped);
  return finish(n, room);
}

long zvp_msg_notification_ext(char* out, size_t room, const char* first, const char* second, const char* name) {
  return finish(snprintf(out, room, "<snmp feature=\"notifications\" %s %s %s=\"\"/>", first, second, name), room);
}

long zvp_msg_row_extra(char* out, size_t room, int row) {
  return finish(snprintf(out, room, "id=\"%d\" ", row), room);
}

long zvp_msg_attributes(char* out, size_t room, const char* const* pairs) {
  // out[0] is written even for an empty list, which gives an empty text and the result 0.
  if (room == 0) return -1;
  size_t at = 0;
  out[0] = '\0';
  for (const char* const* p = pairs; p[0]; p += 2) {
    char escaped[ZVP_FRAME_MAX];
    if (zvp_xml_escape(escaped, sizeof escaped, p[1]) < 0) {
      out[0] = '\0';
      return -1;
    }
    const int n = snprintf(out + at, room - at, "%s%s=\"%s\"", at ? " " : "", p[0], escaped);
    // The sum is checked, not n alone, since the limits apply to the whole list. Pairs a=1 and b=2
    // take 5 characters, then 6 with the blank between them, 11 in all.
    if (n < 0 || finish(static_cast<int>(at) + n, room) < 0) {
      out[0] = '\0';
      return -1;
    }
    at += static_cast<size_t>(n);
  }
  return static_cast<long>(at);
}

long zvp_msg_envelope_to_wardend(char* out, size_t room, const char* payload, const char* file) {
  if (file == nullptr) {
    return finish(snprintf(out, room, "<?xml version=\"1.0\"?><zvp to=\"%d\" mode=\"connected\">%s</zvp>",
                           ZVP_APP_WARDEND, payload), room);
  }
  char escaped[ZVP_FRAME_MAX];
  if (zvp_xml_escape(escaped, sizeof escaped, file) < 0) return -1;
  return finish(snprintf(out, room, "<?xml version=\"1.0\"?><zvp to=\"%d\" mode=\"connected\" file=\"%s\">%s</zvp>",
                         ZVP_APP_WARDEND, escaped, payload), room);
}

// attribute is the complete keyword with its get_ or set_ prefix; nothing is added here.
long zvp_msg_request(char* out, size_t room, const char* feature, int row, const char* attribute,
                     const char* value) {
  char escaped[ZVP_FRAME_MAX];
  if (zvp_xml_escape(escaped, sizeof escaped, value) < 0) return -1;
  if (row > 0) {
    return finish(snprintf(out, room, "<snmp feature=\"%s\" id=\"%d\" %s=\"%s\" />", feature, row, attribute, escaped),
                  room);
  }
  return finish(snprintf(out, room, "<snmp feature=\"%s\" %s=\"%s\" />", feature, attribute, escaped), room);
}
