// URL splitting for the transfer functions: the parts of a URL and the pairs of its query, both
// as pointers into the caller's text, which is cut in place (no allocation).
#pragma once

#include <cstdint>

struct url_parts_t {
  char* scheme;
  char* user;
  char* password;
  char* host;
  uint32_t port;   // 0 when absent
  char* path;      // without its leading '/'
  char* query;
  char* fragment;
};

struct url_query_pair_t {
  char* name;
  char* value;   // null when the pair has no '='
};

// 0, or -1 for a malformed URL (no "scheme://host", empty user information or user
// information without ':', empty host, port without digits). An absent part is null.
int url_parse(url_parts_t* parts, char* url);
// Cuts text at each separator into at most max pairs (the last keeps the rest; max below 2 gives
// one pair) and each pair at its first '='. The number of pairs, -1 for an empty or null text.
int url_split_query(char* text, char separator, url_query_pair_t* pairs, int max);
