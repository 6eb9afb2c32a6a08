/*
 * Builds one notification from an index and its texts and sends it through app_snmp_send_msg. Both
 * synchronous senders check the index, fill a frame-sized stack buffer and share one helper for
 * the length check and the send. The asynchronous one polls the store from a detached thread and
 * then calls the plain synchronous sender.
 */
#include "snmp_notification.h"

#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "app_log.h"
#include "app_snmp_send.h"
#include "vos_var.h"
#include "zvp_frame.h"
#include "zvp_keywords.h"
#include "zvp_msg.h"


// The extension reads these without the connected mode: they report what happened while the
// link may have been down (restorations, the update that rebooted the gateway).
static bool without_mode(int index) {
  return index == 3 || index == 4 || index == 5 || index == 10 || index == 11;
}

// length is the builder's result; when negative, payload must not be sent. The caller has already
// range-checked index, which picks the name for the log.
static int send(int index, const char* payload, long length, int nomode) {
  if (length < 0) {
    APP_ERROR("notification %s does not fit a message, not sent\n", zvp_notification_names[index]);
    return -1;
  }
  return app_snmp_send_msg(payload, nullptr, nomode) == 1 ? 1 : -1;
}

int snmp_send_notification(int index, const char* extra, const char* value) {
  if (index < 0 || index >= SNMP_NOTIFICATION_COUNT) {
    APP_ERROR("notification unknown, nothing done !\n");
    return -1;
  }
  char payload[ZVP_FRAME_MAX];
  const long n = zvp_msg_get_answer(payload, sizeof payload, "notifications", extra ? extra : "",
                                    zvp_notification_names[index], value ? value : "");
  return send(index, payload, n, without_mode(index));
}

int snmp_send_notification_ext(int index, const char* first, const char* second) {
  if (index < 0 || index >= SNMP_NOTIFICATION_COUNT) {
    APP_ERROR("notification unknown, nothing done !\n");
    return -1;
  }
  char payload[ZVP_FRAME_MAX];
  const long n = zvp_msg_notification_ext(payload, sizeof payload, first ? first : "", second ? second : "",
                                          zvp_notification_names[index]);
  // The without_mode list is not used for this form: index 3 keeps the mode here, index 21 does
  // not.
  return send(index, payload, n, index == 21);
}

static bool link_confirmed() {
  int32_t connected = 0;
  // A read that does not return 2 counts as unconfirmed, so the waiting thread goes on polling.
  return vos_var_get_s32("internal.ran_connection", &connected) == 2 && connected != 0;
}

int snmp_send_notification_async(int index, const char* extra, const char* value, unsigned delay_s) {
  std::string e = extra ? extra : "", v = value ? value : "";
  try {
    // The strings are captured by value because the caller's texts may be gone by the time of the
    // send. With delay_s 5 the link is looked at after about 5, 15 and 25 seconds, so a link
    // confirmed at 12 gets the notification at 15.
    std::thread([index, e, v, delay_s] {
      APP_INFO("Thread %s created\n", "_async_notification_thread");
      APP_DEBUG("notification thread started, type: %d\n", index);
      if (delay_s) {
        APP_DEBUG("notification thread started, sleep %u sec\n", delay_s);
        std::this_thread::sleep_for(std::chrono::seconds(delay_s));
      }
      while (!link_confirmed()) std::this_thread::sleep_for(std::chrono::seconds(SNMP_NOTIFICATION_LINK_POLL_S));
      snmp_send_notification(index, e.c_str(), v.c_str());
    }).detach();
  } catch (const std::system_error& error) {
    APP_ERROR("notification thread not started: %s\n", error.what());
    return -1;
  }
  return 1;
}
