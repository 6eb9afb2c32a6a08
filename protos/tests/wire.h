// Byte helpers shared by the radio API tests.
#ifndef PROTOS_TESTS_WIRE_H
#define PROTOS_TESTS_WIRE_H

#include <protobuf-c/protobuf-c.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace wire {

// "1a 04 0a" -> bytes; blanks are ignored.
inline std::string from_hex(const std::string &hex)
{
  std::string out;
  std::string digits;
  for (char c : hex)
    if (c != ' ')
      digits += c;
  // Without this check, a row with a digit missing would lose half a byte silently or shift its
  // meaning.
  if (digits.size() % 2 != 0)
    throw std::invalid_argument("odd number of hex digits: " + hex);
  for (size_t i = 0; i < digits.size(); i += 2)
    out += static_cast<char>(std::stoul(digits.substr(i, 2), nullptr, 16));
  return out;
}

// Writes lower-case pairs with one blank between and none at the end. The tests compare this text
// directly with their tables, so the format must stay.
inline std::string to_hex(const std::string &bytes)
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // An unsigned byte keeps c >> 4 within 0 to 15 for values from 0x80 up.
  for (unsigned char c : bytes) {
    if (!out.empty())
      out += ' ';
    out += digits[c >> 4];
    out += digits[c & 0x0f];
  }
  return out;
}

// Packs a protobuf-c message into a string.
inline std::string pack(const ProtobufCMessage *msg)
{
  std::string out(protobuf_c_message_get_packed_size(msg), '\0');
  size_t n = protobuf_c_message_pack(msg, reinterpret_cast<uint8_t *>(out.data()));
  out.resize(n);
  return out;
}

// Returns null when the bytes do not parse. Otherwise the caller frees the message with a null
// allocator.
inline ProtobufCMessage *unpack(const ProtobufCMessageDescriptor *desc, const std::string &bytes)
{
  return protobuf_c_message_unpack(desc, nullptr, bytes.size(),
                                   reinterpret_cast<const uint8_t *>(bytes.data()));
}

} // namespace wire

#endif
