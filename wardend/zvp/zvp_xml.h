// Attributes of zvp messages: looked up in the reader's list, and values written into them. Texts of the channel are ISO-8859-1, so a
// byte of 0x80 or more is its own code point; it is written as a character reference so that a
// reader created for another encoding still reads the same value.
#pragma once

#include <cstddef>
#include <string>

// Writes value into out (room bytes, NUL-terminated) with & < > " and bytes of 0x80 or more
// replaced by references. The length written, or -1 when it does not fit (out then holds "").
long zvp_xml_escape(char* out, size_t room, const char* value);

// The value of attribute name in attributes (name/value pairs ending in null, as the XML reader
// gives them), or null when it is absent.
const char* zvp_xml_attribute(const char** attributes, const char* name);

// A copy of a message text for the log: the value of every attribute whose name contains
// "Password", and of the handshake's "passwd", is replaced by ZVP_XML_SECRET_MASK (to its closing
// quote, or to the end of a cut text).
constexpr const char* ZVP_XML_SECRET_MASK = "********";
std::string zvp_xml_masked(const char* text);
