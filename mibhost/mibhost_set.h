// The SETs of the MIB sent to wardend: one set_ attribute per value, in its feature and row, the
// value in the form wardend reads (decimal, escaped text, base64, dotted address, or a file named
// in the envelope). The cache changes only when wardend echoes what it stored.
//
// Agent's thread only: the text setters share one send area. Results are what the send returned
// (below 1: not sent, logged).
#pragma once

#include "mibhost_value.h"

#include <cstddef>
#include <cstdint>

constexpr size_t MIBHOST_SEND_TEXT_MAX = 255;    // the send area of text setters, terminator apart

// row: 1-based, 0 for a scalar.
int mibhost_set_number(mibhost_value_id id, int row, int32_t value, bool is_unsigned);
// Whole or not at all; escape: "&" travels as "Jg==".
int mibhost_set_text(mibhost_value_id id, int row, const char* text, size_t length, bool escape);
int mibhost_set_base64(mibhost_value_id id, const uint8_t* bytes, size_t length);
// Exactly MIBHOST_ADDR_LEN bytes.
int mibhost_set_address(mibhost_value_id id, const uint8_t* bytes, size_t length);
// The content goes in a new file in MIBHOST_EXCHANGE_DIR, kept as the value's blob too.
int mibhost_set_file(mibhost_value_id id, const uint8_t* bytes, size_t length);
