// The envelope record of a received zvp document: filled by the "zvp" element and read by the
// "snmp" element of the same document. Texts longer than their fields are cut, never overflow.
#pragma once

#include <cstdint>

struct zvp_rx_message {
  int32_t from;
  int32_t znet;          // network identifier, from "znet" or "znetid"
  int32_t flow;
  char tname[50];
  char value[50];
  char file[250];        // from "file" or "ref"
  char status[50];
};

// Clears msg and fills it from the attribute pairs (ending in null); a network identifier that
// is absent or 0 becomes link_znet, the one recorded at the last completed handshake.
void zvp_rx_message_fill(zvp_rx_message* msg, const char** attributes, int32_t link_znet);
