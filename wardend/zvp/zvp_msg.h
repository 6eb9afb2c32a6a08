// Texts of the messages wardend sends on the zvp channel: the envelope around a payload and the
// snmp answers inside it. Every value placed in an attribute is escaped, so a stored value
// holding a quote or a markup character cannot change the document the extension reads.
// Results: the text length, or -1 when the text would not fit out (room bytes) or a frame; a
// message is refused whole rather than sent cut.
#pragma once

#include <cstddef>

// payload is markup already built with the functions below; file null for none; nomode omits
// the mode text (some notifications).
long zvp_msg_envelope(char* out, size_t room, const char* payload, const char* file, int nomode);
// "<snmp feature=\"F\" EXTRA NAME=\"VALUE\"/>"; extra is empty or "id=\"%d\" " (built by the caller
// from numbers only).
long zvp_msg_get_answer(char* out, size_t room, const char* feature, const char* extra,
                        const char* attribute, const char* value);
// The extra text of a table row: "id=\"%d\" ".
long zvp_msg_row_extra(char* out, size_t room, int row);
