/*
 * Decides, element by element, how a connection's handshake proceeds, and leaves sending and
 * closing to the caller. zvp_auth_element is the centre: it checks the peer's login and password
 * against the settings and records progress in the two flags of zvp_auth. The flags rise in order,
 * request_accepted before link_up, and go back to 0 only through zvp_auth_reset, which must
 * therefore run before a connection's first element.
 */
#include "zvp_auth.h"

#include <cstdio>
#include <cstring>

#include "zvp_keywords.h"
#include "zvp_msg.h"
#include "zvp_xml.h"

static void copy_text(char* out, const char* value) {
  snprintf(out, ZVP_AUTH_TEXT_MAX, "%s", value);
}

void zvp_auth_settings_default(zvp_auth_settings* settings) {
  copy_text(settings->login, WARDEND_ZVP_LOGIN);
  copy_text(settings->peer_login, WARDEND_ZVP_PEER_LOGIN);
  copy_text(settings->peer_password, WARDEND_ZVP_PEER_PASSWORD);
}

int zvp_auth_settings_valid(const zvp_auth_settings* settings) {
  return settings->login[0] && settings->peer_login[0] && settings->peer_password[0] ? 1 : -1;
}

int zvp_auth_secret_equal(const char* given, const char* expected) {
  if (!given) given = "";
  if (!expected) expected = "";
  const size_t given_len = strlen(given);
  const size_t expected_len = strlen(expected);
  const size_t len = given_len > expected_len ? given_len : expected_len;
  // Every byte of the longer text is looked at, whatever differs first.
  volatile unsigned char diff = given_len != expected_len;
  for (size_t i = 0; i < len; ++i) {
    const unsigned char a = i < given_len ? static_cast<unsigned char>(given[i]) : 0;
    const unsigned char b = i < expected_len ? static_cast<unsigned char>(expected[i]) : 0;
    // OR only adds bits, so a later match cannot clear an earlier difference: 'c' against 'd'
    // leaves 0x07.
    diff = static_cast<unsigned char>(diff | (a ^ b));
  }
  return diff == 0 ? 1 : 0;
}

void zvp_auth_reset(zvp_auth* auth) {
  auth->request_accepted = 0;
  auth->link_up = 0;
}

zvp_auth_step zvp_auth_element(zvp_auth* auth, const zvp_auth_settings* settings, const char* name,
                               const char** attributes) {
  if (zvp_keywords_element(name) != ZVP_ELEMENT_authsocket) return auth->request_accepted ? ZVP_AUTH_PASS : ZVP_AUTH_DROP;
  const char* res = zvp_xml_attribute(attributes, "res");
  if (res && strcmp(res, "ok") == 0) {
    // An answer to our request counts only once the peer has shown its own credentials.
    if (!auth->request_accepted || auth->link_up) return ZVP_AUTH_IGNORE;
    auth->link_up = 1;
    return ZVP_AUTH_LINK_UP;
  }
  // A res other than "ok" lands here too; with neither login nor app it is no request, and the
  // state stays as it was.
  if (!zvp_xml_attribute(attributes, "login") && !zvp_xml_attribute(attributes, "app")) return ZVP_AUTH_IGNORE;
  // An absent attribute compares as empty text, so empty settings must be refused before the
  // comparison, or a request without credentials would match.
  if (zvp_auth_settings_valid(settings) != 1) return ZVP_AUTH_DROP;
  // Both comparisons always run, so the time does not tell which of the two failed.
  const int login_ok = zvp_auth_secret_equal(zvp_xml_attribute(attributes, "login"), settings->peer_login);
  const int password_ok = zvp_auth_secret_equal(zvp_xml_attribute(attributes, "passwd"), settings->peer_password);
  if (!(login_ok & password_ok)) return ZVP_AUTH_DROP;
  auth->request_accepted = 1;
  return ZVP_AUTH_REPLY;
}

long zvp_auth_request_text(char* out, size_t room, const char* login) {
  return zvp_msg_authsocket_request(out, room, ZVP_APP_WARDEND, login, nullptr);
}
