// Numbers and text: decimal and hexadecimal conversions, character classes, case-insensitive
// comparisons, bounded copies and counted heap copies (released with vos_os_free).
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t VOS_STR_ALL = 0xFFFFFFFF;   // "the whole text" for the maximum lengths

uint32_t vos_util_atou32(const char* text);
// out holds at least 11 bytes.
int vos_util_u32toa(uint32_t value, char* out);
// out holds at least 12 bytes; every int32 value, the most negative included.
char* vos_itoa(int32_t value, char* out);
uint32_t vos_hexa_to_i(const char* text, uint32_t n);
uint8_t* vos_hexa_to_ibuf(uint8_t* out, const char* hex);
// out holds at least 9 bytes.
char* vos_i_to_hexa(char* out, uint32_t value, uint32_t min_digits);
char* vos_ibuf_to_hexa(char* out, const uint8_t* bytes, uint32_t count);
char vos_is_hexa(char c);
int vos_is_num_str(const char* text);
int vos_is_hexa_str(const char* text);
int vos_is_phone_str(const char* text);
int vos_is_alphanum(const char* text, uint32_t n);
int vos_str_cmp(const char* a, const char* b);
int vos_str_num_cmp(const char* a, const char* b, uint32_t n);
// Keywords end with a null pointer: 1-based number of the first that begins the text.
int vos_str_switch(const char* text, ...);
// out holds at least n + 1 bytes.
char* vos_str_rem_crlf(char* out, const char* text, uint32_t n);
void vos_util_upcase(char* text);
void vos_util_lowcase(char* text);
uint32_t vos_util_sqrt(uint32_t x);
// The k-th comma-separated field of the line's value part, cut to out_size - 1 characters.
char* vos_get_param_str(char* out, const char* line, int k, size_t out_size);

char* vos_str_dup(const char* text, uint32_t max);
uint32_t vos_str_len(const char* text, uint32_t max);
int vos_str_copy(const char* src, char* dst, uint32_t size);
// Bytes written with the NUL. The result is always terminated inside dst: texts that do not
// fit are cut.
uint32_t vos_str_cat(const char* a, uint32_t max_a, const char* b, uint32_t max_b, char* dst,
                     uint32_t size);
char* vos_str_cat_alloc(const char* a, uint32_t max_a, const char* b, uint32_t max_b);
