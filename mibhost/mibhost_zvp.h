// The zvp client channel: the extension's end of the local stream socket on which wardend
// listens. Opening connects, checks that the peer is wardend's user (or root) and writes the
// login request; a receive thread splits the stream into frames, feeds each to expat and
// handles the elements: wardend's login request (answered, then the start-up synchronisation is
// started through a hook), the envelope, snmp payloads (handed to the dispatcher hook), stopreq.
// The channel is never repaired: when it breaks, the process ends with status 1 (stopreq: 0), on
// the agent's thread, so that the service manager starts the agent again.
//
// Threads: app_zvp_nixsocket_start/stop on the agent's thread; send_zvp from any thread (frames
// are written whole, one after the other); hooks run on the receive thread.
#pragma once

#include <cstddef>
#include <string>

constexpr const char* MIBHOST_ZVP_PATH = "/tmp/zvpsocketlocal";
constexpr int MIBHOST_ZVP_APP = 161;          // our application number on the channel
constexpr int MIBHOST_ZVP_APP_WARDEND = 230;
constexpr size_t MIBHOST_ZVP_FILE_MAX = 249;  // the envelope's file path
constexpr size_t MIBHOST_ZVP_NAME_MAX = 49;   // tname, value
constexpr int MIBHOST_ZVP_RECV_TIMEOUT_S = 10;
constexpr int MIBHOST_ZVP_RX_PAUSE_MS = 50;
// How long deinit waits for the receive thread to end after closing the channel.
constexpr int MIBHOST_ZVP_STOP_WAIT_MS = 1000;

// Start of every message the extension sends to wardend.
#define MIBHOST_ZVP_HEAD "<?xml version=\"1.0\"?><zvp to=\"230\" mode=\"connected\">"

struct mibhost_zvp_hooks {
  // An snmp element: its attribute pairs (name, value, ..., null) and the envelope's file path
  // ("" when none).
  void (*on_snmp)(const char** attributes, const char* file);
  // wardend's login request was accepted and answered.
  void (*on_peer_login)();
};

// Set before app_zvp_nixsocket_start.
void mibhost_zvp_set_hooks(const mibhost_zvp_hooks& hooks);

// 1 when connected to wardend's user and the login request is written, 0 otherwise (logged).
int app_zvp_nixsocket_start();

// The receive side apart from its socket. mibhost_zvp_rx_open readies the stream parser and
// expat for a new link (app_zvp_nixsocket_start calls it first); false when expat cannot be had
// (logged). mibhost_zvp_rx_frame takes one frame as the receive thread cuts it (its text,
// terminated where the newline was; length without the terminator), parses it and handles its
// elements on the calling thread: 1 when it was well formed, another value when the link must
// end. A stopreq element ends the process.
bool mibhost_zvp_rx_open();
int mibhost_zvp_rx_frame(const char* text, size_t length);
// Closes the channel (its receive thread then ends the process); 1 when a connection existed.
int app_zvp_nixsocket_stop();
// Agent's thread, after app_zvp_nixsocket_stop: waits, at most MIBHOST_ZVP_STOP_WAIT_MS, for
// the receive thread to end. True when it has.
bool mibhost_zvp_wait_stopped();

// Formats one message text and writes it as one frame. The bytes written (text, newline, NUL),
// or a value below 1: the text does not fit a frame (nothing sent), or the write failed (the
// link is broken: the process then ends with status 1, on the agent's thread, unless the channel
// was being closed on purpose). Values placed in attributes must come through mibhost_zvp_attr.
int send_zvp(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes text and its NUL on the descriptor in *fd: the bytes written, -1 when the descriptor
// is not valid, -2 on a send error.
int zvp_nixsocket_write(const int* fd, const char* text);

// value written for an XML attribute in double quotes: & < > " and bytes of 0x80 and above as
// references, tab, newline and carriage return as character references (a raw newline would end
// the frame). False when value holds another control character, which XML cannot carry.
bool mibhost_zvp_attr(const char* value, size_t length, std::string& out);

// text with the values of every credential attribute (login password, operator and WLAN
// passwords) left out, for log lines.
std::string mibhost_zvp_loggable(const char* text);

// The WAN version text from an auth element (at most 10 characters).
const char* app_itf_get_wanversion();
