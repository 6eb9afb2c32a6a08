/*
 * Formats trace lines, drops those the level excludes, and writes the rest to standard output and,
 * when a directory is set, to a file. The level functions go through vline() to emit(), which
 * opens, rotates and writes the file under the mutex in the shared TraceState. A file count above
 * 0 gives time-stamped files with the oldest removed; 0 gives a single file, renamed when the day
 * changes. vos_trace_init comes first, as it creates the mutex and the directory.
 */
#include "vos_trace.h"

#include "vos_mem.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class Level { fatal, error, warning, info, debug, dump };

struct TraceState {
  vos_mutex_t mutex = nullptr;
  uint32_t level = VOS_TRACE_DEFAULT_LEVEL;
  // Above 0, how many files are kept; 0 selects the single file at single_path.
  uint32_t nb_file = VOS_TRACE_DEFAULT_NB_FILE;
  // Bytes after which a stamped file is replaced; the single file has no size limit.
  uint32_t size_file = VOS_TRACE_DEFAULT_SIZE_FILE;
  std::string prefix = "traceagent";
  std::string root, sub, full;
  // have_full says that files may be opened in full. It is cleared when an open fails and by
  // vos_trace_end, and lines then go to standard output alone.
  bool have_root = false, have_full = false;
  std::string single_path;
  FILE* file = nullptr;
  uint32_t written = 0;
  // UTC date on which the single file was opened; it names the archive.
  struct tm file_date {};
};

TraceState& st() {
  static TraceState s;
  return s;
}

struct Guard {
  vos_mutex_t m;
  explicit Guard(vos_mutex_t mu) : m(mu) { vos_os_mutex_lock(m); }
  ~Guard() { vos_os_mutex_unlock(m); }
};

struct tm utc_now() {
  time_t now = time(nullptr);
  struct tm t {};
  gmtime_r(&now, &t);
  return t;
}

// One generator per thread, so drawing needs no lock. Gives an underscore and four hex digits,
// such as "_0a3f".
std::string random_hex4() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  char b[8];
  snprintf(b, sizeof b, "_%04x", static_cast<unsigned>(gen() & 0xFFFF));
  return b;
}

// A trace file is created fresh: never through a link, never over someone else's file.
FILE* open_new(const std::string& path, bool truncate) {
  // O_EXCL makes an existing name fail with EEXIST, which open_file relies on to try another; the
  // single file is emptied instead.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : O_EXCL);
  int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "w");
  if (!f) close(fd);
  return f;
}

// Makes room for one new file; nb_file must be above 0. With a limit of 5 and 7 files present,
// three passes remove three and leave 4. Every regular file whose name starts with the prefix
// counts.
void remove_oldest_until_room(TraceState& s) {
  // The bound ends the loop when unlink keeps failing and the count does not drop.
  for (int pass = 0; pass < 100; ++pass) {
    DIR* d = opendir(s.full.c_str());
    if (!d) return;
    uint32_t count = 0;
    std::string oldest;
    time_t oldest_time = 0;
    while (dirent* e = readdir(d)) {
      if (strncmp(e->d_name, s.prefix.c_str(), s.prefix.size()) != 0) continue;
      std::string p = s.full + e->d_name;
      struct stat sb {};
      if (lstat(p.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
      ++count;
      if (oldest.empty() || sb.st_mtime < oldest_time) {
        oldest = p;
        oldest_time = sb.st_mtime;
      }
    }
    closedir(d);
    if (count < s.nb_file) return;
    unlink(oldest.c_str());
    if (count - 1 < s.nb_file) return;
  }
}

// Called with the mutex held and no file open.
void open_file(TraceState& s) {
  s.written = 0;
  if (!s.have_full) return;
  if (s.nb_file > 0) {
    remove_oldest_until_room(s);
    struct tm t = utc_now();
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string base = s.full + s.prefix + "-" + stamp;
    std::string name = base;
    // Two files opened within one second share a stamp, so the second gets a random suffix. An
    // error other than an existing name ends the attempts.
    for (int tries = 0; tries < 1000; ++tries) {
      s.file = open_new(name, false);
      if (s.file || errno != EEXIST) break;
      name = base + random_hex4();
    }
  } else {
    s.file_date = utc_now();
    s.file = open_new(s.single_path, true);
  }
  if (!s.file) {
    // Plain printf, because the trace functions would take the mutex that is already held here.
    printf("trace file open error : %s\n", strerror(errno));
    s.have_full = false;
  }
}

void archive_single(TraceState& s) {
  fclose(s.file);
  s.file = nullptr;
  char date[48];
  snprintf(date, sizeof date, "%04d%02d%02d", s.file_date.tm_year + 1900, s.file_date.tm_mon + 1,
           s.file_date.tm_mday);
  // A file opened on 5 March 2024 becomes traceagent-20240305.txt under the default prefix.
  std::string to = s.full + s.prefix + "-" + date + ".txt";
  if (rename(s.single_path.c_str(), to.c_str()) != 0)
    printf("Can't move file from \"%s\" to \"%s\" : %s\r\n", s.single_path.c_str(), to.c_str(),
           strerror(errno));
}

void emit(std::string& line) {
  TraceState& s = st();
  {
    Guard g(s.mutex);
    struct tm now = utc_now();
    if (s.file && s.nb_file == 0 && now.tm_mday != s.file_date.tm_mday) archive_single(s);
    // Files are opened by the first line that needs one, not by vos_trace_init.
    if (!s.file) open_file(s);
    if (s.file) {
      fwrite(line.data(), 1, line.size(), s.file);
      s.written += static_cast<uint32_t>(line.size());
      // Flushed per line, so lines already written survive a crash of the process.
      fflush(s.file);
      // Checked after the write, so a line is not split between files: with a limit of 1000, 990
      // bytes plus a line of 80 closes the file at 1070.
      if (s.nb_file > 0 && s.written >= s.size_file) {
        fclose(s.file);
        s.file = nullptr;
        open_file(s);
      }
    }
  }
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

const char* word(Level l) {
  switch (l) {
    case Level::fatal: return "FATAL";
    case Level::error: return "ERROR";
    case Level::warning: return "WARNING";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::dump: return "DUMP";
  }
  return "";
}

// Level 0 lets fatal, error and warning through, 1 adds info, and 2 or more adds debug and dump.
bool enabled(Level l) {
  uint32_t level = st().level;
  if (l == Level::info) return level != 0;
  if (l == Level::debug || l == Level::dump) return level >= 2;
  return true;
}

// The path is cut to 150 characters so that the line number still fits: 15 for the stamp, 7 for
// the longest word, 150, 11 for the number and 4 colons make 187 of the 256 bytes.
std::string head(Level l, const char* file, int line) {
  struct tm t = utc_now();
  char b[256];
  if (l == Level::info)
    snprintf(b, sizeof b, "%04d%02d%02d-%02d%02d%02d:INFO:", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  else
    snprintf(b, sizeof b, "%04d%02d%02d-%02d%02d%02d:%s:%.150s:%d:", t.tm_year + 1900,
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, word(l), file ? file : "",
             line);
  return b;
}

void vline(Level l, const char* file, int line, const char* fmt, va_list ap) {
  if (!enabled(l)) return;
  std::string text = head(l, file, line);
  char body[VOS_TRACE_LINE_MAX + 1];
  vsnprintf(body, sizeof body, fmt, ap);
  text += body;
  // The limit covers head and body together; the newline comes on top of it.
  if (text.size() > VOS_TRACE_LINE_MAX) text.resize(VOS_TRACE_LINE_MAX);
  text += '\n';
  emit(text);
}

}  // namespace

#define VOS_TRACE_LEVEL_FN(name, lvl)                                  \
  void name(const char* file, int line, const char* fmt, ...) {        \
    va_list ap;                                                        \
    va_start(ap, fmt);                                                 \
    vline(lvl, file, line, fmt, ap);                                   \
    va_end(ap);                                                        \
  }

VOS_TRACE_LEVEL_FN(vos_trace_error, Level::error)
VOS_TRACE_LEVEL_FN(vos_trace_warning, Level::warning)
VOS_TRACE_LEVEL_FN(vos_trace_debug, Level::debug)

void vos_trace_info(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vline(Level::info, nullptr, 0, fmt, ap);
  va_end(ap);
}

void vos_trace_fatal(const char* file, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vline(Level::fatal, file, line, fmt, ap);
  va_end(ap);
  TraceState& s = st();
  // Kept locked until the process ends, so a line from another thread cannot reopen the file after
  // it is closed.
  vos_os_mutex_lock(s.mutex);
  if (s.file) fclose(s.file);
  s.file = nullptr;
  exit(1);
}

void vos_trace_dump(const char* file, int line, const void* bytes, uint32_t count) {
  if (!enabled(Level::dump)) return;
  std::string text = head(Level::dump, file, line);
  const auto* b = static_cast<const unsigned char*>(bytes);
  // A byte takes three characters, such as "0A ", and the loop stops before one would pass the
  // line limit; the remaining bytes are dropped. A null pointer gives the head alone.
  for (uint32_t i = 0; b && i < count && text.size() + 3 <= VOS_TRACE_LINE_MAX; ++i) {
    char hex[4];
    snprintf(hex, sizeof hex, "%02X ", b[i]);
    text += hex;
  }
  text += '\n';
  emit(text);
}

// Goes to standard output alone, with no stamp and whatever the level.
void vos_trace_printf(const char* fmt, ...) {
  char body[VOS_TRACE_LINE_MAX + 1];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(body, sizeof body, fmt, ap);
  va_end(ap);
  Guard g(st().mutex);
  printf("%s\n", body);
  fflush(stdout);
}

void vos_trace_init(const char* root, const char* sub) {
  TraceState& s = st();
  // Created once and kept by later calls. The test itself is not locked, so the first call belongs
  // before other threads trace.
  if (!s.mutex) s.mutex = vos_os_mutex_create("trace");
  {
    Guard g(s.mutex);
    struct stat sb {};
    // The root must already exist; mkdir below creates just the last directory of the path.
    if (root && sub && stat(root, &sb) == 0) {
      s.root = root;
      if (s.root.empty() || s.root.back() != '/') s.root += '/';
      s.sub = sub;
      if (s.sub.empty() || s.sub.back() != '/') s.sub += '/';
      s.have_root = true;
      s.full = s.root + s.sub;
      if (mkdir(s.full.c_str(), 0777) == 0 || errno == EEXIST) {
        s.have_full = true;
        if (s.nb_file == 0) s.single_path = s.full + "/" + s.prefix + ".txt";
      }
    }
  }
  // Outside the guarded block, because vos_trace_printf takes the same mutex.
  if (!s.have_full) vos_trace_printf("trace path invalid, use stdout");
}

void vos_trace_init_prefixe(const char* root, const char* sub, const char* prefix) {
  size_t n = prefix ? strlen(prefix) : 0;
  // Set before vos_trace_init, which builds single_path from it. A prefix that is null, empty or
  // too long leaves the previous one in use.
  if (n >= 1 && n <= VOS_TRACE_PREFIX_MAX) st().prefix = prefix;
  vos_trace_init(root, sub);
}

void vos_trace_level(uint32_t level) {
  Guard g(st().mutex);
  st().level = level;
}

void vos_trace_nb_file(uint32_t count) {
  Guard g(st().mutex);
  st().nb_file = count;
  // vos_trace_init builds this path only if the count was already 0, so a later change to 0 has to
  // do it here.
  if (count == 0 && st().have_full) st().single_path = st().full + "/" + st().prefix + ".txt";
}

void vos_trace_size_file(uint32_t bytes) {
  Guard g(st().mutex);
  st().size_file = bytes;
}

void vos_trace_flush() {
  Guard g(st().mutex);
  if (st().file) fflush(st().file);
}

void vos_trace_end() {
  Guard g(st().mutex);
  if (st().file) fclose(st().file);
  st().file = nullptr;
  // Keeps the next line from opening a new file; tracing to files resumes after another
  // vos_trace_init.
  st().have_full = false;
  st().full.clear();
}

void vos_trace_swap_file() {
  TraceState& s = st();
  Guard g(s.mutex);
  if (s.file) {
    if (s.nb_file == 0) {
      archive_single(s);
    } else {
      fclose(s.file);
      s.file = nullptr;
    }
  }
  // Opens the replacement at once rather than at the next line; without a valid directory it does
  // nothing.
  open_file(s);
}

// The pointer refers to the shared string itself, so it must not be kept across vos_trace_init or
// vos_trace_end.
const char* vos_trace_get_full_path() { return st().have_full ? st().full.c_str() : nullptr; }
const char* vos_trace_get_path() { return st().have_root ? st().sub.c_str() : nullptr; }
const char* vos_trace_get_root_path() { return st().have_root ? st().root.c_str() : nullptr; }
