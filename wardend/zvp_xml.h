// Values written into XML attributes of zvp messages. Texts of the channel are ISO-8859-1, so a
// byte of 0x80 or more is its own code point; it is written as a character reference so that a
// reader created for another encoding still reads the same value.
#pragma once

#include <cstddef>

// Writes value into out (room bytes, NUL-terminated) with & < > " and bytes of 0x80 or more
// replaced by references. The length written, or -1 when it does not fit (out then holds "").
long zvp_xml_escape(char* out, size_t room, const char* value);
