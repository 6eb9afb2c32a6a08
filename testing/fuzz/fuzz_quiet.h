// The log sinks of the code under a fuzz target made silent, without a switch of the program's
// own, so that no line per input is written anywhere: vos's trace lines (standard output, which
// libFuzzer does not use) go to /dev/null, and the syslog socket /dev/log, where wardend's lines
// go, is covered by /dev/null in the target's private mount namespace (scripts/fuzz runs the
// targets in testing/inns), so that none reaches the machine's log. The lines are still formatted
// (syslog formats before it sends), so their format strings stay exercised. libFuzzer's own
// output and the sanitizers' reports (standard error) stay as they are.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

inline void fuzz_quiet_logs() {
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || dup2(null, STDOUT_FILENO) < 0) abort();
  close(null);
  // Only inside testing/inns: the same mount outside it would cover the machine's log socket.
  // Where /dev/log leads into the private /run (journald's link), there is nothing to cover.
  const char* inns = getenv("GW_INNS");
  struct stat st;
  if (inns != nullptr && strcmp(inns, "1") == 0 && stat("/dev/log", &st) == 0 &&
      mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr) != 0)
    abort();
}
