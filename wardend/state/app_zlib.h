// gzip files in place (zlib deflate and inflate with the gzip wrapper) and the unpacking of
// compressed tar archives.
//
// Neither direction ever leaves a partial output under its final name: the output is written
// under the name with ".tp" added and renamed when complete; on failure it is removed and the
// input stays. Results: 0 success, 1 failure (logged once).
#pragma once

#include <cstdint>

constexpr unsigned APP_ZLIB_CHUNK = 16384;
constexpr uint64_t APP_ZLIB_NO_LIMIT = UINT64_MAX;

// path: a writable text with room for 3 more characters; becomes the ".gz" name.
int app_zlib_compress(char* path);
// path must contain ".gz"; the output name is path without its last three characters, and
// path becomes that name. An output that would grow beyond max_bytes is a failure: a file from
// outside may unpack to far more than it holds.
int app_zlib_uncompress(char* path, uint64_t max_bytes = APP_ZLIB_NO_LIMIT);
// The number of bytes the gzip file at path unpacks to (every member of it), counted no further
// than limit + 1 and written nowhere: 0 with *size; 1 when it is larger than limit (*size is then
// limit + 1); -1 when the file cannot be read or holds no valid gzip data (logged).
int app_zlib_unpacked_size(const char* path, uint64_t limit, uint64_t* size);
// Unpacks a gzip-compressed tar archive into directory with the system's tar program; the
// names go to it as separate arguments, never through a shell. tar's exit status.
int app_zlib_tar_call(const char* archive, const char* directory);
