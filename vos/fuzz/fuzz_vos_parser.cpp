// Fuzz target of the zvp stream splitter: the first byte of the input chooses where the rest
// is cut into pieces, as a socket would deliver it. Checks what the owners rely on: XML text
// never carries a terminator byte, blocks stay within MAX_BIN_LEN and are whole, a refused
// stream stays refused, and nothing is left allocated.
#include "vos_parser.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Seen {
  uint64_t xml_bytes = 0;
};

int32_t on_xml(vos_parser_t* p, const char* text, uint32_t length) {
  if (length == 0 || memchr(text, 0x00, length) || memchr(text, 0xFF, length)) abort();
  static_cast<Seen*>(p->user_data)->xml_bytes += length;
  return 1;
}

void on_end(vos_parser_t* p) {
  if (p->bin_len > MAX_BIN_LEN) abort();
  if (p->bin_buffer && p->bin_received != p->bin_len) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint32_t step = data[0] % 17 + 1;
  const uint8_t* b = data + 1;
  size_t left = size - 1;
  Seen seen;
  vos_parser_t p;
  vos_parser_init(&p);
  p.user_data = &seen;
  p.on_xml_data = on_xml;
  p.on_block_end = on_end;
  int32_t status = 1;
  while (left > 0) {
    uint32_t n = left < step ? static_cast<uint32_t>(left) : step;
    int32_t rc = vos_parser_parse(&p, b, n);
    if (status < 0 && rc >= 0 && p.state == ZSOCK_ITF_PARSER_XML && p.xml_bytes > 0) abort();
    if (rc < 0) status = rc;
    b += n;
    left -= n;
  }
  if (seen.xml_bytes > size) abort();
  vos_parser_free(&p);
  if (p.bin_buffer) abort();
  return 0;
}
