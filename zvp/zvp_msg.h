// Texts of the messages on the zvp channel, both ways, as each end writes them: the handshake, the
// envelope around a payload, and the snmp elements inside it. The two ends write slightly
// different forms (attribute order, the blank before "/>"); both are kept as they are on the wire,
// since each peer has always read the other's.
//
// Every value placed in an attribute is escaped (zvp_xml_escape), so a value holding a quote or a
// markup character cannot change the document the peer reads. Results: the text length, or -1
// when the text would not fit out (room bytes) or a frame, or a value cannot be carried; a message
// is refused whole rather than sent cut. Nothing here logs; the caller logs at the failure.
#pragma once

#include <cstddef>

// Application numbers: who a message is addressed to, and who asks in a handshake.
constexpr int ZVP_APP_WARDEND = 230;
constexpr int ZVP_APP_MIBHOST = 161;

// ---- handshake (no envelope) ----
// The answer that accepts the peer's request: "<?xml version=\"1.0\"?><authsocket res=\"ok\" />".
extern const char ZVP_AUTHSOCKET_ANSWER[];
// A login request: "<?xml version=\"1.0\"?><authsocket app=\"APP\" login=\"LOGIN\" />", with
// passwd="PASSWORD" after the login when password is not null (the extension's request).
long zvp_msg_authsocket_request(char* out, size_t room, int app, const char* login, const char* password);

// ---- wardend to the extension ----
// The envelope: "<?xml version=\"1.0\"?><zvp to=\"161\" [file=\"FILE\" ]MODE>PAYLOAD</zvp>".
// payload is markup already built with the functions below; file null for none; nomode omits
// the mode text mode="connected" (some notifications).
long zvp_msg_envelope(char* out, size_t room, const char* payload, const char* file, int nomode);
// An answer, an echo or a notification: "<snmp feature=\"F\" EXTRANAME=\"VALUE\"/>"; extra is
// empty, a row (zvp_msg_row_extra) or attributes (zvp_msg_attributes) ending in a blank.
long zvp_msg_get_answer(char* out, size_t room, const char* feature, const char* extra,
                        const char* attribute, const char* value);
// The extended notification form, whose details come before its empty value:
// "<snmp feature=\"notifications\" FIRST SECOND NAME=\"\"/>".
long zvp_msg_notification_ext(char* out, size_t room, const char* first, const char* second, const char* name);
// The extra text of a table row: "id=\"%d\" ".
long zvp_msg_row_extra(char* out, size_t room, int row);
// Attributes from name/value pairs (ending in null): "N1=\"V1\" N2=\"V2\"", without a blank at
// the end.
long zvp_msg_attributes(char* out, size_t room, const char* const* pairs);

// ---- the extension to wardend ----
// The envelope: "<?xml version=\"1.0\"?><zvp to=\"230\" mode=\"connected\"[ file=\"FILE\"]>PAYLOAD</zvp>".
long zvp_msg_envelope_to_wardend(char* out, size_t room, const char* payload, const char* file);
// A get_ request (empty value) or a set_ request: "<snmp feature=\"F\"[ id=\"ROW\"] NAME=\"VALUE\" />",
// the row only when it is above 0.
long zvp_msg_request(char* out, size_t room, const char* feature, int row, const char* attribute,
                     const char* value);
