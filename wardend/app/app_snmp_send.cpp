/*
 * Wraps a payload in its envelope on the stack, hands it to the zvp server and keeps a count of
 * failed writes that all sending threads share.
 */
#include "app_snmp_send.h"

#include <atomic>
#include <cstring>

#include "app_context.h"
#include "app_log.h"
#include "zvp_frame.h"
#include "zvp_msg.h"
#include "zvp_server.h"

static std::atomic<int> send_errors{0};

int app_snmp_send_msg(const char* payload, const char* file, int nomode) {
  char text[ZVP_FRAME_MAX];
  if (zvp_msg_envelope(text, sizeof text, payload, file, nomode) < 0) {
    APP_ERROR("message of %zu bytes does not fit a frame, not sent\n", strlen(payload));
    return -1;
  }
  const int sent = app_ctx.zvp ? zvp_server_send(app_ctx.zvp, text) : -1;
  if (sent == 1) {
    send_errors = 0;
    return 1;
  }
  // Without a client the message is lost, and that is no failure of the channel.
  if (sent != -2) return -1;
  APP_ERROR("zvp_nixsocket_write error sending a message of %zu bytes. Err: %d\n", strlen(text), sent);
  // The local copy keeps this call's own count while other threads send: 9 errors without a
  // success between them are tolerated, the 10th asks for the stop.
  const int errors = ++send_errors;
  app_ctx.features.link_lost();
  if (errors > APP_ITF_SEND_ERRORS_MAX) {
    APP_ERROR("too much errors, exit to be relaunched properly\n");
    app_ctx.features.stop(APP_STOP_SEND_ERRORS);
  }
  return -1;
}
