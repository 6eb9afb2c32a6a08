/*
 * Reads XML text one item per call, as a state machine whose state is the kind of the previous
 * item. Each call takes the tokens that may follow that kind, moves the caller's cursor and
 * length, and overwrites the item with the next one. The same item, cursor and length must
 * therefore be passed from call to call, starting with an initialised item. Element and attribute
 * names are looked up in two fixed tables on the way.
 */
#include "vos_bxml.h"

#include "vos_parser.h"

#include <cstdio>
#include <cstring>

namespace {

// The position in the table is the code that callers receive: "alarm" is 0 and "at" is 2.
// Inserting or moving a name changes the codes after it. The number of names must stay equal to
// VOS_BXML_ELEMENTS, since missing ones would leave empty rows.
const char kElements[VOS_BXML_ELEMENTS][VOS_TAG_WIDTH] = {
    "alarm",    "areatrig",  "at",        "auth",    "beep",      "call",     "calltrig",
    "can",      "canprog",   "cantrig",   "clean",   "connect",   "disconnect", "dota",
    "ftpdota",  "ftpget",    "ftpput",    "get",     "gsmtrig",   "input",    "inputtrig",
    "label",    "list",      "log",       "mail",    "menu",      "msg",      "new",
    "none",     "output",    "position",  "positionext", "poweroff", "put",   "range",
    "rssi",     "shell",     "sms",       "smstrig", "startauto", "stats",    "stop",
    "stopauto", "system",    "timer",     "trace",   "tracelevel", "tracemon", "unsubsall",
    "update",   "version",   "wakeup",    "zvp"};

// Codes here are separate from the element codes: "areatrig" is 7 as an attribute and 1 as an
// element.
const char kAttributes[VOS_BXML_ATTRIBUTES][VOS_TAG_WIDTH] = {
    "accept",   "act",       "adc",       "addpos",   "address",  "all",       "application",
    "areatrig", "blacklisted", "body",    "both",     "btpan",    "btspp",     "cantrig",
    "cause",    "class",     "cmd",       "conf",     "counter",  "course",    "cpu",
    "csd",      "csv",       "dac",       "data",     "date",     "default",   "delay",
    "digital",  "disconnect", "down",     "duration", "env",      "ethernet",  "file",
    "format",   "from",      "full",      "gateway",  "gprs",     "handover",  "header",
    "hysteresis", "id",      "ident",     "in",       "input",    "inputtrig", "key",
    "last",     "lat",       "level",     "log",      "login",    "long",      "mask",
    "memfull",  "menu",      "mode",      "msg",      "name",     "network",   "no",
    "odo",      "only",      "out",       "overwrite", "owner",   "passwd",    "period",
    "position", "poweroff",  "rad",       "reboot",   "ref",      "release",   "reload",
    "report",   "res",       "ring",      "rssi",     "rto",      "rznetid",   "select",
    "serial",   "setup",     "sleep",     "sms",      "speed",    "standby",   "stats",
    "stopgps",  "struct",    "system",    "temperature", "text",  "textid",    "timeout",
    "to",       "trace",     "type",      "umtscs",   "umtsps",   "up",        "value",
    "ver",      "way",       "wlan",      "yes",      "znetid"};

enum class Tok { end, quote, slash, lt, eq, gt, name, linebreak, other };

// Both members refer to the caller's variables, so each advance is visible outside at once, even
// when the parse then fails. n must not exceed left, which is unsigned and would wrap.
struct Cursor {
  const char*& p;
  uint32_t& left;
  void advance(uint32_t n) {
    p += n;
    left -= n;
  }
};

// Only ASCII letters and digits form names, so "a-b" reads as a name, another character and a
// second name.
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_break(char c) { return c == '\r' || c == '\n'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Reads one token; start and size tell where it lies.
Tok next(Cursor& c, const char** start = nullptr, uint32_t* size = nullptr) {
  while (c.left && is_blank(*c.p)) c.advance(1);
  // Set after the blanks are skipped. At the end of the text start is still stored, but size is
  // left as it was.
  if (start) *start = c.p;
  if (!c.left) return Tok::end;
  uint32_t n = 1;
  Tok t = Tok::other;
  switch (*c.p) {
    case '"': t = Tok::quote; break;
    case '/': t = Tok::slash; break;
    case '<': t = Tok::lt; break;
    case '=': t = Tok::eq; break;
    case '>': t = Tok::gt; break;
    default:
      if (is_alnum(*c.p)) {
        while (n < c.left && is_alnum(c.p[n])) ++n;
        t = Tok::name;
      } else if (is_break(*c.p)) {
        while (n < c.left && is_break(c.p[n])) ++n;
        // A run of CR and LF in any mix counts as one token.
        t = Tok::linebreak;
      }
  }
  if (size) *size = n;
  c.advance(n);
  return t;
}

// The next token that is not one of the skipped kind.
Tok next_skipping(Cursor& c, Tok skipped, const char** start = nullptr, uint32_t* size = nullptr) {
  // Every round overwrites start and size, so they describe the token that is returned.
  Tok t;
  do t = next(c, start, size);
  while (t == skipped);
  return t;
}

int32_t unexpected() {
  printf("Unexpected character\n");
  return -1;
}

int32_t parse(const char** cursor, uint32_t* length, vos_parser_bxml_item_t* item, bool header) {
  if (!cursor || !*cursor || !length || !item) return -1;
  Cursor c{*cursor, *length};
  const char* start = nullptr;
  uint32_t size = 0;
  // Gives back 1 so that a case can store its item and report success in one return.
  auto set = [&](int32_t kind, int32_t code, const char* text, uint32_t len) {
    item->kind = kind;
    item->code = code;
    item->text = text;
    item->length = len;
    return 1;
  };
  switch (item->kind) {
    case 0: {
      Tok t = next_skipping(c, Tok::linebreak);
      if (t == Tok::end) return 0;
      if (t != Tok::lt) return unexpected();
      // The first tag is dropped up to its '>' without a check that it is a declaration, and the
      // '<' of the next tag is then consumed. A text without a declaration would lose its first
      // element here.
      if (header) {
        do t = next(c);
        while (t != Tok::gt && t != Tok::end);
        if (t == Tok::end) return unexpected();
        if (next_skipping(c, Tok::linebreak) != Tok::lt) return unexpected();
      }
      return set(VOS_XML_START_STATEMENT, -1, nullptr, 0);
    }
    case VOS_XML_START_STATEMENT: {
      // The slash is skipped, so "</log>" gives the same element item as "<log>".
      if (next_skipping(c, Tok::slash, &start, &size) != Tok::name) return unexpected();
      return set(VOS_XML_ELEMENT, vos_parser_element_with_len(start, size), start, size);
    }
    case VOS_XML_ELEMENT:
    case VOS_XML_VALUE: {
      // An element or a value may be followed by another attribute or by the end of the tag. For
      // <at all="7"> the items are start, element 2, attribute 5, value "7" and end. The slash of
      // "<log/>" is skipped and leaves no item.
      Tok t;
      do t = next(c, &start, &size);
      while (t == Tok::slash || t == Tok::linebreak);
      if (t == Tok::name)
        return set(VOS_XML_ATTRIBUTE, vos_parser_attribute_with_len(start, size), start, size);
      if (t == Tok::gt) return set(VOS_XML_END_STATEMENT, -1, nullptr, 0);
      return unexpected();
    }
    case VOS_XML_ATTRIBUTE: {
      if (next_skipping(c, Tok::linebreak) != Tok::eq) return unexpected();
      if (next(c) != Tok::quote) return unexpected();
      // Taken straight after the opening quote, without going through next, so leading blanks stay
      // part of the value.
      const char* text = c.p;
      uint32_t n = 0;
      while (n < c.left && text[n] != '"' && text[n] != '<') ++n;
      c.advance(n);
      // The scan also stops at '<' and at the end of the text, so a missing closing quote is
      // caught here.
      if (next(c) != Tok::quote) return unexpected();
      // A value made only of line breaks is reported with length 0, though text still points at
      // it. An empty value leaves the flag true and gives 0 as well.
      bool only_breaks = true;
      for (uint32_t i = 0; i < n; ++i)
        if (!is_break(text[i])) only_breaks = false;
      return set(VOS_XML_VALUE, -1, text, only_breaks ? 0 : n);
    }
    case VOS_XML_END_STATEMENT: {
      const char* text = c.p;
      uint32_t n = 0;
      bool data = false;
      // Line breaks alone between two tags give no item, but blanks count as data: a line feed and
      // two spaces before '<' become a characters item of length 3.
      while (n < c.left && text[n] != '<') {
        if (!is_break(text[n])) data = true;
        ++n;
      }
      if (data) {
        c.advance(n);
        return set(VOS_XML_CHARACTERS, -1, text, n);
      }
      c.advance(n);
      Tok t = next(c);
      if (t == Tok::end) return 0;
      if (t != Tok::lt) return unexpected();
      return set(VOS_XML_START_STATEMENT, -1, nullptr, 0);
    }
    case VOS_XML_CHARACTERS: {
      // The characters item ran up to '<' or the end of the text, so only these two can follow
      // while the caller leaves the cursor alone.
      Tok t = next(c);
      if (t == Tok::end) return 0;
      if (t != Tok::lt) return unexpected();
      return set(VOS_XML_START_STATEMENT, -1, nullptr, 0);
    }
    default:
      printf("Unexpected item type\n");
      return 1;
  }
}

int32_t with_len(const char* text, uint32_t length, const char (*table)[VOS_TAG_WIDTH],
                 uint32_t count) {
  if (!text) return -1;
  // The name lies inside the input without a terminator, so it is copied and closed with a NUL for
  // the lookup. Names over 63 characters are compared by their first 63, while the item keeps the
  // full length.
  char name[VOS_BXML_NAME_MAX + 1];
  uint32_t n = length < VOS_BXML_NAME_MAX ? length : VOS_BXML_NAME_MAX;
  memcpy(name, text, n);
  name[n] = 0;
  return vos_parser_tag(name, table, count);
}

}  // namespace

// Call this again before reusing the item for another text, since a kind left from the last one
// would start the reader in the middle.
int32_t vos_parser_bxml_init(vos_parser_bxml_item_t* item) {
  if (!item) return -1;
  *item = vos_parser_bxml_item_t{0, -1, nullptr, 0};
  return 1;
}

int32_t vos_parser_bxml_parse(const char** cursor, uint32_t* length,
                              vos_parser_bxml_item_t* item) {
  return parse(cursor, length, item, true);
}

int32_t vos_parser_bxml_parse_no_header(const char** cursor, uint32_t* length,
                                        vos_parser_bxml_item_t* item) {
  return parse(cursor, length, item, false);
}

int32_t vos_parser_element(const char* name) {
  return vos_parser_tag(name, kElements, VOS_BXML_ELEMENTS);
}

int32_t vos_parser_attribute(const char* name) {
  return vos_parser_tag(name, kAttributes, VOS_BXML_ATTRIBUTES);
}

int32_t vos_parser_element_with_len(const char* text, uint32_t length) {
  return with_len(text, length, kElements, VOS_BXML_ELEMENTS);
}

int32_t vos_parser_attribute_with_len(const char* text, uint32_t length) {
  return with_len(text, length, kAttributes, VOS_BXML_ATTRIBUTES);
}

void vos_parser_print_item(const vos_parser_bxml_item_t* item) {
  // Indexed by kind, so the order must follow the enum. Entry 0 is a filler, as kinds start at 1.
  static const char* const kNames[] = {nullptr,
                                       "VOS_XML_START_STATEMENT",
                                       "VOS_XML_END_STATEMENT",
                                       "VOS_XML_ELEMENT",
                                       "VOS_XML_ATTRIBUTE",
                                       "VOS_XML_VALUE",
                                       "VOS_XML_CHARACTERS"};
  // The range check must come before kNames is indexed.
  if (!item || item->kind < 1 || item->kind > 6) {
    printf("Unexpected item\n");
    return;
  }
  // The text has no terminator, so the length goes to printf as the precision, which must be an
  // int.
  int len = static_cast<int>(item->length);
  const char* text = item->text ? item->text : "";
  switch (item->kind) {
    case VOS_XML_ELEMENT:
    case VOS_XML_ATTRIBUTE:
      printf("%s: \"%.*s\" id=%d\n", kNames[item->kind], len, text, item->code);
      break;
    case VOS_XML_VALUE:
    case VOS_XML_CHARACTERS:
      printf("%s: \"%.*s\"\n", kNames[item->kind], len, text);
      break;
    default:
      printf("%s\n", kNames[item->kind]);
  }
  fflush(stdout);
}
