/*
 * Builds, splits and rewrites path texts, and opens, copies, moves, lists and inspects files on
 * top of POSIX calls. Copy and move share prepare, which brings both paths into slash form and
 * makes the destination's directories, before copy_file or rename does the work; the two helpers
 * that take directories join their paths and use the same entry points. Path work is done in
 * std::string, and counted turns a result into the block the caller receives. Result slots are
 * cleared before the parameters are checked, so a failed call leaves null or zero there.
 */
#include "vos_fs.h"

#include "vos_mem.h"
#include "vos_str.h"
#include "vos_trace.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#define VOS_TRACE_MODULE "src/vos_fs"

namespace {

// The buffer of this size sits on the stack of each copy_file call, so concurrent copies share
// nothing.
constexpr size_t kCopyChunk = 10240;

bool is_sep(char c) { return c == '/' || c == '\\'; }

// A null text gives an empty string. One character replaces one, so offsets stay those of the
// input; vos_fs_chreldir relies on this to point back into the caller's path.
std::string slashes(const char* s) {
  std::string out = s ? s : "";
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// Copies the text with its NUL into a counted block; null when the allocator refuses, which
// callers with a status result turn into -2.
char* counted(const std::string& s) {
  char* out = nullptr;
  if (!vos_os_malloc(&out, s.size() + 1)) return nullptr;
  memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// Splits a relative path; false on an empty component ("a//b").
bool split(const std::string& path, std::vector<std::string>& parts, bool& trailing) {
  parts.clear();
  size_t start = 0;
  trailing = false;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) {
      if (start < path.size()) parts.push_back(path.substr(start));
      // "a/b/" gives a and b, then start equals the size 4 and trailing is set. An empty path
      // gives no parts and no trailing flag, so callers that need a name test parts.empty() as
      // well.
      trailing = start == path.size() && !path.empty();
      return true;
    }
    // A leading slash ends up here too, because the first component would be empty.
    if (end == start) return false;
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

// Creates every directory of an absolute path, without changing the current directory.
int make_dirs(const std::string& abs) {
  std::string at;
  // Starts past the leading slash, since the root exists. "/a/b/" makes "/a", then "/a/b"; the
  // empty component after the last slash is skipped by end > pos, as are doubled slashes.
  size_t pos = 1;
  while (pos <= abs.size()) {
    size_t end = abs.find('/', pos);
    if (end == std::string::npos) end = abs.size();
    if (end > pos) {
      at = abs.substr(0, end);
      // EEXIST is accepted instead of testing first, so two threads making the same path do not
      // fail each other.
      if (mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) {
        VOS_ERROR("Can't create directory \"%s\" : %s", at.c_str(), strerror(errno));
        return -1;
      }
      // EEXIST is also the answer for a plain file of that name. stat follows links, so a link to
      // a directory passes.
      struct stat sb {};
      if (stat(at.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
        VOS_ERROR("Can't change directory \"%s\" : %s", at.c_str(), "Not a directory");
        return -1;
      }
    }
    pos = end + 1;
  }
  return 1;
}

// Keeps the last slash: "/a/b.c" gives "/a/". A name without a slash gives an empty string, which
// prepare refuses.
std::string dir_part(const std::string& p) {
  size_t at = p.find_last_of('/');
  return at == std::string::npos ? std::string() : p.substr(0, at + 1);
}

// One generator per thread, so no lock is needed. The mask leaves four hex digits: underscore,
// digits and NUL take 6 of the 8 bytes.
std::string random_suffix() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  char b[8];
  snprintf(b, sizeof b, "_%04x", static_cast<unsigned>(gen() & 0xFFFF));
  return b;
}

// lstat looks at the name itself, so a link whose target is gone still counts as taken.
bool exists(const std::string& p) {
  struct stat sb {};
  return lstat(p.c_str(), &sb) == 0;
}

// Expects slash-form paths and existing destination directories. 1 needs every byte written and a
// successful close; whatever was opened is closed on each way out.
int copy_file(const std::string& src, const std::string& dst) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    VOS_ERROR("Can't open source file \"%s\" : %s", src.c_str(), strerror(errno));
    return -1;
  }
  struct stat si {}, sd {};
  // Copying a file onto itself would truncate it before reading it.
  if (fstat(in, &si) == 0 && stat(dst.c_str(), &sd) == 0 && si.st_dev == sd.st_dev &&
      si.st_ino == sd.st_ino) {
    close(in);
    VOS_ERROR("Can't copy \"%s\" onto itself", src.c_str());
    return -1;
  }
  // O_TRUNC empties an existing destination at once, so this comes after the source has been
  // opened and compared with it.
  int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    close(in);
    VOS_ERROR("Can't open dest file \"%s\" : %s", dst.c_str(), strerror(errno));
    return -1;
  }
  char buf[kCopyChunk];
  int rc = 1;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      VOS_ERROR("Can't read source file \"%s\" : %s", src.c_str(), strerror(errno));
      rc = -1;
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked: with n 10240 and 4096 taken, the next call offers the
    // remaining 6144.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      // Zero counts as failure too, since going on could repeat the same call without progress.
      if (w <= 0) {
        VOS_ERROR("Can't write dest file \"%s\" : %s", dst.c_str(), strerror(errno));
        rc = -1;
        break;
      }
      off += w;
    }
    // The break after a failed write leaves only the inner loop; this one ends the copy.
    if (rc < 0) break;
  }
  close(in);
  // close stands first in the test so that it also runs after a failed copy. Its result matters
  // because some file systems report a failed write only here; rc > 0 avoids a second message.
  if (close(out) != 0 && rc > 0) {
    VOS_ERROR("Can't write dest file \"%s\" : %s", dst.c_str(), strerror(errno));
    rc = -1;
  }
  return rc;
}

// Steps shared by copy and move: checks, and the destination's directories.
int prepare(const char* source, const char* destination, const char* invalid,
            std::string& src, std::string& dst) {
  if (!source || !*source || !destination || !*destination) {
    VOS_ERROR("%s", invalid);
    return -3;
  }
  VOS_DEBUG("Copying file \"%s\" to \"%s\"", source, destination);
  src = slashes(source);
  dst = slashes(destination);
  std::string dir = dir_part(dst);
  if (dir.empty()) {
    VOS_ERROR("Invalid destination filename");
    return -3;
  }
  // A relative destination such as "a/b" gets -1, while a bare "b", having no directory part,
  // already got -3.
  if (dir[0] != '/') {
    VOS_ERROR("Invalid directory name \"%s\"", dir.c_str());
    return -1;
  }
  return make_dirs(dir);
}

// Runs op on sdir/name and ddir/name. name may contain directories of its own; prepare then
// creates them below ddir.
int in_dirs(const char* sdir, const char* name, const char* ddir,
            int (*op)(const char*, const char*)) {
  if (!sdir || !*sdir || !name || !*name || !ddir || !*ddir) {
    VOS_ERROR("Invalid parameter");
    return -3;
  }
  if (is_sep(name[0])) {
    VOS_ERROR("Invalid relative filename \"%s\"", name);
    return -3;
  }
  auto join = [name](const char* d) {
    std::string s = d;
    if (!is_sep(s.back())) s += '/';
    return s + name;
  };
  // The joined strings are temporaries that live until op returns, so op must not keep their
  // pointers.
  return op(join(sdir).c_str(), join(ddir).c_str());
}

}  // namespace

struct vos_dir_t {
  DIR* stream;
};

// Puts one slash between the parts: "/x/" and "/y/" give "/x/y", or "/x/y/" with trailing set. A
// lone "/" survives as the root. One null part counts as empty; two give null.
char* vos_fs_cat_name(const char* a, const char* b, int trailing) {
  if (!a && !b) return nullptr;
  std::string sa = slashes(a), sb = slashes(b);
  while (!sa.empty() && sa.back() == '/' && sa.size() > 1) sa.pop_back();
  size_t lead = 0;
  // Without a first part, b keeps its leading slashes and so stays absolute.
  if (sa.empty()) {
    std::string out = sb;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    if (trailing && (out.empty() || out.back() != '/')) out += '/';
    return counted(out);
  }
  while (lead < sb.size() && sb[lead] == '/') ++lead;
  sb.erase(0, lead);
  std::string out = sa;
  if (!sb.empty()) {
    if (out.empty() || out.back() != '/') out += '/';
    out += sb;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (trailing && (out.empty() || out.back() != '/')) out += '/';
  return counted(out);
}

FILE* vos_fs_open(const char* path, const char* mode) {
  if (!path || !mode) return nullptr;
  std::string m = std::string(mode) + "e";
  return fopen(path, m.c_str());
}

int vos_fs_close_file(FILE** file) {
  if (file && *file) {
    fclose(*file);
    *file = nullptr;
  }
  return 1;
}

int vos_fs_unlink(const char* path) { return path ? unlink(path) : -1; }

// Enters each directory right after making it, so the next component is relative to it. A failure
// part way leaves the process in the last directory entered.
int vos_fs_chreldir(const char* path, const char** filename) {
  if (filename) *filename = nullptr;
  if (!path) {
    VOS_ERROR("Invalid directory/file name");
    return -1;
  }
  if (is_sep(path[0])) {
    VOS_ERROR("Not a relative directory/file name");
    return -1;
  }
  std::vector<std::string> parts;
  bool trailing = false;
  if (!split(slashes(path), parts, trailing)) {
    VOS_ERROR("Invalid directory/file name");
    return -1;
  }
  // With filename, the last component stays out of the walk: "a/b/c" enters a and b. After a
  // trailing slash every component is walked, and only then does -3 report the missing name.
  size_t dirs = (filename && !trailing && !parts.empty()) ? parts.size() - 1 : parts.size();
  for (size_t i = 0; i < dirs; ++i) {
    const std::string& c = parts[i];
    if (mkdir(c.c_str(), 0777) != 0 && errno != EEXIST) {
      VOS_ERROR("Can't create directory \"%s\" : %s", c.c_str(), strerror(errno));
      return -1;
    }
    if (chdir(c.c_str()) != 0) {
      VOS_ERROR("Can't change directory \"%s\" : %s", c.c_str(), strerror(errno));
      return -1;
    }
  }
  // The position is counted from the end: for "a/bc", 4 - 2 points at "bc" inside the caller's own
  // text, so it is valid as long as path is.
  if (filename) {
    if (trailing || parts.empty()) {
      VOS_ERROR("Filename length is 0");
      return -3;
    }
    *filename = path + (strlen(path) - parts.back().size());
  }
  return 1;
}

int vos_fs_chdir(const char* path) {
  if (!path || !*path) {
    VOS_ERROR("Invalid directory name");
    return -1;
  }
  if (!is_sep(path[0])) {
    VOS_ERROR("Invalid directory name \"%s\"", path);
    return -1;
  }
  // The walk is relative, so it starts at the root. Extra leading separators are skipped
  // afterwards because split would refuse them as empty components.
  if (chdir("/") != 0) return -1;
  const char* rest = path;
  while (is_sep(*rest)) ++rest;
  if (!*rest) return 1;
  return vos_fs_chreldir(rest, nullptr);
}

int vos_fs_open_file(FILE** file, const char* dir, const char* relative, const char* mode) {
  if (file) *file = nullptr;
  if (!file || !dir || !*dir || !relative || !*relative || !mode) {
    VOS_ERROR("Invalid parameter dirname=\"%s\" filename=\"%s\"", dir ? dir : "",
              relative ? relative : "");
    return -3;
  }
  if (!is_sep(dir[0])) {
    VOS_ERROR("Invalid directory name \"%s\"", dir);
    return -1;
  }
  if (is_sep(relative[0])) {
    VOS_ERROR("Not a relative directory/file name");
    return -1;
  }
  std::vector<std::string> parts;
  bool trailing = false;
  std::string rel = slashes(relative);
  // Here split serves as a check: doubled slashes and a missing file name are refused before
  // anything is created on disk.
  if (!split(rel, parts, trailing)) {
    VOS_ERROR("Invalid directory/file name");
    return -1;
  }
  if (trailing || parts.empty()) {
    VOS_ERROR("Filename length is 0");
    return -3;
  }
  std::string base = slashes(dir);
  if (base.back() != '/') base += '/';
  std::string full = base + rel;
  // The directory part of the joined path covers dir and the directories inside relative, so one
  // pass makes them all.
  int rc = make_dirs(dir_part(full));
  if (rc < 0) return rc;
  *file = vos_fs_open(full.c_str(), mode);
  if (!*file) {
    VOS_ERROR("Cant open file \"%s\" : %s", full.c_str(), strerror(errno));
    return -1;
  }
  return 1;
}

int vos_fs_filestat(const char* dir, const char* name, uint32_t* type, uint32_t* size,
                    uint32_t* permissions, uint32_t* mtime) {
  for (uint32_t* p : {type, size, permissions, mtime})
    if (p) *p = 0;
  if (!dir || !name || !type || !size || !permissions || !mtime) {
    VOS_ERROR("Invalid filename");
    return -1;
  }
  char* path = vos_fs_cat_name(dir, name, 0);
  if (!path) return -2;
  struct stat sb {};
  int rc = 1;
  if (stat(path, &sb) != 0) {
    VOS_ERROR("Can't obtain file stats for file \"%s\" : %s", path, strerror(errno));
    rc = -1;
  } else {
    *type = S_ISDIR(sb.st_mode) ? VOS_FS_TYPE_DIR : VOS_FS_TYPE_FILE;
    *size = static_cast<uint32_t>(sb.st_size);
    *permissions = sb.st_mode & 0777;
    *mtime = static_cast<uint32_t>(sb.st_mtime);
  }
  vos_os_free(&path);
  return rc;
}

int vos_fs_filesize(const char* path, uint32_t* size) {
  if (size) *size = 0;
  if (!path || !*path || !size) {
    VOS_ERROR("Invalid filename");
    return -3;
  }
  struct stat sb {};
  if (stat(path, &sb) != 0) {
    VOS_ERROR("Can't obtain file stats for file \"%s\" : %s", path, strerror(errno));
    return -1;
  }
  // A directory has an st_size as well, so it is refused rather than reported as a file length.
  if (S_ISDIR(sb.st_mode)) {
    VOS_ERROR("%s is a directory", path);
    return -1;
  }
  *size = static_cast<uint32_t>(sb.st_size);
  return 1;
}

int vos_fs_copy(const char* source, const char* destination) {
  std::string src, dst;
  int rc = prepare(source, destination, "Invalid filename while copying file", src, dst);
  if (rc < 0) return rc;
  return copy_file(src, dst);
}

int vos_fs_mv(const char* source, const char* destination) {
  std::string src, dst;
  int rc = prepare(source, destination, "Invalid filename while moving file", src, dst);
  if (rc < 0) return rc;
  // rename cannot cross file systems, so any failure falls back to copying. The source is removed
  // only after a complete copy; a failed copy leaves it in place.
  if (rename(src.c_str(), dst.c_str()) == 0) return 1;
  if (copy_file(src, dst) < 0) return -1;
  if (unlink(src.c_str()) != 0) {
    VOS_ERROR("Can't remove \"%s\" : %s", src.c_str(), strerror(errno));
    return -1;
  }
  return 1;
}

int vos_fs_mv_dir(const char* sdir, const char* name, const char* ddir) {
  return in_dirs(sdir, name, ddir, vos_fs_mv);
}

int vos_fs_cp_dir(const char* sdir, const char* name, const char* ddir) {
  return in_dirs(sdir, name, ddir, vos_fs_copy);
}

// Backslashes are replaced in the caller's own buffer, so path must be writable. The handle goes
// back through vos_fs_closedir, which ends the stream as well.
vos_dir_t* vos_fs_opendir(char* path) {
  if (!path) return nullptr;
  for (char* p = path; *p; ++p)
    if (*p == '\\') *p = '/';
  DIR* d = opendir(path);
  if (!d) return nullptr;
  vos_dir_t* h = nullptr;
  if (!vos_os_malloc(&h, sizeof *h)) {
    closedir(d);
    return nullptr;
  }
  h->stream = d;
  return h;
}

// The name belongs to the stream and may be overwritten by the next read, so copy it to keep it.
// Null means the end, a read error or a null handle. Type 0 is DT_UNKNOWN, which some file systems
// give for real entries.
const char* vos_fs_readdir_and_type(vos_dir_t* dir, uint8_t* type) {
  if (type) *type = 0;
  if (!dir) return nullptr;
  dirent* e = readdir(dir->stream);
  if (!e) return nullptr;
  if (type) *type = e->d_type;
  return e->d_name;
}

const char* vos_fs_readdir(vos_dir_t* dir) { return vos_fs_readdir_and_type(dir, nullptr); }

void vos_fs_closedir(vos_dir_t** dir) {
  if (!dir || !*dir) return;
  closedir((*dir)->stream);
  vos_os_free(dir);
}

// "a.b/c.txt" with "bak" gives "a.b/c.bak". The extension is passed without its dot; a null one
// leaves a name ending in a dot.
int vos_fs_change_extension(const char* name, const char* extension, char** result,
                            int unique) {
  if (result) *result = nullptr;
  if (!name || !result) {
    VOS_ERROR("Invalid filename");
    return -3;
  }
  std::string n = name;
  size_t dot = n.find_last_of('.');
  size_t sep = n.find_last_of("/\\");
  // A dot before the last separator belongs to a directory: in "a.b/c" dot is 1 and sep is 3, so
  // nothing is cut.
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) n.erase(dot);
  // Names such as ".x" or "d/.x" are all extension and leave nothing to build on.
  if (n.empty() || (sep != std::string::npos && n.size() == sep + 1)) {
    VOS_ERROR("Invalid filename");
    return -3;
  }
  std::string ext = std::string(".") + (extension ? extension : "");
  std::string out = n + ext;
  // The suffix goes before the extension, as in "c_1f2e.bak", and is drawn again while that name
  // exists.
  if (unique) {
    while (exists(out)) out = n + random_suffix() + ext;
  }
  *result = counted(out);
  return *result ? 1 : -2;
}

int vos_fs_change_filename(const char* path, const char* name, char** result) {
  if (result) *result = nullptr;
  if (!path || !*path || !name || !result) {
    VOS_ERROR("Invalid filename");
    return -3;
  }
  std::string p = path;
  size_t sep = p.find_last_of("/\\");
  std::string out = (sep == std::string::npos ? std::string() : p.substr(0, sep + 1)) + name;
  *result = counted(out);
  return *result ? 1 : -2;
}

int vos_fs_extract_both_dir_and_filename(const char* path, char** result) {
  if (result) *result = nullptr;
  if (!path || !*path || !result) {
    VOS_ERROR("Invalid filename");
    return -3;
  }
  std::string p = path;
  size_t sep = p.find_last_of("/\\");
  size_t cut = sep == std::string::npos ? 0 : sep + 1;
  char* out = nullptr;
  // Two extra bytes hold the two NULs. For "/a/b.c" cut is 3: the directory and its NUL fill bytes
  // 0 to 3, the name and its NUL bytes 4 to 7. Without a separator the directory part is empty.
  if (!vos_os_malloc(&out, p.size() + 2)) return -2;
  memcpy(out, p.data(), cut);
  out[cut] = 0;
  memcpy(out + cut + 1, p.data() + cut, p.size() - cut);
  out[p.size() + 1] = 0;
  *result = out;
  return 1;
}

// Needs a separator with a name after it, unlike the one-block variant. dir may be null when only
// the name is wanted.
int vos_fs_extract_dir_and_filename(const char* path, char** dir, char** name) {
  if (dir) *dir = nullptr;
  if (name) *name = nullptr;
  std::string p = path ? path : "";
  size_t sep = p.find_last_of("/\\");
  if (!name || p.empty() || sep == std::string::npos || sep + 1 == p.size()) {
    VOS_ERROR("Invalid filename");
    return -3;
  }
  if (dir) {
    *dir = counted(p.substr(0, sep + 1));
    if (!*dir) return -2;
  }
  *name = counted(p.substr(sep + 1));
  // Both texts or none: a directory already stored is released, which also clears its slot.
  if (!*name) {
    if (dir) vos_os_free(dir);
    return -2;
  }
  return 1;
}
