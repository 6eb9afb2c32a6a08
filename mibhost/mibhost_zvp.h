// The zvp client channel: the extension's end of the local stream socket on which wardend
// listens. Opening connects, checks that the peer is wardend's user (or root) and writes the
// login request; a receive thread splits the stream into frames, feeds each to expat and
// handles the elements: wardend's login request (answered, then the start-up synchronisation is
// started through a hook), the envelope, snmp payloads (handed to the dispatcher hook), stopreq.
// The channel is never repaired: when it breaks, the process ends with status 1 (stopreq: 0), on
// the agent's thread, so that the service manager starts the agent again.
//
// The texts of the channel (frames, handshake, envelopes, requests, escaping) are the zvp
// library's; this module is the client's logic around them.
//
// Threads: mibhost_zvp_start/stop on the agent's thread; mibhost_zvp_send from any thread (frames
// are written whole, one after the other); hooks run on the receive thread.
#pragma once

#include <cstddef>

#include "zvp_frame.h"
#include "zvp_keywords.h"

constexpr const char* MIBHOST_ZVP_PATH = ZVP_SOCKET_PATH;
constexpr int MIBHOST_ZVP_RECV_TIMEOUT_S = 10;
constexpr int MIBHOST_ZVP_RX_PAUSE_MS = 50;
// How long deinit waits for the receive thread to end after closing the channel.
constexpr int MIBHOST_ZVP_STOP_WAIT_MS = 1000;

struct mibhost_zvp_hooks {
  // An snmp element: its attribute pairs (name, value, ..., null) and the envelope's file path
  // ("" when none).
  void (*on_snmp)(const char** attributes, const char* file);
  // wardend's login request was accepted and answered.
  void (*on_peer_login)();
};

// Set before mibhost_zvp_start.
void mibhost_zvp_set_hooks(const mibhost_zvp_hooks& hooks);

// 1 when connected to wardend's user and the login request is written, 0 otherwise (logged).
int mibhost_zvp_start();

// The receive side apart from its socket. mibhost_zvp_rx_open readies the stream parser and
// expat for a new link (mibhost_zvp_start calls it first); false when expat cannot be had
// (logged). mibhost_zvp_rx_frame takes one frame as the receive thread cuts it (its text,
// terminated where the newline was; length without the terminator), parses it and handles its
// elements on the calling thread: 1 when it was well formed, another value when the link must
// end. A stopreq element ends the process.
bool mibhost_zvp_rx_open();
int mibhost_zvp_rx_frame(const char* text, size_t length);
// Closes the channel (its receive thread then ends the process); 1 when a connection existed.
int mibhost_zvp_stop();
// Agent's thread, after mibhost_zvp_stop: waits, at most MIBHOST_ZVP_STOP_WAIT_MS, for
// the receive thread to end. True when it has.
bool mibhost_zvp_wait_stopped();

// Puts payload (an snmp element built by zvp_msg_request) in the envelope to wardend, with the
// envelope's file attribute when file is not null, and writes it as one frame. The bytes written
// (text, newline, NUL), or a value below 1: the message cannot be built (nothing sent, logged), or
// the write failed (the link is broken: the process then ends with status 1, on the agent's
// thread, unless the channel was being closed on purpose).
int mibhost_zvp_send(const char* payload, const char* file = nullptr);
// One request of feature (zvp_msg_request: row above 0 for a table row, value empty for a get_)
// sent as above; value is escaped. 0 when it cannot travel (logged).
int mibhost_zvp_request(zvp_feature feature, int row, const char* attribute, const char* value,
                        const char* file = nullptr);

// The WAN version text from an auth element (at most 10 characters).
const char* mibhost_zvp_wan_version();
