/*
 * Takes the file name out of a URL, swaps '&' for its stored form and back inside a caller's
 * buffer, and masks user information for log lines. Encoding and decoding share one replacement
 * loop, which logs the text through the masked form before and after each step. No state is kept
 * between calls: results go into buffers the caller owns, within the sizes the caller gives.
 */
#include "app_url.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app_log.h"
#include "url.h"

namespace {

constexpr int kQueryPairs = 5;

// Compares whole components between slashes, so "a/../b" is caught at its second component while
// "..a" and "a..b" pass.
bool has_parent_component(const char* name) {
  const char* p = name;
  while (*p) {
    const char* end = strchr(p, '/');
    size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    if (n == 2 && p[0] == '.' && p[1] == '.') return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}

bool contains_name(const char* text) {
  for (const char* p = text; *p; ++p)
    if (strncasecmp(p, "name", 4) == 0) return true;
  return false;
}

// Replaces each from (after the first character) by to, keeping the text within room.
void replace_all(char* text, size_t room, const char* from, const char* to, bool encoding) {
  if (!text || room == 0) return;
  size_t from_n = strlen(from), to_n = strlen(to);
  std::string s(text, strnlen(text, room - 1));
  size_t pos = 1;
  char shown[APP_URL_ROOM];
  while ((pos = s.find(from, pos)) != std::string::npos && pos < room - 1) {
    if (encoding)
      APP_INFO("Character '&' encountered in %s ! Will be encoded in Jg== ! \n",
               app_url_for_log(s.c_str(), shown, sizeof shown));
    else
      APP_INFO("Characters 'Jg==' encountered in %s ! Will be decoded as '&' ! \n",
               app_url_for_log(s.c_str(), shown, sizeof shown));
    s.replace(pos, from_n, to);
    // Encoding adds three characters per '&'; the cut leaves one byte of room for the NUL that
    // memcpy copies at the end.
    if (s.size() > room - 1) s.resize(room - 1);
    if (encoding)
      APP_INFO("new string : %s\n", app_url_for_log(s.c_str(), shown, sizeof shown));
    else
      APP_INFO("new string : %s \n", app_url_for_log(s.c_str(), shown, sizeof shown));
    // Steps over the text just put in, so that it is not searched again: "a&b" matches at 1,
    // becomes "aJg==b", and the search goes on at 5.
    pos += to_n;
  }
  memcpy(text, s.c_str(), s.size() + 1);
}

}  // namespace

int app_url_to_filename(char* url, char* out, size_t size) {
  if (!url || !out) return -2;
  if (size < strlen(url)) return -1;
  out[0] = '\0';
  url_parts_t parts;
  if (url_parse(&parts, url) != 0) {
    APP_ERROR("Could not parse url !\n");
    return -3;
  }
  const char* name = nullptr;
  url_query_pair_t pairs[kQueryPairs];
  int n = parts.query ? url_split_query(parts.query, '&', pairs, kQueryPairs) : -1;
  for (int i = 0; i < n && !name; ++i)
    if (contains_name(pairs[i].name) && pairs[i].value) name = pairs[i].value;
  if (!name) name = parts.path;
  // A path can hold several components, so the whole name is checked; out is still the empty
  // string when -3 or -4 is returned.
  if (!name || name[0] == '\0' || has_parent_component(name)) return -4;
  snprintf(out, size, "%s", name);
  return 0;
}

void app_url_ampersand_encode(char* text, size_t room) { replace_all(text, room, "&", "Jg==", true); }

void app_url_ampersand_decode(char* text, size_t room) { replace_all(text, room, "Jg==", "&", false); }

const char* app_url_for_log(const char* url, char* out, size_t size) {
  if (!url || !out || size == 0) return "";
  const char* authority = strstr(url, "://");
  const char* at = nullptr;
  if (authority) {
    authority += 3;
    size_t n = strcspn(authority, "/?#");
    for (const char* p = authority; p < authority + n; ++p)
      if (*p == '@') at = p;
  }
  if (!at) {
    snprintf(out, size, "%s", url);
  } else {
    snprintf(out, size, "%.*s***%s", static_cast<int>(authority - url), url, at);
  }
  return out;
}
