// Captures wardend's log records, debug ones included: syslog opened with LOG_PERROR towards the
// capture of testing/include/gwtest/log_capture.h for the life of the object.
#pragma once

#include <syslog.h>

#include "gwtest/log_capture.h"

class AppLogCapture : public gwtest::LogCapture {
 public:
  AppLogCapture() {
    openlog("test", LOG_PERROR, LOG_USER);
    setlogmask(LOG_UPTO(LOG_DEBUG));
  }
  ~AppLogCapture() { closelog(); }
};
