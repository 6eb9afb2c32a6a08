// Fuzz target of the received compressed files (the radio and VPN configurations the manager
// sends): the input is the ".gz" file. Its decompression never crashes and never leaves a part
// under either name: either the whole output replaces the input, which compresses and
// decompresses back to the same bytes, or the input stays and nothing else is there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "app_zlib.h"
#include "fuzz_quiet.h"

namespace {

const std::string kDir = "/tmp/fuzz_wardend_gzip";

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void write_all(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || (size && write(fd, data, size) != static_cast<ssize_t>(size))) abort();
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mkdir(kDir.c_str(), 0700);
  const std::string plain = kDir + "/vpn_conf.txt", gz = plain + ".gz";
  for (const std::string& f : {plain, gz, plain + ".tp", gz + ".tp"}) unlink(f.c_str());
  write_all(gz, data, size);
  char path[256];
  snprintf(path, sizeof path, "%s", gz.c_str());
  if (app_zlib_uncompress(path) == 0) {
    if (plain != path || !exists(plain) || exists(plain + ".tp")) abort();
    const std::string content = read_all(plain);
    if (app_zlib_compress(path) != 0 || gz != path || exists(plain)) abort();
    if (app_zlib_uncompress(path) != 0 || read_all(plain) != content) abort();
  } else {
    if (gz != path || exists(plain) || exists(plain + ".tp")) abort();
    if (read_all(gz) != std::string(reinterpret_cast<const char*>(data), size)) abort();
  }
  return 0;
}
