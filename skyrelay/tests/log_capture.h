// Captures skyrelay's log records: the log is opened with LOG_PERROR towards the capture of
// testing/include/log_capture.h.
#pragma once

#include "gwtest/log_capture.h"
#include "logr.h"

#include <syslog.h>

class LogCapture : public gwtest::LogCapture {
public:
    explicit LogCapture(unsigned level = 7) { open_log("test", level, LOG_PERROR, LOG_LOCAL1); }
};
