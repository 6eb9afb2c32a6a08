/*
 * Cuts a byte stream, delivered in pieces of any size, into XML documents and binary blocks, and
 * reports them through callbacks. A NUL ends a document; an 0xFF announces a block instead, four
 * length bytes and then the data, and document and block finish together in one on_block_end call.
 * Progress is kept in vos_parser_t, so a piece may stop at any byte and the next call goes on from
 * there. Callbacks are set after vos_parser_init, which clears them. The tag lookups stand apart
 * and search sorted tables of fixed-width names.
 */
#include "vos_parser.h"

#include "vos_trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define VOS_TRACE_MODULE "src/vos_parser"

namespace {

constexpr uint32_t kDumpMax = 100;

void fail_callback(vos_parser_t* p) {
  if (p->on_error) p->on_error(p);
}

// buffer_alloc and buffer_free must be set as a pair, because malloc or free steps in for a
// missing one.
void release_buffer(vos_parser_t* p) {
  if (!p->bin_buffer) return;
  if (p->buffer_free) {
    p->buffer_free(&p->bin_buffer);
  } else {
    free(p->bin_buffer);
  }
  p->bin_buffer = nullptr;
}

// End of one document or block. False when the owner's callback set a bad status.
bool end_item(vos_parser_t* p) {
  // Runs before the release, so the callback can still read bin_buffer and bin_len, or keep the
  // buffer by setting bin_buffer to null. After a bad status nothing is reset and the buffer waits
  // for vos_parser_free.
  if (p->on_block_end) p->on_block_end(p);
  if (p->status != 1) return false;
  release_buffer(p);
  p->bin_len = 0;
  p->bin_received = 0;
  p->state = ZSOCK_ITF_PARSER_XML;
  p->xml_bytes = 0;
  p->len_bytes_left = 4;
  p->status = 1;
  return true;
}

// Reads the block length bytes; false while the piece ran out first.
bool read_length(vos_parser_t* p, const uint8_t*& b, uint32_t& left) {
  // High byte first: 00 00 01 02 gives 258. bin_len must start at 0, and len_bytes_left remembers
  // what is still due when a piece ends between these bytes.
  while (p->len_bytes_left > 0) {
    if (left == 0) return false;
    p->bin_len = (p->bin_len << 8) | *b++;
    --left;
    --p->len_bytes_left;
  }
  return true;
}

// The limit counts input bytes, not output: an unprintable byte takes five characters, 0x0A
// becoming "[x0a]".
std::string dump(const uint8_t* b, uint32_t len) {
  std::string out;
  for (uint32_t i = 0; i < len && i < kDumpMax; ++i) {
    if (b[i] >= 0x20 && b[i] <= 0x7E) {
      out += static_cast<char>(b[i]);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "[x%02x]", b[i]);
      out += hex;
    }
  }
  return out;
}

// Orders by unsigned byte value, as strcmp does; the tables must be sorted the same way.
int compare(const char* name, const char* slot, unsigned width) {
  for (unsigned i = 0; i < width; ++i) {
    auto a = static_cast<unsigned char>(name[i]);
    auto s = static_cast<unsigned char>(slot[i]);
    if (a != s) return a < s ? -1 : 1;
    if (a == 0) return 0;
  }
  // The name is longer than any name a slot can hold.
  return name[width] == 0 && slot[width - 1] == 0 ? 0 : 1;
}

int32_t search(const char* name, const char* table, unsigned width, uint32_t count) {
  if (!name || !table || count == 0) return -1;
  // count is at least 1, so hi cannot wrap. The loop narrows to two neighbours and both are then
  // compared: with 5 names and the match at 3, mid 2 moves lo to 2, mid 3 moves hi to 3.
  uint32_t lo = 0, hi = count - 1;
  while (hi - lo >= 2) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (compare(name, table + size_t{mid} * width, width) > 0) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  if (compare(name, table + size_t{lo} * width, width) == 0) return static_cast<int32_t>(lo);
  if (lo == hi) return -1;
  if (compare(name, table + size_t{hi} * width, width) == 0) return static_cast<int32_t>(hi);
  return -1;
}

}  // namespace

void vos_parser_init(vos_parser_t* parser) {
  if (!parser) return;
  // This also forgets bin_buffer without releasing it, so a parser already in use goes through
  // vos_parser_free first.
  memset(parser, 0, sizeof *parser);
  parser->state = ZSOCK_ITF_PARSER_XML;
  parser->status = 1;
  parser->len_bytes_left = 4;
  VOS_DEBUG("Vos_parser init MAX_BIN_LEN=%d", static_cast<int>(MAX_BIN_LEN));
}

int32_t vos_parser_parse(vos_parser_t* p, const void* bytes, uint32_t length) {
  if (!p) return -1;
  if (length == 0 || !bytes) {
    p->status = -3;
    VOS_ERROR("Null length");
    return -3;
  }
  const auto* b = static_cast<const uint8_t*>(bytes);
  uint32_t left = length;
  while (left > 0) {
    switch (p->state) {
      case ZSOCK_ITF_PARSER_XML: {
        if (!p->on_xml_data) {
          VOS_ERROR("No parser");
          return p->status;
        }
        if (p->xml_bytes == 0) {
          // Between documents: stray NULs are passed over, and a document (at the start of
          // a piece or after another one) must begin with "<".
          while (left > 0 && b[0] == 0x00) {
            ++b;
            --left;
          }
          if (left == 0) return p->status;
          // An 0xFF is accepted as well, since a block may come without a document before it.
          if (b[0] != '<' && b[0] != 0xFF) {
            VOS_ERROR("< missing:%u bytes:\"%s\"", left, dump(b, left).c_str());
            fail_callback(p);
            p->status = -3;
            return -3;
          }
        }
        uint32_t n = 0;
        while (n < left && b[n] != 0x00 && b[n] != 0xFF) ++n;
        // n is 0 when the terminator is the first byte; there is no text to hand on, but the item
        // still moves on below.
        if (n > 0) {
          int32_t rc = p->on_xml_data(p, reinterpret_cast<const char*>(b), n);
          if (rc != 1) {
            VOS_ERROR("Expat parsing error");
            p->status = -1;
            VOS_ERROR("Vos_parser error");
            fail_callback(p);
            return -1;
          }
          if (p->status != 1) {
            VOS_ERROR("Vos_parser error");
            fail_callback(p);
            return p->status;
          }
          // A non-zero count marks an open document, so its next piece need not begin with "<".
          p->xml_bytes += n;
        }
        p->reserved = 0;
        if (n == left) return p->status;
        uint8_t terminator = b[n];
        b += n + 1;
        left -= n + 1;
        if (terminator == 0xFF) {
          p->state = ZSOCK_ITF_PARSER_BIN;
        } else if (!end_item(p)) {
          return p->status;
        }
        break;
      }
      case ZSOCK_ITF_PARSER_BIN: {
        if (!read_length(p, b, left)) return p->status;
        // A block of length 0 has no data to wait for and gets no buffer.
        if (p->bin_len == 0) {
          if (!end_item(p)) return p->status;
          break;
        }
        // Tested before allocating, because the length comes straight from the stream.
        if (p->bin_len > MAX_BIN_LEN) {
          VOS_ERROR("Max bin length exceeded %d (max=%d)", static_cast<int>(p->bin_len),
                    static_cast<int>(MAX_BIN_LEN));
          p->status = -2;
          return -2;
        }
        if (!p->bin_buffer) {
          if (p->buffer_alloc) {
            p->buffer_alloc(&p->bin_buffer, p->bin_len);
          } else {
            p->bin_buffer = static_cast<uint8_t*>(malloc(p->bin_len));
          }
          if (!p->bin_buffer) {
            VOS_ERROR("Malloc failed %d", static_cast<int>(p->bin_len));
            p->status = -2;
            return -2;
          }
          if (p->status != 1) return p->status;
        }
        // With 1000 bytes expected, 600 received and 700 left, 400 are copied and the other 300
        // are read as the next item.
        uint32_t want = p->bin_len - p->bin_received;
        uint32_t n = left < want ? left : want;
        memcpy(p->bin_buffer + p->bin_received, b, n);
        p->bin_received += n;
        b += n;
        left -= n;
        if (p->bin_received < p->bin_len) return p->status;
        if (!end_item(p)) return p->status;
        break;
      }
      // Skips to the next NUL, which may lie in a later piece, without calling on_block_end.
      case ZSOCK_ITF_PARSER_TRASH_XML: {
        VOS_DEBUG("ZSOCK_ITF_PARSER_TRASH_XML");
        const void* nul = memchr(b, 0, left);
        if (!nul) return p->status;
        uint32_t n = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - b) + 1;
        b += n;
        left -= n;
        // The discarded document is over: what follows is read as a new item.
        p->state = ZSOCK_ITF_PARSER_XML;
        p->xml_bytes = 0;
        break;
      }
      // Counts the block's bytes without storing them, so neither a buffer nor the length limit
      // applies; end_item still reports its end.
      case ZSOCK_ITF_PARSER_TRASH_BIN: {
        VOS_DEBUG("ZSOCK_ITF_PARSER_TRASH_BIN");
        if (!read_length(p, b, left)) return p->status;
        uint32_t want = p->bin_len - p->bin_received;
        uint32_t n = left < want ? left : want;
        p->bin_received += n;
        b += n;
        left -= n;
        if (p->bin_received < p->bin_len) return p->status;
        if (!end_item(p)) return p->status;
        break;
      }
      default:
        VOS_ERROR("Unexpected parser type %d", static_cast<int>(p->state));
        return -1;
    }
  }
  return p->status;
}

int32_t vos_parser_free(vos_parser_t* parser) {
  // Releases the buffer of a block cut off part way; the parser record itself stays with the
  // caller.
  if (parser) release_buffer(parser);
  return 1;
}

// Gives the index in the table or -1. The three lookups differ only in slot width, and count is in
// names, not bytes.
int32_t vos_parser_tag(const char* name, const char (*table)[VOS_TAG_WIDTH], uint32_t count) {
  return search(name, table ? table[0] : nullptr, VOS_TAG_WIDTH, count);
}

int32_t vos_parser_tag_ex(const char* name, const char (*table)[VOS_TAG_WIDTH_EX],
                          uint32_t count) {
  return search(name, table ? table[0] : nullptr, VOS_TAG_WIDTH_EX, count);
}

int32_t vos_parser_tag_ext(const char* name, const char (*table)[VOS_TAG_WIDTH_EXT],
                           uint32_t count) {
  return search(name, table ? table[0] : nullptr, VOS_TAG_WIDTH_EXT, count);
}
