/*
 * Runs shell commands and reads small facts about the system, mostly by letting a command write to
 * a file and reading that file back. Everything that needs a shell ends in
 * execute_and_write_result_in_file: shell_exec gives it a file named after the transaction id,
 * while the package, process and login queries go through run_to_temp, whose file disappears with
 * its holder. The remaining functions read /proc or a given file, or turn a time into a UTC form.
 * What passes between calls is kept in the variable store, under "command.transid" and
 * "command.failcause".
 */
#include "app_sys.h"

#include <crypt.h>
#include <fcntl.h>
#include <regex.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app_log.h"
#include "app_snmp_param.h"
#include "app_zlib.h"
#include "vos_var.h"

extern char** environ;

namespace {

constexpr const char* kRefused[] = {"more ", "vi ", "tail -f "};
constexpr const char* kSaltAlphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// Any constant: the salt makes the identifier.
constexpr const char* kUniqueIdKey = "wardend-unique-identifier";

// A temporary file from template, unlinked when the holder goes.
struct TempFile {
  std::string path;
  int fd = -1;
  explicit TempFile(const char* pattern) : path(pattern) {
    // mkostemp writes the name it chose over the X's in path, so path names the real file from
    // here on. Close-on-exec keeps this descriptor out of the shell, which gets only the copies
    // made on 1 and 2.
    fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) APP_ERROR("mkostemp %s: %s", pattern, strerror(errno));
  }
  ~TempFile() {
    if (fd >= 0) {
      close(fd);
      unlink(path.c_str());
    }
  }
};

// Runs command with its output in a fresh temporary file; the file (null on failure).
std::unique_ptr<TempFile> run_to_temp(const char* pattern, const char* command) {
  auto t = std::make_unique<TempFile>(pattern);
  int status = 0;
  // Only a failure to create the file or run the shell counts here; the command's own status is
  // dropped, so callers must cope with an empty file.
  if (t->fd < 0 || execute_and_write_result_in_file(t->fd, command, &status) != 0) return nullptr;
  return t;
}

// Opens the file anew by name because the descriptor in t shares its offset with the command and
// stands at the end of the output.
FILE* reopen(const TempFile& t) { return fopen(t.path.c_str(), "re"); }

void set_failcause(const char* text) {
  vos_var_set_val("command.failcause", text);
  app_snmp_get_param("command", "get_commandFailCause", "command.failcause", nullptr, nullptr);
}

}  // namespace

int execute_and_write_result_in_file(int fd, const char* command, int* status) {
  if (fd == -1) {
    APP_ERROR("Error argument fd %d", fd);
    return -1;
  }
  if (!command) {
    APP_ERROR("Error argument cmd");
    return -2;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both streams share one open file and thus one offset, so errors and output follow each other
  // instead of overwriting.
  posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
  const char* argv[] = {"/bin/sh", "-c", command, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    APP_ERROR("Can't start /bin/sh: %s", strerror(rc));
    return -3;
  }
  int s = 0;
  // A signal handled by this thread can interrupt the wait; without the retry the child would stay
  // unreaped and its status unknown.
  while (waitpid(pid, &s, 0) < 0) {
    if (errno != EINTR) {
      APP_ERROR("waitpid %d: %s", static_cast<int>(pid), strerror(errno));
      return -3;
    }
  }
  // This is the raw wait status, to be read with WIFEXITED and its kin. A command ending in "exit
  // 3" still makes this function return 0, and WEXITSTATUS(*status) is then 3.
  if (status) *status = s;
  return 0;
}

int shell_exec(const char* command) {
  if (!command) {
    APP_ERROR("Error argument cmd");
    return 1;
  }
  // The words are looked for anywhere in the line and include their trailing space, so "cat x |
  // more " is refused but "cat x | more" is not.
  for (const char* word : kRefused) {
    if (strstr(command, word)) {
      APP_INFO("Command %s not allowed", command);
      set_failcause("not allowed");
      return 1;
    }
  }
  char transid[VOS_VAR_VAL_ROOM] = "";
  vos_var_get_val("command.transid", transid);
  // Keeps the output a single name directly in /tmp: the id "a/b" gives
  // /tmp/commandOutput-a_b.txt.
  for (char* p = transid; *p; ++p)
    if (*p == '/') *p = '_';
  char path[VOS_VAR_VAL_ROOM + 64];
  snprintf(path, sizeof path - 3, APP_SYS_COMMAND_OUTPUT, transid);
  APP_INFO("Before executing command %s ", command);
  // A name in /tmp that anyone could have planted: the old entry goes (unlink does not follow a
  // link) and the file is made new, or the run fails.
  if (unlink(path) != 0 && errno != ENOENT) APP_WARNING("unlink %s: %s", path, strerror(errno));
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
  int status = 0;
  // A failed open is carried on as run = -1, so it takes the failure branch below and reports the
  // cause without a status.
  int run = fd < 0 ? -1 : execute_and_write_result_in_file(fd, command, &status);
  if (fd < 0) APP_ERROR("open %s: %s", path, strerror(errno));
  else close(fd);
  // Only a command that ran to its end with status 0 succeeded; the manager hears how the others
  // ended.
  if (run != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    APP_ERROR("Error executing command %s", command);
    if (fd >= 0) app_zlib_compress(path);
    // The plain text stays when nothing ran. A command the shell cannot find gives "execution
    // failure (exit status 127)".
    char cause[64] = "execution failure";
    if (run == 0 && WIFEXITED(status))
      snprintf(cause, sizeof cause, "execution failure (exit status %d)", WEXITSTATUS(status));
    else if (run == 0 && WIFSIGNALED(status))
      snprintf(cause, sizeof cause, "execution failure (signal %d)", WTERMSIG(status));
    set_failcause(cause);
    return 1;
  }
  if (app_zlib_compress(path) != 0) {
    set_failcause("execution failure");
    return 0;
  }
  app_snmp_get_param("command", "get_commandOutput", "command.output", nullptr, path);
  return 0;
}

int pidof_first(const char* name) {
  if (!name || !*name) return -1;
  // The name becomes part of a shell line, so this check is what keeps characters such as ';' or
  // '$' from being run.
  for (const char* p = name; *p; ++p) {
    if (!isalnum(static_cast<unsigned char>(*p)) && !strchr("._-", *p)) {
      APP_ERROR("Invalid program name %s", name);
      return -1;
    }
  }
  std::string command = std::string("pidof ") + name + " | awk '{ print $1}'";
  auto t = run_to_temp("/tmp/pidofXXXXXX", command.c_str());
  if (!t) return -1;
  FILE* f = reopen(*t);
  int pid = -1;
  if (f) {
    // With no such process the file is empty, fscanf finds no number and the result is -1.
    if (fscanf(f, "%d", &pid) != 1) pid = -1;
    fclose(f);
  }
  return pid;
}

int app_signal_named(int pid, const char* name, int sig) {
  // kill treats 0 and negative ids as process groups, so they must not get any further.
  if (pid <= 0 || !name) return -1;
  char path[32], comm[64] = "";
  snprintf(path, sizeof path, "/proc/%d/comm", pid);
  FILE* f = fopen(path, "re");
  if (f) {
    if (!fgets(comm, sizeof comm, f)) comm[0] = '\0';
    fclose(f);
  }
  // The kernel ends comm with a newline, which would spoil the comparison. A process that is gone
  // leaves comm empty and is refused below.
  comm[strcspn(comm, "\n")] = '\0';
  // comm holds at most 15 characters of the name.
  if (comm[0] == '\0' || strncmp(comm, name, 15) != 0) {
    APP_WARNING("Process %d is not %s (%s): no signal", pid, name, comm[0] ? comm : "gone");
    return -1;
  }
  if (kill(pid, sig) != 0) {
    APP_ERROR("kill %d: %s", pid, strerror(errno));
    return -1;
  }
  return 0;
}

int app_signal_pidfile(const char* path, const char* name, int sig) {
  FILE* f = path ? fopen(path, "re") : nullptr;
  int pid = 0;
  if (f) {
    if (fscanf(f, "%d", &pid) != 1) pid = 0;
    fclose(f);
  }
  if (pid <= 0) {
    APP_INFO("No process id in %s", path ? path : "(null)");
    return -1;
  }
  return app_signal_named(pid, name, sig);
}

namespace {

// Calls each(line) for the lines of opkg's listing until it returns false; the number of lines.
template <typename Each>
int opkg_listing(Each each) {
  std::string command = std::string(APP_SYS_OPKG) + " list-installed";
  auto t = run_to_temp("/tmp/listofpackagesXXXXXX", command.c_str());
  if (!t) return 0;
  FILE* f = reopen(*t);
  if (!f) return 0;
  char* line = nullptr;
  size_t cap = 0;
  int n = 0;
  // getline reuses one buffer, so the text passed to each is valid only during that call; it still
  // has its newline.
  while (getline(&line, &cap, f) >= 0) {
    ++n;
    if (!each(n, line)) break;
  }
  free(line);
  fclose(f);
  return n;
}

}  // namespace

uint8_t opkg_count_installed() {
  // The cast wraps: 300 installed packages are returned as 44.
  return static_cast<uint8_t>(opkg_listing([](int, const char*) { return true; }));
}

int opkg_installed_line(int line, char* out, size_t size) {
  if (!out || size == 0 || line < 1) return -1;
  bool found = false;
  // Each call runs opkg again, so line numbers from separate calls agree only while the installed
  // set stays the same.
  opkg_listing([&](int n, const char* text) {
    if (n != line) return true;
    size_t len = strlen(text);
    if (len > 0 && text[len - 1] == '\n') --len;   // the last line may come without one
    snprintf(out, size, "%.*s", static_cast<int>(len), text);
    found = true;
    return false;
  });
  return found ? 0 : -1;
}

int count_failed_ssh_logins(time_t hour_start) {
  char date[32];
  if (_formatLogDate(hour_start, date, sizeof date) <= 0) {
    APP_ERROR("error with _formatLogDate ");
    return 0;
  }
  // date holds only digits, '-', 'T' and ':': safe inside the quotes.
  std::string command = std::string("cat /var/log/auth* 2>/dev/null | grep -F '") + date +
                        "' | grep -E 'invalid user|Failed password' | wc -l";
  auto t = run_to_temp("/tmp/sshloginattemptsXXXXXX", command.c_str());
  if (!t) return 0;
  // t must live until the count is read, since its destructor removes the file.
  return read_count_file(t->path.c_str());
}

char* grep_regex_in_file(const char* path, const char* regex, int* end) {
  if (!path || !regex) return nullptr;
  regex_t re;
  if (regcomp(&re, regex, 0) != 0) return nullptr;
  FILE* f = fopen(path, "re");
  char* line = nullptr;
  size_t cap = 0;
  char* found = nullptr;
  while (f && getline(&line, &cap, f) >= 0) {
    regmatch_t m;
    if (regexec(&re, line, 1, &m, 0) == 0) {
      // The offset is one past the match: "id=" in "uid=7" gives 4, where the value starts.
      if (end) *end = static_cast<int>(m.rm_eo);
      found = line;
      // Ownership passes to the caller; clearing line makes the free below harmless.
      line = nullptr;
      break;
    }
  }
  free(line);
  if (f) fclose(f);
  regfree(&re);
  return found;
}

int utc_minute_of_day(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  return tm.tm_hour * 60 + tm.tm_min;
}

uint32_t utc_instant(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  // The fields sit side by side in decimal, so instants compare in time order: 1 May 2024, 13 h,
  // gives 2024050113.
  return static_cast<uint32_t>(tm.tm_year + 1900) * 1000000u + static_cast<uint32_t>(tm.tm_mon + 1) * 10000u +
         static_cast<uint32_t>(tm.tm_mday) * 100u + static_cast<uint32_t>(tm.tm_hour);
}

int _formatLogDate(time_t t, char* out, size_t size) {
  if (!out || size == 0) return 0;
  struct tm tm;
  if (!gmtime_r(&t, &tm)) return 0;
  // strftime returns 0 when the text does not fit, which count_failed_ssh_logins treats as an
  // error.
  return static_cast<int>(strftime(out, size, "%FT%H:", &tm));
}

uint32_t get_uptime() {
  FILE* f = fopen("/proc/uptime", "re");
  if (!f) return 0;
  double up = 0;
  if (fscanf(f, "%lf", &up) != 1) up = 0;
  fclose(f);
  return static_cast<uint32_t>(up);
}

int read_count_file(const char* path) {
  FILE* f = path ? fopen(path, "re") : nullptr;
  if (!f) return 0;
  int n = 0;
  // An unreadable file and one without a number both count as 0.
  if (fscanf(f, "%d", &n) != 1) n = 0;
  fclose(f);
  return n;
}

int read_nth_line(const char* path, int n, char* out, size_t size) {
  if (!out || size == 0) return -1;
  FILE* f = path ? fopen(path, "re") : nullptr;
  if (!f) return 0;
  // Each fgets overwrites out, newline included. A line must fit in size - 1 characters, or its
  // rest counts as the next line.
  int read = 0;
  while (read < n && fgets(out, static_cast<int>(size), f)) ++read;
  fclose(f);
  return read < n ? -1 : 0;
}

int app_make_unique_id(char* out, size_t length) {
  if (!out) return 1;
  uint32_t w[2];
  w[0] = static_cast<uint32_t>(time(nullptr));
  // The salt takes only 30 bits of w[0]; this moves the time's top two bits to bits 16 and 17 of
  // w[1], mixed with the process id.
  w[1] = ((w[0] >> 14) & 0x30000u) ^ static_cast<uint32_t>(getpid());
  char salt[12] = "$1$";
  // Each character takes six bits, an index into the 64-character alphabet: the first five from
  // w[0], the last three from w[1].
  for (int i = 0; i < 8; ++i) salt[3 + i] = kSaltAlphabet[(w[i / 5] >> (6 * (i % 5))) & 63];
  salt[11] = '\0';
  // crypt_data is large, so it stays off the thread's stack; make_unique also zeroes it, as
  // crypt_r requires before first use.
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_r(kUniqueIdKey, salt, data.get());
  // libxcrypt returns a text starting with '*' on failure rather than null.
  if (!hash || hash[0] != '$' || strlen(hash) < 12) {
    APP_ERROR("crypt failed");
    return 1;
  }
  const char* part = hash + 12;   // after "$1$", the 8 salt characters and '$'
  // Each hash character becomes two digits, so a length of 16 uses 8 characters; '.' is written as
  // "2E".
  size_t n = length / 2;
  if (strlen(part) < n) {
    APP_ERROR("crypt hash too short");
    return 1;
  }
  for (size_t i = 0; i < n; ++i) snprintf(out + 2 * i, 3, "%02X", static_cast<unsigned char>(part[i]));
  out[2 * n] = '\0';
  return 0;
}

void app_get_string_var_or_default(const char* name, char* out, const char* fallback) {
  if (!out) return;
  // Any result but 2 means no text variable, and whatever out holds is then replaced; a null
  // fallback gives an empty text.
  if (vos_var_get_val(name, out) != 2) snprintf(out, VOS_VAR_VAL_ROOM, "%s", fallback ? fallback : "");
}
