// gzip files in place (zlib deflate and inflate with the gzip wrapper) and the unpacking of
// compressed tar archives.
//
// Neither direction ever leaves a partial output under its final name: the output is written
// under the name with ".tp" added and renamed when complete; on failure it is removed and the
// input stays. Results: 0 success, 1 failure (logged once).
#pragma once

constexpr unsigned APP_ZLIB_CHUNK = 16384;

// path: a writable text with room for 3 more characters; becomes the ".gz" name.
int app_zlib_compress(char* path);
// path must contain ".gz"; the output name is path without its last three characters, and
// path becomes that name.
int app_zlib_uncompress(char* path);
// Unpacks a gzip-compressed tar archive into directory with the system's tar program; the
// names go to it as separate arguments, never through a shell. tar's exit status.
int app_zlib_tar_call(const char* archive, const char* directory);
