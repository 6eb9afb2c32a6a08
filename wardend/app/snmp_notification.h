// Notifications to the SNMP extension: alarms and the outcome of long operations, one snmp
// element of feature "notifications" each, which the extension turns into a trap.
//
// The synchronous senders run on the caller's thread and write one frame; the asynchronous one
// waits on a thread of its own until the management link is confirmed ("internal.ran_connection"
// non-zero), so that an event raised while the link is down is not lost in the gap.
#pragma once

#include "zvp_keywords.h"

// Notification numbers and names are the zvp library's (zvp_notification_names).
constexpr int SNMP_NOTIFICATION_COUNT = ZVP_NOTIFICATION_COUNT;
// Seconds between two looks at the link while an asynchronous notification waits.
constexpr unsigned SNMP_NOTIFICATION_LINK_POLL_S = 10;

// One notification: extra (empty, or ending in a blank)
// and value may be null for empty. 1 sent; -1 unknown index (logged), text too long for a frame
// (logged, nothing sent) or failed send.
int snmp_send_notification(int index, const char* extra, const char* value);
// The extended form, whose detail attributes (transaction, status, fail cause) the caller builds
// with zvp_msg_attributes. Same results.
int snmp_send_notification_ext(int index, const char* first, const char* second);
// Copies the texts and returns at once; the notification goes out from its own thread after
// delay_s seconds, as soon as the management link is confirmed. 1 queued, -1 when the thread
// cannot be started (logged).
int snmp_send_notification_async(int index, const char* extra, const char* value, unsigned delay_s);
