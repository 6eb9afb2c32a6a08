// Small helpers of the wardend tests: a private temporary directory and whole-file reads.
#pragma once

#include <expat.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

struct TempDir {
  std::string path;
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/wardend-test-XXXXXX";
    char* p = mkdtemp(pattern.data());
    path = p ? p : "";
  }
  ~TempDir() {
    nftw(path.c_str(), [](const char* f, const struct stat*, int, FTW*) { return remove(f); }, 16,
         FTW_DEPTH | FTW_PHYS);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Whether the text is one complete, well-formed XML document.
inline bool well_formed(const std::string& text) {
  XML_Parser p = XML_ParserCreate(nullptr);
  bool ok = XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}
