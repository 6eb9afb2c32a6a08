/*
 * Converts between bytes and base64 text by packing up to three bytes into 24 bits, seen as four
 * 6-bit values. Decoding gathers values in groups of four and writes a shorter last group too, so
 * padding may be absent. Both directions write straight into the caller's buffer, so a failed call
 * can leave partial output there.
 */
#include "vos_base64.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

int base64decode(const char* text, uint32_t length, uint8_t* out, uint32_t* capacity) {
  if (!capacity || (!text && length) || (!out && *capacity)) return 1;
  // Working on a copy leaves *capacity unchanged when decoding fails.
  uint32_t cap = *capacity, used = 0;
  uint32_t group[4];
  int n = 0;
  // A group is written whole or not at all. For "TQ==" the values 19 and 16 give v = 0x4D0000, so
  // the single byte is 0x4D.
  auto flush = [&](int chars) {
    int bytes = chars - 1;   // 4 chars: 3 bytes, 3: 2, 2: 1, 1: none
    if (bytes <= 0) return true;
    if (used + static_cast<uint32_t>(bytes) > cap) return false;
    uint32_t v = group[0] << 18 | group[1] << 12 | (chars > 2 ? group[2] << 6 : 0) |
                 (chars > 3 ? group[3] : 0);
    out[used++] = static_cast<uint8_t>(v >> 16);
    if (bytes > 1) out[used++] = static_cast<uint8_t>(v >> 8);
    if (bytes > 2) out[used++] = static_cast<uint8_t>(v);
    return true;
  };
  for (uint32_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '\n') continue;
    if (c == '=') break;
    int v = value_of(c);
    if (v < 0) return 1;
    group[n++] = static_cast<uint32_t>(v);
    if (n == 4) {
      if (!flush(4)) return 1;
      n = 0;
    }
  }
  if (n > 0 && !flush(n)) return 1;
  *capacity = used;
  return 0;
}

int base64encode(const uint8_t* bytes, uint32_t count, char* out, uint32_t capacity) {
  if ((!bytes && count) || !out) return 1;
  uint32_t used = 0;
  auto put = [&](char c) {
    if (used >= capacity) return false;
    out[used++] = c;
    return true;
  };
  for (uint32_t i = 0; i < count; i += 3) {
    uint32_t left = count - i;
    uint32_t v = uint32_t{bytes[i]} << 16 | (left > 1 ? uint32_t{bytes[i + 1]} << 8 : 0) |
                 (left > 2 ? bytes[i + 2] : 0);
    if (!put(kAlphabet[v >> 18 & 63]) || !put(kAlphabet[v >> 12 & 63]) ||
        !put(left > 1 ? kAlphabet[v >> 6 & 63] : '=') || !put(left > 2 ? kAlphabet[v & 63] : '='))
      return 1;
  }
  // The terminator needs room too: three bytes encode to four characters and need a capacity of 5.
  return put('\0') ? 0 : 1;
}
