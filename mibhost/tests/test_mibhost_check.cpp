// Character checks, "&" <-> "Jg==" escaping and the first-phase SET checks.
#include "mibhost_check.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

using check_fn = int (*)(const char*, int);

// expected is 0 when the text is accepted and -1 when it is refused.
struct check_case {
  const char* name;
  check_fn check;
  const char* text;
  int expected;
};

// The printable rows sit on the edges of the range: space (0x20) and tilde (0x7E) are its ends and
// pass, while tab (0x09), DEL (0x7F) and the bytes of a UTF-8 letter lie outside it.
const check_case CHECKS[] = {
    {"url accepts its set", are_url_characters_valid, "http://a.b-c/d_e?x=1&y=2", 0},
    {"url refuses a blank", are_url_characters_valid, "http://a b", -1},
    {"url refuses a percent", are_url_characters_valid, "a%20", -1},
    {"printable accepts space and tilde", are_printable_characters, " !~Az09", 0},
    {"printable refuses a tab", are_printable_characters, "a\tb", -1},
    {"printable refuses DEL", are_printable_characters, "a\x7f", -1},
    {"printable refuses a high byte", are_printable_characters, "caf\xc3\xa9", -1},
    {"datetime accepts", are_printable_characters, "2026-12-17T11:22:00", 0},
    {"datetime accepts its set", is_datetime_string_valid, "2026-12-17T11:22:00", 0},
    {"datetime refuses a dot", is_datetime_string_valid, "11:22:00.5", -1},
    {"alphanum accepts", is_alphanum_string_valid, "AbC123", 0},
    {"alphanum refuses an underscore", is_alphanum_string_valid, "a_b", -1},
    {"alphanum extra accepts dotted digits", is_alphanum_extra_string_valid, "192.168.1.20", 0},
    {"alphanum extra refuses a hyphen", is_alphanum_extra_string_valid, "1-2", -1},
};

TEST(MibhostCheck, CharacterTables) {
  for (const check_case& c : CHECKS) {
    EXPECT_EQ(c.expected, c.check(c.text, static_cast<int>(strlen(c.text)))) << c.name;
  }
}

// Nothing to look at counts as valid: an empty text, a null pointer even with a length of 5, and a
// negative length all give 0. A caller that must refuse these has to test for them itself.
TEST(MibhostCheck, EmptyNullAndEmbeddedNul) {
  for (check_fn f : {are_url_characters_valid, are_printable_characters, is_datetime_string_valid,
                     is_alphanum_string_valid, is_alphanum_extra_string_valid}) {
    EXPECT_EQ(0, f("", 0));
    EXPECT_EQ(0, f(nullptr, 5));
    EXPECT_EQ(0, f("bad space", -1));
    EXPECT_EQ(-1, f("ab\0cd", 5));  // a NUL inside a value is a byte like any other
  }
  // Only the first length bytes count.
  EXPECT_EQ(0, is_alphanum_string_valid("abc def", 3));
}

struct escape_case {
  const char* raw;
  const char* escaped;
};

const escape_case ESCAPES[] = {
    {"a&b", "aJg==b"},
    {"a&&b", "aJg==Jg==b"},
    {"&start", "Jg==start"},
    {"end&", "endJg=="},
    {"&", "Jg=="},
    {"none", "none"},
    {"", ""},
};

// Both directions work in place in the same area, and decoding runs on what encoding left there,
// so the order of the steps matters. Each "&" adds three characters: "a&&b" grows from 4 to 10.
TEST(MibhostEscape, EncodeAndDecodeAreInverse) {
  for (const escape_case& c : ESCAPES) {
    char area[64];
    snprintf(area, sizeof area, "%s", c.raw);
    EXPECT_EQ(0, snmp_url_ampersand_encode(area, sizeof area)) << c.raw;
    EXPECT_STREQ(c.escaped, area);
    EXPECT_EQ(0, snmp_url_ampersand_decode(area, sizeof area)) << c.escaped;
    EXPECT_STREQ(c.raw, area);
    // The length is worked out from the raw text without writing it and leaves out the terminator:
    // 6 for "a&b".
    EXPECT_EQ(strlen(c.escaped), mibhost_escaped_length(c.raw, strlen(c.raw)));
  }
}

TEST(MibhostEscape, ResultThatDoesNotFitIsRefusedUntouched) {
  // 253 characters with one "&" would grow to 256: the text stays as it was.
  char area[255];
  std::string text(252, 'x');
  text.insert(100, "&");
  snprintf(area, sizeof area, "%s", text.c_str());
  EXPECT_EQ(-1, snmp_url_ampersand_encode(area, sizeof area));
  // Comparing the whole text shows that the refusal came before anything was moved; a half-done
  // escape would differ.
  EXPECT_EQ(text, area);
  // Exactly fitting: 251 + 4 - 1 = 254 characters and the terminator.
  std::string fits(250, 'y');
  fits.insert(0, "&");
  snprintf(area, sizeof area, "%s", fits.c_str());
  EXPECT_EQ(0, snmp_url_ampersand_encode(area, sizeof area));
  EXPECT_EQ(254u, strlen(area));
  // An area without a terminator is not touched.
  char unterminated[4] = {'a', '&', 'b', 'c'};
  // The search for the terminator has to stop at the area's size, since these four bytes hold
  // none.
  EXPECT_EQ(-1, snmp_url_ampersand_encode(unterminated, sizeof unterminated));
  // Compared by length, because a string comparison would read past the array.
  EXPECT_EQ(0, memcmp(unterminated, "a&bc", 4));
}

// status already holds the check's answer: the calls run while the array is built, before the
// first comparison.
struct set_case {
  const char* name;
  int status;
  int expected;
};

TEST(MibhostSetCheck, FirstPhaseAnswers) {
  // The limits count differently. For escaped text the last argument includes the terminator:
  // "ab&c" becomes 7 characters and fits in 8, "abc&d" becomes 8 and does not. For base64 it is
  // the number of encoded characters, so 189 bytes give exactly 252 and pass, while 190 give 256.
  // A blob may be as long as its limit.
  const set_case cases[] = {
      {"text fits", mibhost_check_escaped_text(ASN_OCTET_STR, "ab&c", 4, 8), SNMP_ERR_NOERROR},
      {"escaped text one over", mibhost_check_escaped_text(ASN_OCTET_STR, "abc&d", 5, 8), SNMP_ERR_WRONGLENGTH},
      {"text as integer", mibhost_check_escaped_text(ASN_INTEGER, "1", 1, 8), SNMP_ERR_WRONGTYPE},
      {"base64 252 fits", mibhost_check_base64_input(ASN_OCTET_STR, 189, 252), SNMP_ERR_NOERROR},
      {"base64 256 refused", mibhost_check_base64_input(ASN_OCTET_STR, 190, 252), SNMP_ERR_WRONGLENGTH},
      {"base64 input as integer", mibhost_check_base64_input(ASN_INTEGER, 4, 252), SNMP_ERR_WRONGTYPE},
      {"ip 4 bytes", mibhost_check_ipaddress(ASN_IPADDRESS, 4), SNMP_ERR_NOERROR},
      {"ip 3 bytes", mibhost_check_ipaddress(ASN_IPADDRESS, 3), SNMP_ERR_WRONGLENGTH},
      {"ip 5 bytes", mibhost_check_ipaddress(ASN_IPADDRESS, 5), SNMP_ERR_WRONGLENGTH},
      {"ip as text", mibhost_check_ipaddress(ASN_OCTET_STR, 4), SNMP_ERR_WRONGTYPE},
      {"blob octets", mibhost_check_blob(ASN_OCTET_STR, 100, 100), SNMP_ERR_NOERROR},
      {"blob opaque", mibhost_check_blob(ASN_OPAQUE, 1, 100), SNMP_ERR_NOERROR},
      {"blob too long", mibhost_check_blob(ASN_OPAQUE, 101, 100), SNMP_ERR_WRONGLENGTH},
      {"blob as integer", mibhost_check_blob(ASN_INTEGER, 4, 100), SNMP_ERR_WRONGTYPE},
  };
  for (const set_case& c : cases) EXPECT_EQ(c.expected, c.status) << c.name;
}

// A leading decimal number is taken as the state, except that 0 becomes 2. Text without a number,
// an empty text and null give 2 as well. Blanks and a sign in front are accepted and what follows
// the digits is ignored, so "1x" is 1, while "0x1" reads as 0 and gives 2. A number too large for
// an int ends at INT_MAX.
TEST(MibhostAlarmState, FromWardendValues) {
  const struct {
    const char* text;
    int state;
  } cases[] = {{"1", 1}, {"0", 2}, {"3", 3}, {"", 2}, {"on", 2}, {" 1", 1}, {"+1", 1}, {"-1", -1},
               {"1x", 1}, {"0x1", 2}, {nullptr, 2}, {"99999999999999999999", INT_MAX}};
  for (const auto& c : cases) EXPECT_EQ(c.state, strToMibAlarmState(c.text)) << (c.text ? c.text : "(null)");
}

}  // namespace
