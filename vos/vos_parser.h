// vos_parser_t splits a received byte stream into XML documents, each ended by one NUL byte,
// and binary blocks (0xFF, a 4-byte big-endian length, that many payload bytes). Items may be
// split over any number of pieces and one piece may hold several. Not locked: the owner
// serialises its calls. The sorted keyword tables turn names into their slot index.
#pragma once

#include <cstdint>

constexpr uint32_t MAX_BIN_LEN = 4096;   // largest binary block accepted

enum : uint32_t {
  ZSOCK_ITF_PARSER_XML = 0,
  ZSOCK_ITF_PARSER_BIN = 1,
  ZSOCK_ITF_PARSER_TRASH_XML = 2,
  ZSOCK_ITF_PARSER_TRASH_BIN = 3,
};

struct vos_parser_t {
  uint32_t state;
  int32_t reserved;
  uint32_t bin_len;
  uint8_t* bin_buffer;         // payload of the current block; null when none
  uint32_t bin_received;
  uint8_t len_bytes_left;      // 4 at the start of each block
  void* user_data;             // the owner's; not used by the splitter
  // 1 good; -1 XML refused or bad terminator; -2 block too long or no buffer;
  // -3 empty piece or document not starting with "<". A negative status stays until
  // vos_parser_init is called again.
  int32_t status;
  int32_t (*on_xml_data)(vos_parser_t* parser, const char* text, uint32_t length);  // 1: taken
  uint32_t xml_bytes;          // XML bytes of the current document accepted so far
  void (*on_error)(vos_parser_t* parser);
  void (*on_block_end)(vos_parser_t* parser);
  void (*buffer_alloc)(uint8_t** field, uint32_t size);
  void (*buffer_free)(uint8_t** field);
};

void vos_parser_init(vos_parser_t* parser);
// The status after consuming the piece; -1 for a null parser or an unknown state.
//   - A piece that begins a new document must begin with "<": a piece read while no byte of
//     the current document was taken yet, in the XML state, is refused otherwise (-3).
//     A piece that begins with 0xFF there starts a binary block, and a piece that continues a
//     binary block is not tested: block bytes are not text.
//   - A NUL before any byte of a document ends nothing: NULs between documents are passed over.
int32_t vos_parser_parse(vos_parser_t* parser, const void* bytes, uint32_t length);
int32_t vos_parser_free(vos_parser_t* parser);

// Tables of fixed-width slots holding NUL-padded names sorted by unsigned byte value.
constexpr unsigned VOS_TAG_WIDTH = 12;
constexpr unsigned VOS_TAG_WIDTH_EX = 37;
constexpr unsigned VOS_TAG_WIDTH_EXT = 64;
int32_t vos_parser_tag(const char* name, const char (*table)[VOS_TAG_WIDTH], uint32_t count);
int32_t vos_parser_tag_ex(const char* name, const char (*table)[VOS_TAG_WIDTH_EX], uint32_t count);
int32_t vos_parser_tag_ext(const char* name, const char (*table)[VOS_TAG_WIDTH_EXT],
                           uint32_t count);
