// Numbers, text helpers and base64.
#include "vos_base64.h"
#include "vos_mem.h"
#include "vos_str.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

// Checks number conversions, text helpers and base64 by comparing results with fixed values, with
// no fixture and no state shared between tests. Many cases sit on a boundary: the largest 32-bit
// value, a buffer one byte too small, a null or empty text. Tables of cases drive the longer tests
// and stream the input text into failure messages. Where a helper allocates, the test frees the
// result and compares the pool count before and after.
TEST(VosNumbers, DecimalConversions) {
  EXPECT_EQ(vos_util_atou32("123abc"), 123u);
  EXPECT_EQ(vos_util_atou32("abc"), 0u);
  // 4294967296 is 2^32, so the 32-bit result wraps to 0.
  EXPECT_EQ(vos_util_atou32("4294967296"), 0u);   // wraps
  char b[16];
  // The return value is the number of digits without the terminator: 1 for "0" and 10 for the
  // largest value.
  EXPECT_EQ(vos_util_u32toa(0, b), 1);
  EXPECT_STREQ(b, "0");
  EXPECT_EQ(vos_util_u32toa(4294967295u, b), 10);
  EXPECT_STREQ(b, "4294967295");
  EXPECT_STREQ(vos_itoa(-42, b), "-42");
  // INT32_MIN has no positive counterpart in 32 bits, so negating it as an int32_t would overflow.
  EXPECT_STREQ(vos_itoa(INT32_MIN, b), "-2147483648");
  EXPECT_STREQ(vos_itoa(7, b), "7");
  // The root is rounded down, so r*r <= x < (r+1)*(r+1). For 4294967295, r is 65535 and the upper
  // square is 2^32, which needs the 64-bit product; 4294836225 is exactly 65535 squared.
  for (uint32_t x : {0u, 1u, 3u, 4u, 15u, 16u, 99u, 65535u, 4294836225u, 4294967295u}) {
    uint32_t r = vos_util_sqrt(x);
    EXPECT_LE(uint64_t{r} * r, x);
    EXPECT_GT(uint64_t{r + 1} * (r + 1), x);
  }
}

TEST(VosNumbers, HexadecimalConversions) {
  struct Case {
    const char* text;
    uint32_t n, value;
  };
  // n limits the characters read. "12zz" with 2 never reaches the z and gives 0x12, while "1G"
  // with 2 meets a bad digit and gives 0, not 1.
  for (Case c : {Case{"0x1F", 4, 31}, Case{"1G", 2, 0}, Case{"0x", 2, 0}, Case{"ff", 2, 255},
                 Case{"FFffFFff", 8, 0xFFFFFFFF}, Case{"12zz", 2, 0x12}}) {
    EXPECT_EQ(vos_hexa_to_i(c.text, c.n), c.value) << c.text;
  }
  char b[20];
  // The last argument is a width for leading zeros up to the eight digits of a 32-bit value: 4
  // turns 2A into "002A", but 12 still gives eight digits.
  EXPECT_STREQ(vos_i_to_hexa(b, 0x2A, 4), "002A");
  EXPECT_STREQ(vos_i_to_hexa(b, 0, 0), "0");
  EXPECT_STREQ(vos_i_to_hexa(b, 0xDEADBEEF, 12), "DEADBEEF");
  uint8_t bytes[4] = {};
  // Five digits make two whole bytes; the unpaired 7 is dropped, so bytes[2] keeps its zero.
  EXPECT_EQ(vos_hexa_to_ibuf(bytes, "0aFf7"), bytes);
  EXPECT_EQ(bytes[0], 0x0A);
  EXPECT_EQ(bytes[1], 0xFF);
  EXPECT_EQ(bytes[2], 0);
  EXPECT_EQ(vos_hexa_to_ibuf(bytes, nullptr), nullptr);
  const uint8_t raw[] = {0x00, 0xAB, 0x7f};
  EXPECT_STREQ(vos_ibuf_to_hexa(b, raw, 3), "00AB7F");
}

TEST(VosText, CharacterClasses) {
  // A hit returns the character itself rather than 1, so callers should test for non-zero.
  EXPECT_EQ(vos_is_hexa('f'), 'f');
  EXPECT_EQ(vos_is_hexa('g'), 0);
  // An empty text passes as numeric, but a null one does not.
  EXPECT_EQ(vos_is_num_str(""), 1);
  EXPECT_EQ(vos_is_num_str("12a"), 0);
  EXPECT_EQ(vos_is_num_str(nullptr), 0);
  EXPECT_EQ(vos_is_hexa_str("aF09"), 1);
  EXPECT_EQ(vos_is_hexa_str("x"), 0);
  EXPECT_EQ(vos_is_phone_str("+3312"), 1);
  EXPECT_EQ(vos_is_phone_str("33+12"), 0);
  // Only the given length is examined: the control character at index 2 counts with length 3 and
  // not with 2.
  EXPECT_EQ(vos_is_alphanum("ab\x01", 2), 1);
  EXPECT_EQ(vos_is_alphanum("ab\x01", 3), 0);
  EXPECT_EQ(vos_is_alphanum("anything", 0), 1);
}

TEST(VosText, Comparisons) {
  EXPECT_EQ(vos_str_cmp("Hello", "hELLO"), 0);
  EXPECT_LT(vos_str_cmp("a", "b"), 0);
  EXPECT_EQ(vos_str_cmp(nullptr, "b"), -1);
  EXPECT_EQ(vos_str_num_cmp("abcX", "ABCy", 3), 0);
  EXPECT_EQ(vos_str_num_cmp("a", "b", 0), 0);
  // The result is the position of the matching candidate counted from 1, with 0 for no match. The
  // list must end with nullptr.
  EXPECT_EQ(vos_str_switch("STATUS on", "set", "stat", nullptr), 2);
  EXPECT_EQ(vos_str_switch("nothing", "set", "stat", nullptr), 0);
}

TEST(VosText, CopiesAndCase) {
  char b[32];
  EXPECT_STREQ(vos_str_rem_crlf(b, "a\r\nb\nc", 10), "abc");
  // The limit counts input characters, line ends included: 3 covers a, CR and LF, so only "a" is
  // left.
  EXPECT_STREQ(vos_str_rem_crlf(b, "a\r\nbc", 3), "a");
  EXPECT_EQ(vos_str_rem_crlf(b, nullptr, 3), nullptr);
  char word[] = "MiXeD1";
  vos_util_upcase(word);
  EXPECT_STREQ(word, "MIXED1");
  vos_util_lowcase(word);
  EXPECT_STREQ(word, "mixed1");
  char small[3];
  // The size includes the terminator, so 3 leaves room for "he". A cut copy returns 1, and a size
  // of 0 returns -1.
  EXPECT_EQ(vos_str_copy("hello", small, 3), 1);
  EXPECT_STREQ(small, "he");
  EXPECT_EQ(vos_str_copy("hello", small, 0), -1);
  EXPECT_EQ(vos_str_len("hello", 3), 3u);
  EXPECT_EQ(vos_str_len(nullptr, 3), 0u);
  // Taken before the first allocation; the comparison at the end shows that each duplicate and
  // concatenation was given back.
  uint32_t pool = vos_os_nb_pool();
  char* d = vos_str_dup("hello", 2);
  EXPECT_STREQ(d, "he");
  vos_os_free(&d);
  // Length 0 still allocates, here an empty text that must be freed, unlike the concatenation of
  // two nulls below, which returns null.
  d = vos_str_dup("hello", 0);
  EXPECT_STREQ(d, "");
  vos_os_free(&d);
  d = vos_str_cat_alloc("ab", VOS_STR_ALL, "cde", 2);
  EXPECT_STREQ(d, "abcd");
  vos_os_free(&d);
  EXPECT_EQ(vos_str_cat_alloc(nullptr, 1, nullptr, 1), nullptr);
  EXPECT_EQ(vos_os_nb_pool(), pool);
}

TEST(VosText, CatStaysInsideItsDestination) {
  char b[8];
  // The return value counts the terminator: five characters plus one make 6.
  EXPECT_EQ(vos_str_cat("abc", VOS_STR_ALL, "de", VOS_STR_ALL, b, sizeof b), 6u);
  EXPECT_STREQ(b, "abcde");
  // A null source adds nothing, whatever its length: "x" and the terminator make 2.
  EXPECT_EQ(vos_str_cat(nullptr, 3, "xy", 1, b, sizeof b), 2u);
  EXPECT_STREQ(b, "x");
  EXPECT_EQ(vos_str_cat("abc", 3, "de", 2, b, 0), 0u);
  EXPECT_EQ(vos_str_cat(nullptr, 3, nullptr, 2, b, sizeof b), 0u);
  // Too small: cut, and still terminated.
  char four[4] = {'#', '#', '#', '#'};
  // Four bytes hold "abc" and the terminator; the result is the 4 bytes used, not the 6 that the
  // full text needs.
  EXPECT_EQ(vos_str_cat("abc", VOS_STR_ALL, "de", VOS_STR_ALL, four, sizeof four), 4u);
  EXPECT_STREQ(four, "abc");
}

TEST(VosText, ParameterFields) {
  struct Case {
    const char* line;
    int k;
    const char* want;   // null: no such field
  };
  // Fields count from 1, and 0 also gives the first. A comma inside quotes does not split a field,
  // and the quotes are removed. After the line break of "+CMGR" the text line is one field, its
  // comma included.
  const Case cases[] = {
      {"+CSQ: 21,99", 1, "21"},
      {"+CSQ: 21,99", 2, "99"},
      {"+CSQ: 21,99", 3, nullptr},
      {"+CSQ: 21,99", 0, "21"},
      {"key=a,b\r\n", 2, "b"},
      {"+COPS: 0,0,\"Orange, F\",7", 3, "Orange, F"},
      {"+COPS: 0,0,\"Orange, F\",7", 4, "7"},
      {"+CMGR: \"REC READ\",\"+33\"\r\nhello, world\r\n", 2, "+33"},
      {"+CMGR: \"REC READ\",\"+33\"\r\nhello, world\r\n", 3, "hello, world"},
      {"RSSI 42,7", 2, "7"},
      {"no value part", 1, nullptr},
  };
  char out[64];
  for (const Case& c : cases) {
    char* got = vos_get_param_str(out, c.line, c.k, sizeof out);
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.line << " #" << c.k;
    } else {
      // A null result must stop the test here, because the next line reads the text.
      ASSERT_NE(got, nullptr) << c.line << " #" << c.k;
      EXPECT_STREQ(got, c.want) << c.line << " #" << c.k;
    }
  }
  char tiny[4];
  // The size includes the terminator, so four bytes keep three of the six digits.
  EXPECT_STREQ(vos_get_param_str(tiny, "x: 123456", 1, sizeof tiny), "123");
  EXPECT_EQ(vos_get_param_str(out, nullptr, 1, sizeof out), nullptr);
}

// One pair of raw bytes and their encoding; std::string carries a length, so the bytes may contain
// zeros.
struct B64 {
  std::string bytes, text;
};

TEST(VosBase64, Rfc4648Vectors) {
  // The last entry gives its length because it starts with a zero byte. Its 24 bits split into 0,
  // 15, 63 and 62, which reach the symbols "/" and "+".
  const B64 vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                         {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                         {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"}, {"ab", "YWI="},
                         {std::string("\x00\xff\xfe", 3), "AP/+"}};
  for (const B64& v : vectors) {
    char text[32];
    ASSERT_EQ(base64encode(reinterpret_cast<const uint8_t*>(v.bytes.data()),
                           static_cast<uint32_t>(v.bytes.size()), text, sizeof text),
              0);
    EXPECT_EQ(std::string(text), v.text);
    uint8_t out[32];
    // cap goes in as the room in out and comes back as the number of bytes written.
    uint32_t cap = sizeof out;
    ASSERT_EQ(base64decode(v.text.data(), static_cast<uint32_t>(v.text.size()), out, &cap), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), cap), v.bytes);
  }
}

TEST(VosBase64, DecodingRulesAndCapacities) {
  struct Case {
    std::string text;
    uint32_t capacity;
    int result;
    std::string bytes;
  };
  // A newline is skipped, but a space or CR is refused. Decoding stops at the padding, so "junk!"
  // is ignored. Padding may be absent: "YWJjZA" carries 36 bits and gives 4 bytes, while "Y" has
  // only 6 bits and gives none. "YWJj" needs 3 bytes of room, so a capacity of 2 fails.
  const Case cases[] = {
      {"YWI=", 8, 0, "ab"},   {"YW\nI=", 8, 0, "ab"},   {"YW I=", 8, 1, ""},
      {"YW\rI=", 8, 1, ""},   {"YWI=junk!", 8, 0, "ab"}, {"YWJj", 2, 1, ""},
      {"YWJj", 3, 0, "abc"},  {"Y", 8, 0, ""},           {"YWJjZA", 8, 0, "abcd"},
  };
  for (const Case& c : cases) {
    uint8_t out[8];
    uint32_t cap = c.capacity;
    EXPECT_EQ(base64decode(c.text.data(), static_cast<uint32_t>(c.text.size()), out, &cap),
              c.result)
        << c.text;
    // cap and out are compared only on success; the cases promise nothing about them after a
    // refusal.
    if (c.result == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), cap), c.bytes) << c.text;
    }
  }
  char four[4], five[5];
  // Three bytes encode to four characters, and the terminator makes five, so a capacity of 4 is
  // refused.
  EXPECT_EQ(base64encode(reinterpret_cast<const uint8_t*>("abc"), 3, four, 4), 1);
  EXPECT_EQ(base64encode(reinterpret_cast<const uint8_t*>("abc"), 3, five, 5), 0);
  EXPECT_STREQ(five, "YWJj");
}

}  // namespace
