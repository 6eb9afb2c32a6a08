// The keyword tables of the zvp channel: element and attribute names of the envelope level, the
// keywords of the snmp element, its features and the notification names. The name tables are
// sorted by unsigned byte value, as the bisection of vos_parser_tag* needs (checked when the
// library is built); a name's code is its position and stays inside the programs.
//
// Elements and features also have ids the compiler checks (ZVP_ELEMENT_snmp, ZVP_FEATURE_system),
// made from the same list as the names, so a switch over a received name cannot name one the
// table lacks. Nothing here logs.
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

constexpr uint32_t ZVP_ELEMENT_COUNT = ZVP_ELEMENT_END;
constexpr uint32_t ZVP_ATTRIBUTE_COUNT = 26;
constexpr uint32_t ZVP_KEYWORD_COUNT = 211;
constexpr uint32_t ZVP_FEATURE_COUNT = ZVP_FEATURE_END;
// Notification numbers 0 ("unknown") to 25; a number is its position.
constexpr int ZVP_NOTIFICATION_COUNT = 26;

extern const char app_itf_xml_elements[ZVP_ELEMENT_COUNT][VOS_TAG_WIDTH];
extern const char app_itf_xml_attributes[ZVP_ATTRIBUTE_COUNT][VOS_TAG_WIDTH];
extern const char app_snmp_xml_keywords[ZVP_KEYWORD_COUNT][VOS_TAG_WIDTH_EXT];
extern const char zvp_feature_names[ZVP_FEATURE_COUNT][VOS_TAG_WIDTH_EX];
extern const char* const zvp_notification_names[ZVP_NOTIFICATION_COUNT];

// The code of name in its table, or -1 when the table does not hold it.
int32_t zvp_keywords_element(const char* name);
int32_t zvp_keywords_attribute(const char* name);
int32_t zvp_keywords_snmp(const char* name);
int32_t zvp_keywords_feature(const char* name);
// The number of a notification name, 1 to 25; -1 for any other name ("unknown" included).
int32_t zvp_keywords_notification(const char* name);
