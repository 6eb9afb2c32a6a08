// Fuzz target of the var.xml loader: the input is the file. A load never crashes, keeps a file
// it refuses as var.xml.bad, and what it loaded saves and loads back to the same document.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "vos_var.h"
#include "fuzz_quiet.h"

namespace {

const char* const kDir = "/tmp/fuzz_wardend_var";

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mkdir(kDir, 0700);
  const std::string file = std::string(kDir) + "/" + VOS_VAR_FILE;
  unlink((std::string(kDir) + "/" + VOS_VAR_BAD_FILE).c_str());
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || (size && write(fd, data, size) != static_cast<ssize_t>(size))) abort();
  close(fd);
  vos_var_init(kDir);
  if (vos_var_save() != 1) abort();
  const std::string saved = read_all(file);
  if (vos_var_init(kDir) != 1) abort();
  if (vos_var_save() != 1) abort();
  if (read_all(file) != saved) abort();
  vos_var_close();
  return 0;
}
