/*
 * Cuts a URL, and then its query, by writing NULs over separators in the caller's buffer, so the
 * resulting pointers live only as long as that buffer. A failure may leave the text partly cut and
 * the record partly filled, so the results count only after a 0.
 */
#include "url.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

int url_parse(url_parts_t* parts, char* url) {
  if (!parts || !url) return -1;
  *parts = url_parts_t{};
  if (char* hash = strchr(url, '#')) {
    *hash = '\0';
    parts->fragment = hash + 1;
  }
  // The fragment went first, so a '?' behind '#' stays part of it.
  if (char* question = strchr(url, '?')) {
    *question = '\0';
    parts->query = question + 1;
  }
  if (url[0] == '/') {
    parts->path = url + 1;
    return 0;
  }
  char* colon = strchr(url, ':');
  if (!colon || colon == url || strncmp(colon + 1, "//", 2) != 0 || colon[3] == '\0') return -1;
  *colon = '\0';
  parts->scheme = url;
  char* authority = colon + 3;
  if (char* slash = strchr(authority, '/')) {
    *slash = '\0';
    parts->path = slash + 1;
  }
  char* host = authority;
  // The last '@' counts: "u:p@q@h" gives password "p@q" and host "h".
  if (char* at = strrchr(authority, '@')) {
    *at = '\0';
    host = at + 1;
    if (authority[0] == '\0') return -1;
    char* separator = strchr(authority, ':');
    if (!separator) return -1;
    *separator = '\0';
    parts->user = authority;
    parts->password = separator + 1;
  }
  if (host[0] == '\0') return -1;
  if (char* port = strchr(host, ':')) {
    *port = '\0';
    if (!isdigit(static_cast<unsigned char>(port[1]))) return -1;
    parts->port = static_cast<uint32_t>(strtoul(port + 1, nullptr, 10));
  }
  if (host[0] == '\0') return -1;
  parts->host = host;
  return 0;
}

int url_split_query(char* text, char separator, url_query_pair_t* pairs, int max) {
  if (!text || text[0] == '\0' || !pairs || max < 1) return -1;
  int count = 0;
  char* rest = text;
  while (rest) {
    char* cut = nullptr;
    // The last place takes the rest uncut: "a&b&c" with max 2 gives "a" and "b&c".
    if (max >= 2 && count < max - 1) {
      cut = strchr(rest, separator);
      if (cut) *cut = '\0';
    }
    pairs[count].name = rest;
    pairs[count].value = nullptr;
    if (char* equal = strchr(rest, '=')) {
      *equal = '\0';
      pairs[count].value = equal + 1;
    }
    ++count;
    rest = cut ? cut + 1 : nullptr;
  }
  return count;
}
