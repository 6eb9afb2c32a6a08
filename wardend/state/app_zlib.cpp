#include "app_zlib.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "app_log.h"
#include "vos_system.h"

namespace {

constexpr int kTooLarge = -101;   // an output beyond its bound (not a zlib code)

void zerr(int code) {
  switch (code) {
    case kTooLarge: APP_ERROR("Uncompressed data larger than allowed "); break;
    case Z_ERRNO: APP_ERROR("Error writing stdxxx "); break;
    case Z_STREAM_ERROR: APP_ERROR("Invalid compression level "); break;
    case Z_DATA_ERROR: APP_ERROR("Invalid or incomplete deflate data "); break;
    case Z_MEM_ERROR: APP_ERROR("Out of memory "); break;
    case Z_VERSION_ERROR: APP_ERROR("zlib version mismatch! "); break;
    default: break;
  }
}

int def(FILE* in, FILE* out) {
  z_stream s{};
  int r = deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (r != Z_OK) return r;
  unsigned char src[APP_ZLIB_CHUNK], dst[APP_ZLIB_CHUNK];
  int flush;
  do {
    s.avail_in = static_cast<uInt>(fread(src, 1, sizeof src, in));
    if (ferror(in)) {
      deflateEnd(&s);
      return Z_ERRNO;
    }
    flush = feof(in) ? Z_FINISH : Z_NO_FLUSH;
    s.next_in = src;
    do {
      s.avail_out = sizeof dst;
      s.next_out = dst;
      deflate(&s, flush);
      size_t have = sizeof dst - s.avail_out;
      if (fwrite(dst, 1, have, out) != have || ferror(out)) {
        deflateEnd(&s);
        return Z_ERRNO;
      }
    } while (s.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&s);
  return Z_OK;
}

int inf(FILE* in, FILE* out, uint64_t limit) {
  uint64_t written = 0;
  z_stream s{};
  int r = inflateInit2(&s, 15 + 16);
  if (r != Z_OK) return r;
  unsigned char src[APP_ZLIB_CHUNK], dst[APP_ZLIB_CHUNK];
  do {
    s.avail_in = static_cast<uInt>(fread(src, 1, sizeof src, in));
    if (ferror(in)) {
      inflateEnd(&s);
      return Z_ERRNO;
    }
    if (s.avail_in == 0) {   // the input ends before the stream does
      inflateEnd(&s);
      return Z_DATA_ERROR;
    }
    s.next_in = src;
    do {
      s.avail_out = sizeof dst;
      s.next_out = dst;
      r = inflate(&s, Z_NO_FLUSH);
      if (r == Z_NEED_DICT) r = Z_DATA_ERROR;
      if (r == Z_DATA_ERROR || r == Z_MEM_ERROR || r == Z_STREAM_ERROR) {
        inflateEnd(&s);
        return r;
      }
      size_t have = sizeof dst - s.avail_out;
      written += have;
      if (written > limit) {
        inflateEnd(&s);
        return kTooLarge;
      }
      if (fwrite(dst, 1, have, out) != have || ferror(out)) {
        inflateEnd(&s);
        return Z_ERRNO;
      }
    } while (s.avail_out == 0);
  } while (r != Z_STREAM_END);
  inflateEnd(&s);
  return Z_OK;
}

// Runs the codec from source into a new file at tmp, synced; the file is removed on any failure.
// 0 or the codec's zlib code; -100 when a file cannot be opened. tmp may lie in /tmp, where anyone
// can plant a name: whatever is there goes, and the file is made new (O_EXCL), never written
// through a link or into someone else's file. Readable by the group too: the SNMP agent, which
// reads the files handed to it after it gave up root, runs in wardend's group.
int run(const std::function<int(FILE*, FILE*)>& codec, const std::string& source, const std::string& tmp) {
  FILE* in = fopen(source.c_str(), "rbe");
  if (in) unlink(tmp.c_str());
  int fd = in ? open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640) : -1;
  FILE* out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!in || !out) {
    APP_ERROR("fopen error ");
    if (in) fclose(in);
    if (fd >= 0) {
      close(fd);
      unlink(tmp.c_str());
    }
    return -100;
  }
  int r = codec(in, out);
  fclose(in);
  if (r == Z_OK && (fflush(out) != 0 || fsync(fileno(out)) != 0)) r = Z_ERRNO;
  if (fclose(out) != 0 && r == Z_OK) r = Z_ERRNO;
  if (r != Z_OK) {
    zerr(r);
    unlink(tmp.c_str());
  }
  return r;
}

}  // namespace

int app_zlib_compress(char* path) {
  const std::string source = path;
  const std::string tmp = source + ".tp";
  const std::string target = source + ".gz";
  if (run(def, source, tmp) != Z_OK) return 1;
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    APP_ERROR("rename %s: %s ", tmp.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return 1;
  }
  unlink(source.c_str());
  memcpy(path + source.size(), ".gz", 4);
  APP_INFO("gzip %s done ", source.c_str());
  return 0;
}

int app_zlib_uncompress(char* path, uint64_t max_bytes) {
  const std::string source = path;
  if (source.find(".gz") == std::string::npos) {
    APP_ERROR("%s is not a gziped file ", path);
    return 1;
  }
  const std::string target = source.substr(0, source.size() - 3);
  const std::string tmp = target + ".tp";
  if (run([max_bytes](FILE* in, FILE* out) { return inf(in, out, max_bytes); }, source, tmp) != Z_OK) return 1;
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    APP_ERROR("rename %s: %s ", tmp.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return 1;
  }
  unlink(source.c_str());
  path[target.size()] = '\0';
  APP_INFO("unzip %s done ", target.c_str());
  return 0;
}

int app_zlib_unpacked_size(const char* path, uint64_t limit, uint64_t* size) {
  FILE* in = fopen(path, "rbe");
  if (!in) {
    APP_ERROR("fopen error ");
    return -1;
  }
  z_stream s{};
  int r = inflateInit2(&s, 15 + 16);
  uint64_t total = 0;
  unsigned char src[APP_ZLIB_CHUNK], dst[APP_ZLIB_CHUNK];
  bool member_ended = false;
  while (r == Z_OK && total <= limit) {
    if (s.avail_in == 0) {
      s.avail_in = static_cast<uInt>(fread(src, 1, sizeof src, in));
      s.next_in = src;
      if (ferror(in)) r = Z_ERRNO;
      // The end of the file: fine right after a member, a cut stream otherwise.
      if (s.avail_in == 0) break;
    }
    if (member_ended) {   // another member follows, as gzip and tar read it
      inflateReset(&s);
      member_ended = false;
    }
    s.avail_out = sizeof dst;
    s.next_out = dst;
    r = inflate(&s, Z_NO_FLUSH);
    total += sizeof dst - s.avail_out;
    if (r == Z_STREAM_END) {
      member_ended = true;
      r = Z_OK;
    } else if (r == Z_BUF_ERROR) {
      r = Z_OK;   // no progress possible without more input
    } else if (r == Z_NEED_DICT) {
      r = Z_DATA_ERROR;
    }
  }
  inflateEnd(&s);
  fclose(in);
  if (total > limit) {
    *size = limit + 1;
    return 1;
  }
  if (r != Z_OK || !member_ended) {
    zerr(r == Z_OK ? Z_DATA_ERROR : r);
    APP_ERROR("%s holds no valid gzip data ", path);
    return -1;
  }
  *size = total;
  return 0;
}

int app_zlib_tar_call(const char* archive, const char* directory) {
  const char* const argv[] = {"tar", "-x", "-z", "-f", archive, "-C", directory, nullptr};
  int status = vos_util_system_argv(argv);
  if (status != 0)
    APP_ERROR("tar decompression error %d for %s in folder %s ", status, archive, directory);
  return status;
}
