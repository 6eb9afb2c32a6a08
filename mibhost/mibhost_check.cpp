/*
 * Judges values that a manager wants to set and converts text between its raw and escaped form.
 * The character checks run through check_bytes, each with its own accept rule, and the two
 * ampersand functions share replace_all with the arguments swapped. The mibhost_check functions
 * test the ASN type before the size and answer with SNMP error codes.
 */
#include "mibhost_check.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool is_letter_or_digit(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// name and line come from the calling check, so the error line points to that check and not to
// this helper.
template <typename Accept>
int check_bytes(const char* name, int line, const char* text, int length, Accept accept) {
  if (text == nullptr || length < 1) return 0;
  for (int i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!accept(c)) {
      fprintf(stderr, "%s:%d Unsupported character %c !\n", name, line, c);
      return -1;
    }
  }
  return 0;
}

// Replaces every from by to in the terminated text, in place; refuses a result that does not fit.
int replace_all(char* text, size_t size, const char* from, const char* to) {
  if (text == nullptr || size == 0) return -1;
  size_t length = strnlen(text, size);
  if (length == size) return -1;  // not terminated inside its area
  std::string out;
  // from must not be empty: strstr would then match at p each time and the loop would not advance.
  size_t from_length = strlen(from);
  const char* p = text;
  while (const char* hit = strstr(p, from)) {
    out.append(p, hit);
    out.append(to);
    p = hit + from_length;
  }
  out.append(p);
  if (out.size() + 1 > size) return -1;
  memcpy(text, out.c_str(), out.size() + 1);
  return 0;
}

}  // namespace

extern "C" {

int are_url_characters_valid(const char* text, int length) {
  // strchr also finds the terminating zero of its list, so a zero byte has to be ruled out first.
  return check_bytes(__func__, __LINE__, text, length,
                     [](unsigned char c) { return is_letter_or_digit(c) || (c != 0 && strchr("&:/?=_-.", c) != nullptr); });
}

int are_printable_characters(const char* text, int length) {
  return check_bytes(__func__, __LINE__, text, length, [](unsigned char c) { return c >= ' ' && c <= '~'; });
}

int is_datetime_string_valid(const char* text, int length) {
  return check_bytes(__func__, __LINE__, text, length,
                     [](unsigned char c) { return is_letter_or_digit(c) || c == ':' || c == '-'; });
}

int is_alphanum_string_valid(const char* text, int length) {
  return check_bytes(__func__, __LINE__, text, length, [](unsigned char c) { return is_letter_or_digit(c); });
}

int is_alphanum_extra_string_valid(const char* text, int length) {
  return check_bytes(__func__, __LINE__, text, length,
                     [](unsigned char c) { return is_letter_or_digit(c) || c == '.'; });
}

int snmp_url_ampersand_encode(char* text, size_t size) { return replace_all(text, size, "&", "Jg=="); }

// Each replacement shortens the text by 3 bytes, so lack of room cannot make this fail; a null,
// zero-size or unterminated text still does.
int snmp_url_ampersand_decode(char* text, size_t size) { return replace_all(text, size, "Jg==", "&"); }

}  // extern "C"

size_t mibhost_escaped_length(const char* text, size_t length) {
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) n += text[i] == '&' ? 4 : 1;
  return n;
}

int mibhost_check_escaped_text(int asn_type, const char* text, size_t length, size_t limit) {
  if (asn_type != ASN_OCTET_STR) return SNMP_ERR_WRONGTYPE;
  // One more byte for the terminator: a&b counts 1 + 4 + 1 = 6 and needs a limit of at least 7.
  if (mibhost_escaped_length(text, length) + 1 > limit) return SNMP_ERR_WRONGLENGTH;
  return SNMP_ERR_NOERROR;
}

int mibhost_check_base64_input(int asn_type, size_t length, size_t limit) {
  if (asn_type != ASN_OCTET_STR) return SNMP_ERR_WRONGTYPE;
  // Rounds up to whole groups of 3 bytes, each 4 characters with padding: 4 bytes give 6 / 3 * 4 =
  // 8.
  if ((length + 2) / 3 * 4 > limit) return SNMP_ERR_WRONGLENGTH;
  return SNMP_ERR_NOERROR;
}

int mibhost_check_ipaddress(int asn_type, size_t length) {
  if (asn_type != ASN_IPADDRESS) return SNMP_ERR_WRONGTYPE;
  if (length != 4) return SNMP_ERR_WRONGLENGTH;
  return SNMP_ERR_NOERROR;
}

int mibhost_check_blob(int asn_type, size_t length, size_t limit) {
  if (asn_type != ASN_OCTET_STR && asn_type != ASN_OPAQUE) return SNMP_ERR_WRONGTYPE;
  if (length > limit) return SNMP_ERR_WRONGLENGTH;
  return SNMP_ERR_NOERROR;
}

int strToMibAlarmState(const char* text) {
  long value = strtol(text ? text : "", nullptr, 10);
  if (value == 0) return 2;
  // strtol saturates on overflow, and the clamp keeps a wide long from being cut to an unrelated
  // int: 4294967297 gives INT_MAX, not 1.
  return static_cast<int>(std::max<long>(INT_MIN, std::min<long>(INT_MAX, value)));
}
