// The zvp socket server: one unix stream socket, one client at a time, one receive thread that
// splits the stream into frames, parses each as its own XML document and runs the handshake
// before anything reaches the caller.
//
// Safety: the socket file is made 0660 and every client's peer credentials must show this
// process's user or root, so other local users cannot talk to wardend. A client that has not
// completed the handshake within the handshake deadline, or that sends anything but authsocket
// before its credentials pass, is dropped. Credentials are never logged.
//
// Lifecycle: zvp_server_start (any thread) -> callbacks on the receive thread; zvp_server_send
// from any thread -> zvp_server_stop (not from a callback), which joins the thread and removes
// the socket file; or zvp_server_shutdown (any thread, callbacks too) when the process is about
// to end. A lost client leaves the server listening for the next one.
#pragma once

#include "zvp_auth.h"
#include "zvp_frame.h"

constexpr int ZVP_HANDSHAKE_TIMEOUT_MS = 10000;
// How long one send may wait for a client that does not read; then it fails (and the caller
// drops the client), so a stuck client cannot hold the thread that sends.
constexpr int ZVP_SEND_TIMEOUT_MS = 5000;
// How long the receive thread waits before it looks at the stop request again.
constexpr int ZVP_POLL_MS = 50;

struct zvp_server_config {
  const char* path;                 // ZVP_SOCKET_PATH on the gateway
  zvp_auth_settings auth;
  int handshake_timeout_ms;         // ZVP_HANDSHAKE_TIMEOUT_MS on the gateway
  // On the receive thread, for every element of an authenticated peer (name, attribute pairs
  // ending in null).
  void (*on_element)(void* user, const char* name, const char** attributes);
  // On the receive thread, when a handshake completes.
  void (*on_link_up)(void* user);
  void* user;
};

struct zvp_server;

// Null when the configured credentials are empty or the socket cannot be set up (logged).
zvp_server* zvp_server_start(const zvp_server_config* config);
// Sends text as one frame to the client. 1; -1 no client; -2 failed (short or failed send);
// -3 refused: the text does not fit a frame (logged, nothing sent).
int zvp_server_send(zvp_server* server, const char* text);
// Ends the current connection (the server listens again). Any thread.
void zvp_server_drop_client(zvp_server* server);
// Accepts null.
void zvp_server_stop(zvp_server* server);
// For a process that ends right after: the client and the listening socket are shut down and
// the socket file removed, without waiting for the receive thread (which may be the caller).
// Nothing is released. Accepts null.
void zvp_server_shutdown(zvp_server* server);
