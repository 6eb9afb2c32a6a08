// Small helpers of the wardend tests: a private temporary directory, whole-file reads, and the
// files a program started now would inherit.
#pragma once

#include <expat.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// What a shell started now has open, as paths: the descriptors wardend would hand to every tool
// it runs.
inline std::vector<std::string> inherited_files() {
  std::vector<std::string> out;
  FILE* p = popen("for f in /proc/$$/fd/*; do readlink \"$f\"; done", "re");
  if (!p) return out;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::string path = line;
    if (!path.empty() && path.back() == '\n') path.pop_back();
    out.push_back(path);
  }
  pclose(p);
  return out;
}
