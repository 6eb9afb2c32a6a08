// Downloads and uploads of wardend over libcurl (firmware update, file exchange, spectrum
// records).
//
// Each transfer has its own context and runs on the calling thread: transfers never share a
// handle or a state, so a download of the update and one of the file exchange run side by side,
// and neither stops the other. A transfer ends on its own when it moves less than one byte per
// second for low_speed_time seconds (libcurl's low-speed limit; the start counts), and when its
// abort test asks for it: libcurl consults the test at least once a second through its progress
// callback, also while no data arrives. Only http, https and ftp are fetched; redirects are
// followed (at most CURL_FILE_MAX_REDIRECTS) to the same schemes only. An HTTP error status
// fails the transfer.
#pragma once

#include <cstdint>

constexpr long CURL_FILE_LOW_SPEED_TIME = 600;                  // seconds without data
constexpr int64_t CURL_FILE_MAX_SIZE = int64_t{256} << 20;      // bytes of one download
constexpr int CURL_FILE_SETUP_ERROR = 97;                       // an upload that cannot be set up
constexpr long CURL_FILE_MAX_REDIRECTS = 5;
constexpr const char* CURL_FILE_PROTOCOLS = "http,https,ftp";

// The abort test: -1 stops the transfer (libcurl then ends it with "aborted by callback").
typedef int (*curl_file_abort_t)(void* argument);

struct curl_file_options_t {
  curl_file_abort_t abort_test = nullptr;
  void* abort_argument = nullptr;
  long low_speed_time = CURL_FILE_LOW_SPEED_TIME;
  int64_t max_size = CURL_FILE_MAX_SIZE;
};

// done: 1 after a complete download (upload: 1 success, -1 failure), else -1; result: libcurl's
// code (0 success).
struct curl_file_result_t {
  int done;
  int result;
};

// Fetches url into path (created, never through a symbolic link; truncated). Whatever ends the
// transfer short (error, inactivity, abort, size cap) removes path. options may be null.
// A null url or path: (-1, 2), logged.
curl_file_result_t curl_get_file(const char* url, const char* path, const curl_file_options_t* options);
// Posts path as the part "file" of a multipart form to url, without "Expect: 100-continue".
// (1, 0) on success; (-1, CURL_FILE_SETUP_ERROR) when it cannot be set up; else (-1, code).
curl_file_result_t curl_post_file(const char* path, const char* url, const curl_file_options_t* options);
// libcurl's text for a result code.
const char* curl_file_error_text(int code);
