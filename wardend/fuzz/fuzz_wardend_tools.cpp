// Fuzz target of what wardend reads from the distribution's tools and helper scripts: the input
// is a tool's output, the first byte saying whose: the modem-information script's (the cellular
// bearer of the management link), opkg's listing of the installed packages (the versions table:
// the count and a single line), or pidof's (the process a signal goes to). opkg and pidof run for
// real, through the shell and PATH as wardend runs them: first on PATH are stand-ins, cat under
// their names, and the file each is asked for in the current directory ("list-installed",
// "skyrelay") holds the input. The modem-information script's output is read as wardend reads
// its pipe.
//
// Oracles: a bearer is one of the numbers the MIB knows; a package line is a part of its line of
// the listing, terminated within the room given, and the count is the listing's lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app_info.h"
#include "app_sys.h"
#include "fuzz_quiet.h"

namespace {

const char kBin[] = "/tmp/fuzz_tools";

void write_file(const char* path, const void* bytes, size_t size) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || (size > 0 && write(fd, bytes, size) != static_cast<ssize_t>(size)) || close(fd) != 0) abort();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size() - 1;
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_logs();
  mkdir(kBin, 0700);
  for (const char* tool : {"/opkg", "/pidof"}) {
    const std::string at = std::string(kBin) + tool;
    unlink(at.c_str());
    if (symlink("/bin/cat", at.c_str()) != 0) abort();
  }
  const char* path = getenv("PATH");
  setenv("PATH", (std::string(kBin) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t which = data[0] % 4 < 2 ? 0 : data[0] % 4 - 1;   // the reads that run no tool, half the time
  const size_t room = data[1] % 64 + 1;
  const std::string output(reinterpret_cast<const char*>(data + 2), size - 2);
  // The tools run where their files are; libFuzzer's own paths stay as they were given.
  const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0 || chdir(kBin) != 0) abort();
  switch (which) {
    case 0: {
      FILE* f = fmemopen(const_cast<char*>(output.data()), output.size(), "r");
      if (f == nullptr) return 0;   // an empty output: nothing to read
      const int bearer = app_info_bearer_of_modem_info(f);
      fclose(f);
      if (bearer != 0 && bearer != 1 && bearer != 4 && bearer != 5) abort();
      break;
    }
    case 1: {
      // Lines are what getline gives: a NUL inside one ends its text for the versions table.
      write_file("list-installed", output.data(), output.size());
      const std::vector<std::string> lines = lines_of(output);
      if (opkg_count_installed() != static_cast<uint8_t>(lines.size())) abort();
      const int line = data[1] / 64 + 1;
      std::string out(room + 8, '\x7f');
      const int rc = opkg_installed_line(line, &out[0], room);
      if (out.compare(room, 8, std::string(8, '\x7f')) != 0) abort();
      if ((rc == 0) != (static_cast<size_t>(line) <= lines.size())) abort();
      if (rc == 0) {
        const size_t length = strnlen(out.c_str(), room);
        if (length == room || lines[line - 1].compare(0, length, out, 0, length) != 0) abort();
      }
      break;
    }
    default:
      write_file("skyrelay", output.data(), output.size());
      pidof_first("skyrelay");
      break;
  }
  if (fchdir(here) != 0) abort();
  close(here);
  return 0;
}
