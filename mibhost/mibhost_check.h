// Character checks of the texts a manager writes, and the "&" <-> "Jg==" escaping of the texts
// that travel inside XML attribute values of the zvp channel.
// Pure functions: any thread may call them.
#pragma once
#include <cstddef>

extern "C" {

// Each check returns 0 when every one of the first length bytes is accepted, -1 at the first
// byte that is not (after one line on the standard error stream). A null text or a length below
// 1 is valid.
int are_url_characters_valid(const char* text, int length);       // letters digits & : / ? = _ - .
int are_printable_characters(const char* text, int length);       // space to tilde
int is_datetime_string_valid(const char* text, int length);       // letters digits : -
int is_alphanum_string_valid(const char* text, int length);       // letters digits
int is_alphanum_extra_string_valid(const char* text, int length); // letters digits .

// In place, on a terminated text in an area of size bytes. Both return 0, or -1 and leave the
// text untouched when the result would not fit the area with its terminator: a value is never
// cut, since a cut value would reach wardend as a different, valid-looking one. The text itself
// is never printed: the community travels through here.
int snmp_url_ampersand_encode(char* text, size_t size);
int snmp_url_ampersand_decode(char* text, size_t size);
}

// wardend's alarm value as the MIB's alarm state: the decimal value of text (leading blanks and a
// sign accepted, read up to the first non-digit); 0, and so a text without digits, is 2 (alarm
// off); any other value is returned as it is (1 alarm on).
int strToMibAlarmState(const char* text);

// Length of the escaped form of the first length bytes of text (each "&" counts 4).
size_t mibhost_escaped_length(const char* text, size_t length);

// SET checks of the first phase; each returns an SNMP error status (SNMP_ERR_NOERROR when the
// value may go on).
// A text that is kept escaped in a slot of limit bytes (terminator included).
int mibhost_check_escaped_text(int asn_type, const char* text, size_t length, size_t limit);
// A command input that travels as Base64 of at most limit characters.
int mibhost_check_base64_input(int asn_type, size_t length, size_t limit);
// An IpAddress object: exactly 4 bytes.
int mibhost_check_ipaddress(int asn_type, size_t length);
// A blob object (file content, configuration document): OCTET STRING or Opaque, at most limit.
int mibhost_check_blob(int asn_type, size_t length, size_t limit);
