/*
 * Converts, classifies, compares and copies text without keeping any state between calls.
 * Conversions write into buffers whose size the caller guarantees, while the copy and
 * concatenation functions cut to a given size or allocate. The bounded functions measure their
 * input through vos_str_len, which treats a null text as empty. Case folding and character classes
 * cover ASCII only, whatever the locale.
 */
#include "vos_str.h"

#include "vos_mem.h"
#include "vos_trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#define VOS_TRACE_MODULE "src/vos_util"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Stops at the first non-digit: "12ab" gives 12, and null or empty text gives 0. Larger values
// wrap modulo 2^32, so "4294967297" gives 1.
uint32_t vos_util_atou32(const char* text) {
  uint32_t v = 0;
  for (; text && is_digit(*text); ++text) v = v * 10 + static_cast<uint32_t>(*text - '0');
  return v;
}

int vos_util_u32toa(uint32_t value, char* out) {
  char rev[12];
  int n = 0;
  // Digits come out lowest first and are reversed below; the do loop makes 0 produce "0".
  do {
    rev[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  for (int i = 0; i < n; ++i) out[i] = rev[n - 1 - i];
  out[n] = 0;
  return n;
}

char* vos_itoa(int32_t value, char* out) {
  // Widened to 64 bits because -2147483648 has no positive counterpart in 32 bits.
  int64_t v = value;
  char* p = out;
  if (v < 0) {
    *p++ = '-';
    v = -v;
  }
  vos_util_u32toa(static_cast<uint32_t>(v), p);
  return out;
}

// Reads exactly n characters after an optional 0x prefix: "0x1F" with n = 4 gives 31. A character
// that is not a hex digit, a NUL included, makes the result 0, which looks the same as a real
// zero.
uint32_t vos_hexa_to_i(const char* text, uint32_t n) {
  if (!text) return 0;
  uint32_t start = (n >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 2 : 0;
  if (n <= start) return 0;
  uint32_t v = 0;
  for (uint32_t i = start; i < n; ++i) {
    int d = hex_value(text[i]);
    if (d < 0) return 0;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return v;
}

// Writes half as many bytes as there are digits. An odd last digit is ignored and an invalid one
// counts as 0, so "1G" gives 0x10.
uint8_t* vos_hexa_to_ibuf(uint8_t* out, const char* hex) {
  if (!hex || !out) return nullptr;
  size_t pairs = strlen(hex) / 2;
  for (size_t i = 0; i < pairs; ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    out[i] = static_cast<uint8_t>(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo));
  }
  return out;
}

char* vos_i_to_hexa(char* out, uint32_t value, uint32_t min_digits) {
  if (min_digits < 1) min_digits = 1;
  if (min_digits > 8) min_digits = 8;
  // Stopping at 8 digits also avoids a shift by 32, which is undefined for a 32-bit value. For
  // 0x1A with min_digits 4, two digits are needed and four are written: "001A".
  uint32_t digits = 1;
  while (digits < 8 && (value >> (4 * digits)) != 0) ++digits;
  if (digits < min_digits) digits = min_digits;
  static const char kHex[] = "0123456789ABCDEF";
  for (uint32_t i = 0; i < digits; ++i) out[i] = kHex[(value >> (4 * (digits - 1 - i))) & 0xF];
  out[digits] = 0;
  return out;
}

// out needs 2 * count + 1 bytes.
char* vos_ibuf_to_hexa(char* out, const uint8_t* bytes, uint32_t count) {
  static const char kHex[] = "0123456789ABCDEF";
  for (uint32_t i = 0; i < count; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  out[2 * count] = 0;
  return out;
}

// Returns the character itself, so '0' also tests as true.
char vos_is_hexa(char c) { return hex_value(c) >= 0 ? c : 0; }

// An empty text passes, here and in the hexadecimal test.
int vos_is_num_str(const char* text) {
  if (!text) return 0;
  for (; *text; ++text)
    if (!is_digit(*text)) return 0;
  return 1;
}

int vos_is_hexa_str(const char* text) {
  if (!text) return 0;
  for (; *text; ++text)
    if (hex_value(*text) < 0) return 0;
  return 1;
}

int vos_is_phone_str(const char* text) {
  if (!text) return 0;
  if (*text == '+') ++text;
  return vos_is_num_str(text);
}

// Accepts the printable ASCII characters 0x20 to 0x7E, punctuation included. Bytes above 0x7F fail
// whether char is signed or not.
int vos_is_alphanum(const char* text, uint32_t n) {
  if (!text) return 0;
  for (uint32_t i = 0; i < n && text[i]; ++i)
    if (text[i] < 0x20 || text[i] > 0x7E) return 0;
  return 1;
}

// A null text never compares equal, not even to another null. With n = 0 two non-null texts are
// equal.
int vos_str_num_cmp(const char* a, const char* b, uint32_t n) {
  if (!a || !b) return -1;
  for (uint32_t i = 0; i < n; ++i) {
    char ca = lower(a[i]), cb = lower(b[i]);
    if (ca != cb) return static_cast<unsigned char>(ca) - static_cast<unsigned char>(cb);
    if (ca == 0) return 0;
  }
  return 0;
}

int vos_str_cmp(const char* a, const char* b) { return vos_str_num_cmp(a, b, VOS_STR_ALL); }

int vos_str_switch(const char* text, ...) {
  va_list ap;
  va_start(ap, text);
  int number = 0, found = 0;
  while (const char* kw = va_arg(ap, const char*)) {
    ++number;
    // Comparing over the keyword's length makes it a prefix test. The first match wins, so with
    // "AT" listed before "ATD" the text "ATD5" gives 1; longer keywords must come first.
    if (!found && text && vos_str_num_cmp(text, kw, static_cast<uint32_t>(strlen(kw))) == 0)
      found = number;
  }
  va_end(ap);
  return found;
}

// The write position never passes the read position, so out may be text itself.
char* vos_str_rem_crlf(char* out, const char* text, uint32_t n) {
  if (!text || !out) return nullptr;
  char* o = out;
  for (uint32_t i = 0; i < n && text[i]; ++i)
    if (text[i] != '\r' && text[i] != '\n') *o++ = text[i];
  *o = 0;
  return out;
}

void vos_util_upcase(char* text) {
  for (; text && *text; ++text)
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

void vos_util_lowcase(char* text) {
  for (; text && *text; ++text) *text = lower(*text);
}

// Tries bits from the highest down and keeps those whose square still fits: for 10, bits 8 and 4
// fail, 2 and 1 stay, giving 3.
uint32_t vos_util_sqrt(uint32_t x) {
  uint32_t r = 0;
  for (int bit = 15; bit >= 0; --bit) {
    uint32_t t = r | (1u << bit);
    if (uint64_t{t} * t <= x) r = t;
  }
  return r;
}

// The value part starts after the first ':' or '=', or after a space followed by a digit. For
// +CMGL: 1,"a,b",3 field 2 is a,b since commas inside quotes do not separate. A missing field
// gives null and leaves out untouched.
char* vos_get_param_str(char* out, const char* line, int k, size_t out_size) {
  if (!line || !out || out_size == 0) return nullptr;
  const char* p = nullptr;
  for (const char* s = line; *s; ++s) {
    if (*s == ':' || *s == '=' || (*s == ' ' && is_digit(s[1]))) {
      p = s + 1;
      break;
    }
  }
  if (!p) return nullptr;
  if (*p == ' ') ++p;
  if (k < 1) k = 1;
  auto put = [&](const char* from, size_t len) {
    if (len >= out_size) len = out_size - 1;
    memcpy(out, from, len);
    out[len] = 0;
    return out;
  };
  for (int field = 1;; ++field) {
    bool quoted = *p == '"';
    const char* start = quoted ? p + 1 : p;
    const char* end = start;
    if (quoted) {
      while (*end && *end != '"') ++end;
    } else {
      while (*end && *end != ',' && *end != '\r' && *end != '\n') ++end;
    }
    if (field == k) return put(start, static_cast<size_t>(end - start));
    p = quoted && *end == '"' ? end + 1 : end;
    if (*p == ',') {
      ++p;
      continue;
    }
    // A field after a quoted one may also be the text on the following lines: with "READ","12", a
    // line break and Hello, field 3 is Hello, without its final CR LF.
    if (quoted && (*p == '\r' || *p == '\n') && field + 1 == k) {
      while (*p == '\r' || *p == '\n') ++p;
      size_t len = strlen(p);
      if (len >= 2 && p[len - 2] == '\r' && p[len - 1] == '\n') len -= 2;
      return put(p, len);
    }
    return nullptr;
  }
}

// The bound is tested before the character is read, so text need not end with a NUL within max.
uint32_t vos_str_len(const char* text, uint32_t max) {
  uint32_t n = 0;
  while (text && n < max && text[n]) ++n;
  return n;
}

// A null text gives an allocated empty string; null comes back only when memory runs out.
char* vos_str_dup(const char* text, uint32_t max) {
  uint32_t n = vos_str_len(text, max);
  char* out = nullptr;
  if (!vos_os_malloc(&out, size_t{n} + 1)) return nullptr;
  if (n) memcpy(out, text, n);
  out[n] = 0;
  return out;
}

// Returns 1 even when the text was cut to size - 1 characters.
int vos_str_copy(const char* src, char* dst, uint32_t size) {
  if (size == 0 || !dst) {
    VOS_WARNING("No room in dst buffer");
    return -1;
  }
  uint32_t n = vos_str_len(src, size - 1);
  if (n) memcpy(dst, src, n);
  dst[n] = 0;
  return 1;
}

uint32_t vos_str_cat(const char* a, uint32_t max_a, const char* b, uint32_t max_b, char* dst,
                     uint32_t size) {
  if (size == 0 || !dst) {
    VOS_ERROR("Invalid destinaton buffer");
    return 0;
  }
  if (!a && !b) return 0;
  uint32_t room = size - 1;
  uint32_t na = vos_str_len(a, max_a);
  if (na > room) na = room;
  uint32_t nb = vos_str_len(b, max_b);
  // na was limited first, so room - na cannot wrap. With size 6, "abc" and "defg" give "abcde" and
  // the result 6.
  if (nb > room - na) nb = room - na;
  if (na) memcpy(dst, a, na);
  if (nb) memcpy(dst + na, b, nb);
  dst[na + nb] = 0;
  return na + nb + 1;
}

char* vos_str_cat_alloc(const char* a, uint32_t max_a, const char* b, uint32_t max_b) {
  if (!a && !b) {
    VOS_WARNING("Null strings");
    return nullptr;
  }
  uint32_t na = vos_str_len(a, max_a), nb = vos_str_len(b, max_b);
  char* out = nullptr;
  // Added as size_t, before the terminator, rather than as 32-bit lengths.
  if (!vos_os_malloc(&out, size_t{na} + nb + 1)) return nullptr;
  if (na) memcpy(out, a, na);
  if (nb) memcpy(out + na, b, nb);
  out[na + nb] = 0;
  return out;
}
