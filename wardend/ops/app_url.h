// URLs as wardend stores and uses them: the file name a URL names, the stored form of '&'
// ("Jg==", which keeps the echoes of the variables valid XML) and the form a URL may take in a
// log line.
#pragma once

#include <cstddef>

constexpr size_t APP_URL_ROOM = 500;   // longest URL the transfer features handle, with its NUL

// The file name of url (cut in place): the value of the first query pair (at most 5, split at
// '&') whose name contains "name" in any case, else the path after the host. 0 with the name in
// out (at most size characters); -1 size below the URL's length, -2 a missing argument, -3 a
// malformed URL, -4 no name, or a name with a ".." component (so that it can never lead out of
// the directory the caller puts in front of it).
int app_url_to_filename(char* url, char* out, size_t size);
// Every '&' after the first character becomes "Jg==" (and back); the text stays within room.
void app_url_ampersand_encode(char* text, size_t room);
void app_url_ampersand_decode(char* text, size_t room);
// url with its user information (a password, often) replaced by "***", for log lines; url
// itself when it has none. out: room for size bytes.
const char* app_url_for_log(const char* url, char* out, size_t size);
