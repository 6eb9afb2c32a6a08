#include "mibhost_log.h"

#include "mibhost_job.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {
constexpr size_t kLineMax = 2048;  // a longer line is cut: these are log lines, not values
}

void mibhost_log(int priority, const char* format, ...) {
  char line[kLineMax];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) return;
  if (mibhost_job_on_agent_thread()) {
    snmp_log(priority, "%s", line);
    return;
  }
  std::string text(line);
  if (!mibhost_job_post([priority, text] { snmp_log(priority, "%s", text.c_str()); })) {
    // The agent's thread cannot take it: the line still shows, on the agent's standard error.
    fprintf(stderr, "%s", line);
  }
}
