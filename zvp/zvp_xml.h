// Attributes of zvp messages: looked up in the reader's list, and values written into them. Texts
// of the channel are ISO-8859-1, so a byte of 0x80 or more is its own code point; it is written as
// a character reference so that a reader created for another encoding still reads the same value.
// Nothing here logs; the caller logs at the failure.
#pragma once

#include <cstddef>
#include <string>

// Writes value into out (room bytes, NUL-terminated) with & < > ", tab, newline, carriage return
// and bytes of 0x80 or more replaced by references: a raw newline would end the frame, and a
// reader turns raw tabs into blanks. The length written, or -1 (out then holds "") when it does
// not fit or value holds another control character, which XML cannot carry at all: the peer's
// reader would refuse the whole message and end the link.
long zvp_xml_escape(char* out, size_t room, const char* value);

// The value of attribute name in attributes (name/value pairs ending in null, as the XML reader
// gives them), or null when it is absent.
const char* zvp_xml_attribute(const char** attributes, const char* name);

// A copy of a message text for the log: the value of every attribute whose name contains
// "Password", and of the handshake's "passwd", is replaced by mask (to its closing quote, or to
// the end of a cut text).
constexpr const char* ZVP_XML_SECRET_MASK = "********";
std::string zvp_xml_masked(const char* text, const char* mask = ZVP_XML_SECRET_MASK);
