// The keyword tables of the zvp channel: element and attribute names of the envelope level, the
// keywords of the snmp element, its features and the notification names. The name tables are
// sorted by unsigned byte value, as the bisection of vos_parser_tag* needs (checked when the
// library is built); a name's code is its position and stays inside the programs.
//
// Elements, features and the snmp element's objects also have ids the compiler checks
// (ZVP_ELEMENT_snmp, ZVP_FEATURE_system, ZVP_OBJECT_cpu), made from the same lists as the
// names, so a switch over a received name cannot name one the table lacks. The objects are the
// list of zvp_objects.def; the snmp keyword table is made from it (get_ and set_ of each object),
// the features, the notification names and the structure words. Nothing here logs.
#pragma once

#include <cstdint>

#include "vos_parser.h"

// Every element either end acts on or passes over, in byte order.
#define ZVP_ELEMENTS(X) \
  X(auth) X(authsocket) X(clear) X(dota) X(msg) X(ping) X(position) X(prov) X(reset) X(rssi) X(sent) \
  X(smstrig) X(snmp) X(spectrum) X(stopreq) X(system) X(tx_msg_req) X(wait) X(wakeup) X(xmlerror) X(zvp)
// The features of the snmp element, in byte order.
#define ZVP_FEATURES(X) \
  X(command) X(configuration) X(filexchange) X(lanModules) X(notifications) X(spectrum) X(statistics) \
  X(system) X(update) X(version) X(wanModule)

#define ZVP_KEYWORD_ID(name) ZVP_ELEMENT_##name,
enum zvp_element : int32_t { ZVP_ELEMENTS(ZVP_KEYWORD_ID) ZVP_ELEMENT_END };
#undef ZVP_KEYWORD_ID
#define ZVP_KEYWORD_ID(name) ZVP_FEATURE_##name,
enum zvp_feature : int32_t { ZVP_FEATURES(ZVP_KEYWORD_ID) ZVP_FEATURE_END };
#undef ZVP_KEYWORD_ID

// Which of get_NAME and set_NAME the channel carries for an object.
enum zvp_form : int32_t {
  ZVP_GET = 1,
  ZVP_SET = 2,
  ZVP_GET_SET = ZVP_GET | ZVP_SET,
};

#define ZVP_VALUE(name, ...) ZVP_OBJECT_##name,
#define ZVP_ORDER(name, ...) ZVP_OBJECT_##name,
enum zvp_object : int32_t {
#include "zvp_objects.def"
  ZVP_OBJECT_END
};

constexpr uint32_t ZVP_ELEMENT_COUNT = ZVP_ELEMENT_END;
constexpr uint32_t ZVP_ATTRIBUTE_COUNT = 26;
constexpr uint32_t ZVP_KEYWORD_COUNT = 211;
constexpr uint32_t ZVP_FEATURE_COUNT = ZVP_FEATURE_END;
constexpr uint32_t ZVP_OBJECT_COUNT = ZVP_OBJECT_END;
// Notification numbers 0 ("unknown") to 25; a number is its position.
constexpr int ZVP_NOTIFICATION_COUNT = 26;
// The notifications 1 to 20 are snmp keywords too (wardend hands them back when the extension
// sends them); the extended ones and networkEvent are not.
constexpr int ZVP_NOTIFICATION_KEYWORDS_END = 21;

struct zvp_object_info {
  const char* name;     // without get_ or set_
  zvp_feature feature;
  zvp_form form;
};

extern const char app_itf_xml_elements[ZVP_ELEMENT_COUNT][VOS_TAG_WIDTH];
extern const char app_itf_xml_attributes[ZVP_ATTRIBUTE_COUNT][VOS_TAG_WIDTH];
// Made from the lists when the library is built.
extern const char (&app_snmp_xml_keywords)[ZVP_KEYWORD_COUNT][VOS_TAG_WIDTH_EXT];
extern const char zvp_feature_names[ZVP_FEATURE_COUNT][VOS_TAG_WIDTH_EX];
extern const char* const zvp_notification_names[ZVP_NOTIFICATION_COUNT];
extern const zvp_object_info zvp_objects[ZVP_OBJECT_COUNT];

// The code of name in its table, or -1 when the table does not hold it.
int32_t zvp_keywords_element(const char* name);
int32_t zvp_keywords_snmp(const char* name);
int32_t zvp_keywords_feature(const char* name);
// The number of a notification name, 1 to 25; -1 for any other name ("unknown" included).
int32_t zvp_keywords_notification(const char* name);
// The object an snmp keyword names, *set telling set_NAME from get_NAME; -1 for a keyword that
// names no object (a feature, a notification, a structure word) and for any other name.
int32_t zvp_keywords_object(const char* keyword, bool* set);
// The keyword of an object's get_ or set_ form, from the keyword table; null when the channel
// has no such form of it.
const char* zvp_keywords_object_name(zvp_object object, bool set);
