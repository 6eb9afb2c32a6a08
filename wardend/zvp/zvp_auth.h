// The authsocket handshake of the zvp channel, as decisions on the elements of one connection;
// the socket server carries them out (sends, link up, drop).
//
// Until the peer's request has passed the credential check, only authsocket elements are
// accepted: anything else ends the connection, so an unauthenticated client cannot reach the
// dispatcher. Credentials are compared in constant time over their full length, and empty
// configured credentials are refused, since they would let any client in. No function here logs
// a credential.
#pragma once

#include <cstddef>

#include "zvp_msg.h"

constexpr size_t ZVP_AUTH_TEXT_MAX = 64;

// wardend's own login, and the login and password it expects from the extension.
struct zvp_auth_settings {
  char login[ZVP_AUTH_TEXT_MAX];
  char peer_login[ZVP_AUTH_TEXT_MAX];
  char peer_password[ZVP_AUTH_TEXT_MAX];
};

// The built-in values (set at build time).
void zvp_auth_settings_default(zvp_auth_settings* settings);
// 1 when every credential is non-empty, -1 otherwise.
int zvp_auth_settings_valid(const zvp_auth_settings* settings);

// 1 when given equals expected. The time taken depends only on the lengths, not on where the
// texts differ. A null text counts as empty.
int zvp_auth_secret_equal(const char* given, const char* expected);

// Per-connection state; reset when a client is accepted.
struct zvp_auth {
  int request_accepted;   // the peer's login and password passed
  int link_up;            // the peer answered our request after that
};

enum zvp_auth_step {
  ZVP_AUTH_PASS,      // not a handshake element and the peer is authenticated: handle it
  ZVP_AUTH_IGNORE,    // nothing to do
  ZVP_AUTH_REPLY,     // request accepted: send our request, then ZVP_AUTHSOCKET_ANSWER
  ZVP_AUTH_LINK_UP,   // handshake complete
  ZVP_AUTH_DROP,      // end the connection
};

void zvp_auth_reset(zvp_auth* auth);
// One element start: name and the attribute list as name/value pairs ending in null.
zvp_auth_step zvp_auth_element(zvp_auth* auth, const zvp_auth_settings* settings, const char* name,
                               const char** attributes);

// wardend's request as text (without the frame's newline), the login escaped. Its length, or
// -1 when it does not fit. The answer that accepts the peer is ZVP_AUTHSOCKET_ANSWER (zvp_msg.h).
long zvp_auth_request_text(char* out, size_t room, const char* login);
