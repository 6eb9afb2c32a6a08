// The authsocket handshake: which elements a connection may send before and after the peer's
// credentials pass, the credential comparison, and the texts wardend sends; plus the escaping
// of attribute values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zvp_auth.h"
#include "zvp_xml.h"

namespace {

// The login is the name wardend gives in its own request, while the two peer fields are what an
// incoming request has to match. kGoodRequest repeats the peer values, so the two must change
// together.
zvp_auth_settings settings() {
  zvp_auth_settings s;
  snprintf(s.login, sizeof s.login, "%s", "ward");
  snprintf(s.peer_login, sizeof s.peer_login, "%s", "peer");
  snprintf(s.peer_password, sizeof s.peer_password, "%s", "secret");
  return s;
}

struct Element {
  const char* name;
  std::vector<const char*> attributes;   // name/value pairs
};

// The element function takes the attributes as a flat array of names and values closed by a null
// pointer. The terminator goes onto a copy, so the shared constants stay unchanged, and an element
// without attributes becomes a list holding just the null.
zvp_auth_step step(zvp_auth* auth, const zvp_auth_settings& s, const Element& e) {
  std::vector<const char*> list = e.attributes;
  list.push_back(nullptr);
  return zvp_auth_element(auth, &s, e.name, list.data());
}

// The request and the answer have the same element name and differ only in their attributes.
const Element kGoodRequest{"authsocket", {"app", "161", "login", "peer", "passwd", "secret"}};
const Element kAnswer{"authsocket", {"res", "ok"}};
const Element kEnvelope{"zvp", {"from", "161"}};

TEST(ZvpAuth, ConnectionSequences) {
  struct Case {
    const char* name;
    std::vector<Element> elements;
    std::vector<zvp_auth_step> steps;
  };
  // Each element has one expected step, including those after an ignored one. In the first case
  // the good request gives REPLY, the answer then gives LINK_UP, and from there messages PASS. An
  // answer counts only after a good request and only once; messages need the request alone, so
  // they pass even before the answer arrives.
  const Case cases[] = {
      {"full handshake, then messages", {kGoodRequest, kAnswer, kEnvelope, {"snmp", {}}},
       {ZVP_AUTH_REPLY, ZVP_AUTH_LINK_UP, ZVP_AUTH_PASS, ZVP_AUTH_PASS}},
      {"message before any request", {kEnvelope}, {ZVP_AUTH_DROP}},
      {"stop request before any request", {{"stopreq", {}}}, {ZVP_AUTH_DROP}},
      {"answer before the request is ignored, message still dropped", {kAnswer, kEnvelope},
       {ZVP_AUTH_IGNORE, ZVP_AUTH_DROP}},
      {"wrong password", {{"authsocket", {"app", "161", "login", "peer", "passwd", "secreT"}}}, {ZVP_AUTH_DROP}},
      {"password one byte longer", {{"authsocket", {"login", "peer", "passwd", "secret!"}}}, {ZVP_AUTH_DROP}},
      {"password one byte shorter", {{"authsocket", {"login", "peer", "passwd", "secre"}}}, {ZVP_AUTH_DROP}},
      {"no password", {{"authsocket", {"app", "161", "login", "peer"}}}, {ZVP_AUTH_DROP}},
      {"wrong login", {{"authsocket", {"login", "peeR", "passwd", "secret"}}}, {ZVP_AUTH_DROP}},
      {"no login", {{"authsocket", {"app", "161", "passwd", "secret"}}}, {ZVP_AUTH_DROP}},
      {"second answer is ignored", {kGoodRequest, kAnswer, kAnswer},
       {ZVP_AUTH_REPLY, ZVP_AUTH_LINK_UP, ZVP_AUTH_IGNORE}},
      {"messages between request and answer pass", {kGoodRequest, kEnvelope, kAnswer},
       {ZVP_AUTH_REPLY, ZVP_AUTH_PASS, ZVP_AUTH_LINK_UP}},
  };
  const zvp_auth_settings s = settings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state starts afresh for each case and is then carried from element to element, which is
    // what makes the order matter.
    zvp_auth auth;
    zvp_auth_reset(&auth);
    std::vector<zvp_auth_step> got;
    for (const Element& e : c.elements) got.push_back(step(&auth, s, e));
    EXPECT_EQ(got, c.steps);
  }
}

// An empty configured password would equal an empty one in a request, since the comparison finds
// two empty strings equal. Such settings must therefore be refused as a whole. An empty login of
// wardend's own counts too, even when the peer's credentials match.
TEST(ZvpAuth, EmptyConfiguredCredentialsLetNobodyIn) {
  struct Case { const char* name; zvp_auth_settings s; Element request; };
  zvp_auth_settings no_password = settings();
  no_password.peer_password[0] = '\0';
  zvp_auth_settings no_peer_login = settings();
  no_peer_login.peer_login[0] = '\0';
  zvp_auth_settings no_login = settings();
  no_login.login[0] = '\0';
  const Case cases[] = {
      {"empty password, request without one", no_password, {"authsocket", {"login", "peer"}}},
      {"empty password, empty one sent", no_password, {"authsocket", {"login", "peer", "passwd", ""}}},
      {"empty peer login", no_peer_login, {"authsocket", {"login", "", "passwd", "secret"}}},
      {"empty own login", no_login, kGoodRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings check and the handshake are tested separately: the handshake must drop the
    // request even if its caller never asked whether the settings are valid.
    EXPECT_EQ(zvp_auth_settings_valid(&c.s), -1);
    zvp_auth auth;
    zvp_auth_reset(&auth);
    EXPECT_EQ(step(&auth, c.s, c.request), ZVP_AUTH_DROP);
  }
}

// The defaults have to pass the same check that refuses empty credentials, where 1 means usable
// and -1 does not.
TEST(ZvpAuth, BuiltInSettingsAreUsable) {
  zvp_auth_settings s;
  zvp_auth_settings_default(&s);
  EXPECT_EQ(zvp_auth_settings_valid(&s), 1);
}

TEST(ZvpAuth, SecretComparison) {
  struct Case { const char* given; const char* expected; int equal; };
  // The unequal pairs differ in the last byte, in the first, or by one byte of length either way,
  // so neither a prefix nor a case-blind match gets through. A null stands for an attribute that
  // was not sent and equals nothing here. The bytes above 0x7f compare like others.
  const Case cases[] = {
      {"kaltuvor", "kaltuvor", 1}, {"kaltuvoR", "kaltuvor", 0}, {"Kaltuvor", "kaltuvor", 0},
      {"kaltuvo", "kaltuvor", 0},  {"kaltuvorr", "kaltuvor", 0}, {"", "kaltuvor", 0},
      {nullptr, "kaltuvor", 0},    {"", "", 1},                  {"\xe9t\xe9", "\xe9t\xe9", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given ? c.given : "(null)");
    EXPECT_EQ(zvp_auth_secret_equal(c.given, c.expected), c.equal);
  }
}

TEST(ZvpAuth, HandshakeTexts) {
  char out[256];
  // The two extra bytes are the newline and the NUL that a frame adds to its text: 44 + 2 = 46.
  EXPECT_EQ(std::string(ZVP_AUTHSOCKET_ANSWER).size() + 2, 46u);
  struct Case { const char* login; const char* text; };
  const Case cases[] = {
      {"wardend", "<?xml version=\"1.0\"?><authsocket app=\"230\" login=\"wardend\" />"},
      {"a\"b<&>", "<?xml version=\"1.0\"?><authsocket app=\"230\" login=\"a&quot;b&lt;&amp;&gt;\" />"},
  };
  for (const Case& c : cases) {
    // The returned length leaves out the closing NUL.
    ASSERT_EQ(zvp_auth_request_text(out, sizeof out, c.login), static_cast<long>(strlen(c.text)));
    EXPECT_STREQ(out, c.text);
  }
  // The XML declaration alone is 21 characters, so 20 bytes cannot hold the request and the call
  // fails instead of cutting it.
  EXPECT_EQ(zvp_auth_request_text(out, 20, "wardend"), -1);
}

TEST(ZvpXml, EscapesAttributeValues) {
  struct Case { const char* value; const char* escaped; };
  // Bytes from 0x80 up become decimal references to their own value, 0xe9 giving &#233;, so the
  // output stays ASCII. The apostrophe needs no escape because the values stand in double quotes.
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a&b", "a&amp;b"},
      {"<x>", "&lt;x&gt;"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"caf\xe9", "caf&#233;"},
      {"\x80\xff", "&#128;&#255;"},
      {"it's", "it's"},
      // A raw newline would end the frame; raw tabs reach the peer as blanks.
      {"a\tb\nc\rd", "a&#9;b&#10;c&#13;d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    char out[64];
    EXPECT_EQ(zvp_xml_escape(out, sizeof out, c.value), static_cast<long>(strlen(c.escaped)));
    EXPECT_STREQ(out, c.escaped);
  }
  // The room includes the closing NUL: "abc" needs 4 bytes, "&" grows to the five characters of
  // "&amp;" and needs 6, and "\xe9" grows to six and needs 7. Even the empty value needs one byte.
  struct Short { const char* value; size_t room; long result; };
  // Other control characters cannot be carried in XML at all: refused rather than sent.
  const Short shorts[] = {{"abc", 4, 3}, {"abc", 3, -1}, {"&", 5, -1}, {"&", 6, 5}, {"", 0, -1}, {"\xe9", 6, -1},
                          {"a\x01", 16, -1}, {"\x1b[0m", 16, -1}};
  for (const Short& c : shorts) {
    char out[16] = "unchanged";
    EXPECT_EQ(zvp_xml_escape(out, c.room, c.value), c.result);
    // A refusal must leave an empty string rather than a partly escaped one. With no room there is
    // no byte to hold the terminator, so that case checks the result alone.
    if (c.result < 0 && c.room > 0) {
      EXPECT_STREQ(out, "");
    }
  }
}

}  // namespace
