/*
 * Runs external commands with a time limit and finds a line in a file. Each command becomes a
 * process group of its own, is polled until it ends, and is killed as a group and reaped when the
 * limit passes. Shell commands and argument lists share this path; they differ only in the argv
 * built and the text logged.
 */
#include "vos_system.h"

#include "vos_thread.h"
#include "vos_trace.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#define VOS_TRACE_MODULE "src/vos_util"

extern char** environ;

namespace {

constexpr uint32_t kPollTicks = 5;
constexpr uint32_t kTooManyAborts = 10;
std::atomic<uint32_t> g_aborted{0};

// For the log only: arguments are joined without quoting, so the result is not a command to run
// again.
std::string joined(const char* const argv[]) {
  std::string s;
  for (size_t i = 0; argv[i]; ++i) {
    if (i) s += ' ';
    s += argv[i];
  }
  return s;
}

// Blocked and ignored signals survive exec, so the child gets an empty mask and default actions.
// Group 0 makes it the leader of a new group, and descriptors from 3 up are closed in it.
pid_t spawn(const char* const argv[]) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
#ifdef __GLIBC__
  // sigfillset leaves out the two real-time signals glibc keeps for itself, and the spawned
  // child would start with them ignored; the child is a new program, so it gets them at default.
  all.__val[0] |= (1UL << (32 - 1)) | (1UL << (33 - 1));
#endif
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  // The attributes set above take effect only with these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    VOS_ERROR("Can't start \"%s\" : %s", argv[0], strerror(rc));
    return -1;
  }
  return pid;
}

// text names the command in the log lines: the shell command itself, or the joined argv.
int run(const char* const argv[], uint32_t bound_ticks, const std::string& text) {
  pid_t pid = spawn(argv);
  VOS_INFO("wait end of system call(%d):\"%s\"", static_cast<int>(pid), text.c_str());
  if (pid < 0) return -1;
  // Rounded up: 12 ticks make 3 polls, or 15 ticks of waiting. The loop checks once more after the
  // last delay, and a bound of 0 still gets one check.
  uint32_t polls = (bound_ticks + kPollTicks - 1) / kPollTicks;
  for (uint32_t i = 0; i <= polls; ++i) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // Death by a signal is reported as a shell does: SIGKILL, 9, gives 137.
      return 128 + WTERMSIG(status);
    }
    if (r < 0 && errno != EINTR) {
      VOS_ERROR("waitpid %d : %s", static_cast<int>(pid), strerror(errno));
      return -1;
    }
    if (i < polls) vos_os_wait_delay(kPollTicks);
  }
  VOS_ERROR("abort system call:%s", text.c_str());
  // The negative pid addresses the whole group, so processes started by a shell command die too.
  // The wait that follows reaps the child and leaves no zombie.
  kill(-pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  // fetch_add returns the old count, so the message is logged once, at the tenth abort, even with
  // several threads.
  if (g_aborted.fetch_add(1) + 1 == kTooManyAborts) VOS_ERROR("too much system call failure, reset");
  return VOS_SYSTEM_TIMEOUT;
}

}  // namespace

int vos_util_system_bounded(const char* const argv[], uint32_t bound_ticks) {
  if (!argv || !argv[0]) {
    VOS_ERROR("Invalid command");
    return -1;
  }
  return run(argv, bound_ticks, joined(argv));
}

int vos_util_system_argv(const char* const argv[]) {
  return vos_util_system_bounded(argv, VOS_SYSTEM_BOUND_TICKS);
}

int vos_util_system(const char* command) {
  if (!command) {
    VOS_ERROR("Invalid command");
    return -1;
  }
  const char* argv[] = {"/bin/sh", "-c", command, nullptr};
  return run(argv, VOS_SYSTEM_BOUND_TICKS, command);
}

// Returns the first line containing text, with its newline if it has one; the caller releases it
// with free. Null means no match or a file that cannot be opened.
char* vos_util_grep(const char* path, const char* text) {
  if (!path || !text) return nullptr;
  FILE* f = fopen(path, "re");
  if (!f) return nullptr;
  char* line = nullptr;
  size_t cap = 0;
  char* found = nullptr;
  while (getline(&line, &cap, f) >= 0) {
    if (strstr(line, text)) {
      found = line;
      // getline's buffer now belongs to the result; clearing line keeps the free below from
      // releasing it.
      line = nullptr;
      break;
    }
  }
  free(line);
  fclose(f);
  return found;
}
