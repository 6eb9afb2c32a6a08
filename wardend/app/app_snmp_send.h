// The sender of every message from wardend to the SNMP extension: the envelope around a
// payload, written as one frame on any thread. A failed write on a connected client is reported
// to the program as a lost link (it drops the client, the server listens again); too many in a
// row are reported as a stop, so that the service manager starts wardend afresh. A message
// without a client is lost and counts as no failure of the channel.
#pragma once

#include <cstring>

#include "app_log.h"
#include "zvp_frame.h"
#include "zvp_msg.h"

// More consecutive send failures than this stop wardend (recorded code 3).
constexpr int APP_ITF_SEND_ERRORS_MAX = 9;

// payload: markup of the message; file: the envelope's file attribute or null; nomode: without
// mode="connected". 1 sent, -1 otherwise.
int app_snmp_send_msg(const char* payload, const char* file, int nomode);
// One attribute of feature (an answer, an echo or a pushed value), built by the zvp library:
// extra is empty or a row (zvp_msg_row_extra); value is escaped. 1 sent; -1 when the message
// cannot be built (logged) or the send fails. Inline: it only composes the two, and a test that
// records app_snmp_send_msg records these too.
inline int app_snmp_send_answer(const char* feature, const char* extra, const char* attribute, const char* value,
                                const char* file) {
  char payload[ZVP_FRAME_MAX];
  if (zvp_msg_get_answer(payload, sizeof payload, feature, extra ? extra : "", attribute, value) < 0) {
    APP_ERROR("answer %s of %zu bytes cannot travel in a message, not sent\n", attribute, strlen(value));
    return -1;
  }
  return app_snmp_send_msg(payload, file, 0);
}
