// A pull reader that walks a small XML text item by item against built-in element and
// attribute tables. The items point into the input text; nothing is copied or allocated.
#pragma once

#include <cstdint>

enum : int32_t {
  VOS_XML_START_STATEMENT = 1,
  VOS_XML_END_STATEMENT = 2,
  VOS_XML_ELEMENT = 3,
  VOS_XML_ATTRIBUTE = 4,
  VOS_XML_VALUE = 5,
  VOS_XML_CHARACTERS = 6,
};

struct vos_parser_bxml_item_t {
  int32_t kind;       // 0 before the first item
  int32_t code;       // index in the element or attribute table, -1 when none
  const char* text;   // into the input
  uint32_t length;
};

constexpr uint32_t VOS_BXML_ELEMENTS = 53;
constexpr uint32_t VOS_BXML_ATTRIBUTES = 110;
constexpr uint32_t VOS_BXML_NAME_MAX = 63;

int32_t vos_parser_bxml_init(vos_parser_bxml_item_t* item);
// Reads the item after the one in *item, advancing *cursor and reducing *length:
// 1 with the new item; 0 at the end of the text (nothing read); -1 after
// "Unexpected character".
int32_t vos_parser_bxml_parse(const char** cursor, uint32_t* length, vos_parser_bxml_item_t* item);
// The same for a text without a leading declaration.
int32_t vos_parser_bxml_parse_no_header(const char** cursor, uint32_t* length,
                                        vos_parser_bxml_item_t* item);
int32_t vos_parser_element(const char* name);
int32_t vos_parser_attribute(const char* name);
int32_t vos_parser_element_with_len(const char* text, uint32_t length);
int32_t vos_parser_attribute_with_len(const char* text, uint32_t length);
void vos_parser_print_item(const vos_parser_bxml_item_t* item);
