// Fuzz target of the URLs a manager sets (update source, file exchange source and destination,
// spectrum destination) as wardend uses them: the stored form of '&' and back, the form a log
// line shows, the URL's parts and query pairs, and the name of the file a download is written to
// (put after the download directory). The input is the text the manager sent; the first byte
// chooses the room of the file name (the transfer functions give APP_URL_ROOM).
//
// Oracles: the stored form and the name stay within their rooms and are terminated; a text
// without "Jg==" comes back from its stored form unchanged; a name is a part of the URL, never
// empty, and never has a ".." component (it must not lead out of the download directory); a log
// form of a URL with user information shows "***" in its place.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app_url.h"
#include "url.h"
#include "fuzz_quiet.h"

namespace {

bool has_parent_component(const std::string& name) {
  size_t start = 0;
  for (;;) {
    const size_t end = name.find('/', start);
    if (name.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t name_room = data[0] % 2 ? APP_URL_ROOM : data[0] / 2 + 1;
  // The manager's text as the store keeps it: a terminated text within APP_URL_ROOM.
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.substr(0, strnlen(text.c_str(), APP_URL_ROOM - 1));

  // Stored with each '&' (after the first character) as "Jg==", and read back.
  char stored[APP_URL_ROOM];
  memcpy(stored, text.c_str(), text.size() + 1);
  app_url_ampersand_encode(stored, sizeof stored);
  if (strnlen(stored, sizeof stored) == sizeof stored) abort();
  const std::string encoded = stored;
  app_url_ampersand_decode(stored, sizeof stored);
  if (strnlen(stored, sizeof stored) == sizeof stored || strlen(stored) > encoded.size()) abort();
  std::string expected_back;
  for (size_t i = 0; i < text.size(); ++i) expected_back += text[i] == '&' && i > 0 ? std::string("Jg==") : text.substr(i, 1);
  const bool whole = expected_back.size() < sizeof stored && text.find("Jg==", 1) == std::string::npos;
  if (whole && (encoded != expected_back || text != stored)) abort();

  // The log form.
  char shown[APP_URL_ROOM];
  app_url_for_log(text.c_str(), shown, sizeof shown);
  if (strnlen(shown, sizeof shown) == sizeof shown) abort();

  // The parts, as the transfer functions see them.
  std::string parts_copy = text;
  url_parts_t parts;
  if (url_parse(&parts, &parts_copy[0]) == 0) {
    if (parts.user != nullptr) {
      const std::string log(shown);
      const size_t scheme = log.find("://");
      if (scheme == std::string::npos || log.compare(scheme + 3, 4, "***@") != 0) abort();
    }
    if (parts.query != nullptr) {
      url_query_pair_t pairs[5];
      const int n = url_split_query(parts.query, '&', pairs, 5);
      if (n > 5 || (n < 1 && parts.query[0] != '\0')) abort();
      for (int i = 0; i < n; ++i)
        if (pairs[i].name == nullptr) abort();
    }
  }

  // The name a download gets.
  std::string url = text;
  std::string name(name_room + 1, 'Z');
  const int e = app_url_to_filename(&url[0], &name[0], name_room);
  if (e == 0) {
    const size_t length = strnlen(name.c_str(), name_room);
    if (length == 0 || length >= name_room || name[name_room] != 'Z') abort();
    const std::string chosen = name.substr(0, length);
    if (has_parent_component(chosen) || text.find(chosen) == std::string::npos) abort();
  } else if (e != -1 && e != -3 && e != -4) {
    abort();
  }
  return 0;
}
