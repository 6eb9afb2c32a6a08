// The envelope record of a received zvp document: filled by the "zvp" element and read by the
// "snmp" element of the same document. Texts longer than their fields are cut, never overflow.
// Nothing here logs.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t ZVP_RX_TEXT_MAX = 49;    // tname, value, status
constexpr size_t ZVP_RX_FILE_MAX = 249;

struct zvp_rx_message {
  int32_t from;
  int32_t znet;          // network identifier, from "znet" or "znetid"
  int32_t flow;
  char tname[ZVP_RX_TEXT_MAX + 1];
  char value[ZVP_RX_TEXT_MAX + 1];
  char file[ZVP_RX_FILE_MAX + 1];        // from "file" or "ref"
  char status[ZVP_RX_TEXT_MAX + 1];
};

// Clears msg and fills it from the attribute pairs (ending in null); a network identifier that
// is absent or 0 becomes link_znet, the one recorded at the last completed handshake. With both
// "file" and "ref", the later one. False when the file path was longer than its field: the cut
// path in msg->file names another file.
bool zvp_rx_message_fill(zvp_rx_message* msg, const char** attributes, int32_t link_znet);
