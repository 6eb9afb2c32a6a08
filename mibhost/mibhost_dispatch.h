// The dispatcher of the snmp elements wardend sends: answers to get_ requests, echoes of set_
// values, values pushed on wardend's own, and notifications. Values go to the station cache;
// notifications, with the details collected before them in the same element, to the
// notification hook.
//
// Receive thread only; nothing is kept from one element to the next.
#pragma once

#include <cstdint>
#include <string>

constexpr size_t MIBHOST_DETAIL_MAX = 254;

// The details that may precede a notification in its element, per operation.
struct mibhost_notification_details {
  std::string transaction_id, fail_cause, modem_id;
  uint8_t status = 0;
};

enum mibhost_detail_group { MD_UPDATE, MD_COPY, MD_COMMAND, MD_SPECTRUM, MD_COUNT };

// One notification of wardend: its name, the value of its attribute, the row (0 when no id
// came before it) and the details collected so far in the element.
typedef void (*mibhost_notification_hook)(const char* name, const char* value, int row,
                                          const mibhost_notification_details* details);
extern mibhost_notification_hook mibhost_dispatch_on_notification;

// One snmp element: its attribute pairs (name, value, ..., null) and the envelope's file path.
void mibhost_dispatch_snmp(const char** attributes, const char* file);
