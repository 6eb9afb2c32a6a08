/*
 * Walks the attributes of one snmp element as name and value pairs, finds the first feature it
 * knows, and reads the pairs after it as that feature's values. For the notifications feature it
 * fills a local set of details pair by pair and calls the hook at each notification name. For
 * another feature it passes the accepted values to mibhost_store_apply. An id pair sets the row
 * for the pairs that follow it, so the order inside the element matters.
 */
#include "mibhost_dispatch.h"

#include "mibhost_log.h"
#include "mibhost_store.h"
#include "mibhost_value.h"
#include "zvp_keywords.h"

#include <cstdlib>
#include <cstring>

mibhost_notification_hook mibhost_dispatch_on_notification = nullptr;

namespace {

enum detail_field { DF_ID, DF_STATUS, DF_CAUSE, DF_MODEM };
// The answers that come as details before a notification, under their get_ names.
struct detail {
  mibhost_value_id value;
  mibhost_detail_group group;
  detail_field field;
};
const detail kDetails[] = {
    {MVAL_updTransactionId, MD_UPDATE, DF_ID},
    {MVAL_updStatus, MD_UPDATE, DF_STATUS},
    {MVAL_updFailCause, MD_UPDATE, DF_CAUSE},
    {MVAL_copyTransactionId, MD_COPY, DF_ID},
    {MVAL_copyStatus, MD_COPY, DF_STATUS},
    {MVAL_copyFailCause, MD_COPY, DF_CAUSE},
    {MVAL_commandTransactionId, MD_COMMAND, DF_ID},
    {MVAL_commandStatus, MD_COMMAND, DF_STATUS},
    {MVAL_commandFailCause, MD_COMMAND, DF_CAUSE},
    {MVAL_spectrumsTableTransactionId, MD_SPECTRUM, DF_ID},
    {MVAL_spectrumsTableModemId, MD_SPECTRUM, DF_MODEM},
    {MVAL_spectrumsTableStatus, MD_SPECTRUM, DF_STATUS},
    {MVAL_spectrumsTableFailCause, MD_SPECTRUM, DF_CAUSE},
};

// Matches by prefix, so updateNotification and updateNotificationAborted both give all[MD_UPDATE].
// Other names, such as powerLost, give null, which the hook has to accept.
const mibhost_notification_details* details_for(const char* name, const mibhost_notification_details* all) {
  if (strstr(name, "update") == name) return &all[MD_UPDATE];
  if (strstr(name, "fileTransfer") == name) return &all[MD_COPY];
  if (strstr(name, "specificCommand") == name) return &all[MD_COMMAND];
  if (strstr(name, "spectrum") == name) return &all[MD_SPECTRUM];
  return nullptr;
}

void notifications(const char** pairs, mibhost_notification_details* all, int& row) {
  for (size_t i = 0; pairs[i] != nullptr; i += 2) {
    const char* name = pairs[i];
    const char* value = pairs[i + 1];
    if (strcmp(name, "id") == 0) {
      row = atoi(value);
      continue;
    }
    bool known = false;
    const mibhost_value* answer = strncmp(name, "get_", 4) == 0 ? mibhost_value_find(name + 4) : nullptr;
    for (const detail& d : kDetails) {
      if (answer == nullptr || answer->id != d.value) continue;
      known = true;
      mibhost_notification_details& to = all[d.group];
      if (d.field == DF_STATUS) {
        // Kept as one byte: 300 becomes 44, and text that does not start with a number becomes 0.
        to.status = static_cast<uint8_t>(strtol(value, nullptr, 10));
      } else {
        // A longer value is cut to its first MIBHOST_DETAIL_MAX bytes.
        std::string text(value, strnlen(value, MIBHOST_DETAIL_MAX));
        (d.field == DF_ID ? to.transaction_id : d.field == DF_CAUSE ? to.fail_cause : to.modem_id) = text;
      }
    }
    // A detail is only collected. The hook runs at once for a notification, so it sees just the
    // details that came earlier in the element.
    if (known || zvp_keywords_notification(name) < 0) continue;
    if (mibhost_dispatch_on_notification) {
      mibhost_dispatch_on_notification(name, value, row, details_for(name, all));
    } else {
      MIBHOST_LOG(LOG_WARNING, "notification %s from wardend: no sender\n", name);
    }
  }
}

}  // namespace

void mibhost_dispatch_snmp(const char** attributes, const char* file) {
  size_t i = 0;
  for (; attributes[i] != nullptr; i += 2) {
    if (strcmp(attributes[i], "feature") != 0) continue;
    int feature = zvp_keywords_feature(attributes[i + 1]);
    if (feature < 0) {
      MIBHOST_LOG_RAW(LOG_DEBUG, "[SNMP]Unknown feature:%s\n", attributes[i + 1]);
      continue;
    }
    const char** pairs = attributes + i + 2;
    if (feature == ZVP_FEATURE_notifications) {
      mibhost_notification_details details[MD_COUNT];
      int row = 0;
      notifications(pairs, details, row);
      return;
    }
    int row = 0;
    bool row_named = false;
    for (size_t j = 0; pairs[j] != nullptr; j += 2) {
      const char* name = pairs[j];
      const char* value = pairs[j + 1];
      if (strcmp(name, "id") == 0) {
        row = atoi(value);
        row_named = true;
        continue;
      }
      bool echo = strncmp(name, "set_", 4) == 0;
      if (!echo && strncmp(name, "get_", 4) != 0) continue;
      const mibhost_value* v = mibhost_value_find(name + 4);
      // A value of another feature is dropped even when its name is known, and a set_ pair is
      // stored only for values marked echo.
      if (v == nullptr || v->feature != feature || (echo && !v->echo)) continue;
      // With no id before it, such a value would land in row 0.
      if ((v->flags & MV_VERSION_ROW) && !row_named) continue;
      mibhost_store_apply(v->id, row, value, file, echo);
    }
    return;
  }
}
