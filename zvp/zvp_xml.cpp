/*
 * Handles attribute values as text on both sides of the channel: escaping them for sending,
 * finding one in a parsed list, and hiding passwords in copies meant for logs. The functions share
 * no state, and masking works on raw text without a parser, so it also copes with broken
 * documents.
 */
#include "zvp_xml.h"

#include <cstdio>
#include <cstring>

long zvp_xml_escape(char* out, size_t room, const char* value) {
  if (room == 0) return -1;
  size_t at = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; ++p) {
    char ref[8];
    const char* piece = ref;
    switch (*p) {
      case '&': piece = "&amp;"; break;
      case '<': piece = "&lt;"; break;
      case '>': piece = "&gt;"; break;
      case '"': piece = "&quot;"; break;
      default:
        // A raw newline would end the frame early, and an XML parser turns raw tabs and newlines
        // in attributes into blanks. The longest reference, for 255, takes 7 bytes with its NUL.
        if (*p >= 0x80 || *p == '\t' || *p == '\n' || *p == '\r') {
          snprintf(ref, sizeof ref, "&#%u;", static_cast<unsigned>(*p));
        } else if (*p < 0x20) {
          out[0] = '\0';
          return -1;
        } else {
          ref[0] = static_cast<char>(*p);
          ref[1] = '\0';
        }
    }
    const size_t n = strlen(piece);
    // The extra byte keeps room for the NUL; a value is never left half escaped.
    if (at + n + 1 > room) {
      out[0] = '\0';
      return -1;
    }
    memcpy(out + at, piece, n);
    at += n;
  }
  out[at] = '\0';
  return static_cast<long>(at);
}

const char* zvp_xml_attribute(const char** attributes, const char* name) {
  for (const char** a = attributes; a && a[0]; a += 2)
    if (strcmp(a[0], name) == 0) return a[1];
  return nullptr;
}

std::string zvp_xml_masked(const char* text, const char* mask) {
  std::string out;
  if (!text) return out;
  const char* p = text;
  while (*p) {
    const char* eq = strchr(p, '=');
    if (!eq || (eq[1] != '"' && eq[1] != '\'')) {
      const char* stop = eq ? eq + 1 : p + strlen(p);
      out.append(p, stop);
      p = stop;
      continue;
    }
    const char* name = eq;
    while (name > p && name[-1] != ' ' && name[-1] != '\t' && name[-1] != '\n' && name[-1] != '<') --name;
    const std::string attribute(name, eq);
    const char quote = eq[1];
    const char* value = eq + 2;
    const char* close = strchr(value, quote);
    const char* end = close ? close : value + strlen(value);
    out.append(p, value);
    if (attribute.find("Password") != std::string::npos || attribute == "passwd") {
      out += mask;
    } else {
      out.append(value, end);
    }
    // The closing quote is left for the next round, which copies it with the text that follows.
    // Without one, end is the NUL and the loop stops.
    p = end;
  }
  return out;
}
