// Base64 with the standard alphabet of RFC 4648 and "=" padding.
#pragma once

#include <cstdint>

// 0 with the decoded length stored in *capacity; 1 on a character outside the alphabet
// (LF is skipped, "=" ends the text) or when the output would not fit. Not terminated.
int base64decode(const char* text, uint32_t length, uint8_t* out, uint32_t* capacity);
// 0 with the text and a NUL in out; 1 when they do not fit in capacity bytes.
int base64encode(const uint8_t* bytes, uint32_t count, char* out, uint32_t capacity);
