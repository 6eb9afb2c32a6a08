// The keyword tables of the zvp channel: element and attribute names of the envelope level and
// the keywords of the snmp element. Each table is sorted by unsigned byte value, as the
// bisection of vos_parser_tag* needs; a name's code is its position and stays inside wardend.
#pragma once

#include <cstdint>

#include "vos_parser.h"

constexpr uint32_t ZVP_ELEMENT_COUNT = 12;
constexpr uint32_t ZVP_ATTRIBUTE_COUNT = 26;
constexpr uint32_t ZVP_KEYWORD_COUNT = 211;

extern const char app_itf_xml_elements[ZVP_ELEMENT_COUNT][VOS_TAG_WIDTH];
extern const char app_itf_xml_attributes[ZVP_ATTRIBUTE_COUNT][VOS_TAG_WIDTH];
extern const char app_snmp_xml_keywords[ZVP_KEYWORD_COUNT][VOS_TAG_WIDTH_EXT];

// The code of name in its table, or -1 when the table does not hold it.
int32_t zvp_keywords_element(const char* name);
int32_t zvp_keywords_attribute(const char* name);
int32_t zvp_keywords_snmp(const char* name);
