// wardend's log lines: syslog records that begin with the function and line of the caller.
// The program opens the log (identity, options, facility); before that, glibc's defaults hold.
#pragma once

#include <syslog.h>

#define APP_LOG(level, fmt, ...) syslog(level, "[%s:%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)
#define APP_ERROR(fmt, ...) APP_LOG(LOG_ERR, fmt, ##__VA_ARGS__)
#define APP_WARNING(fmt, ...) APP_LOG(LOG_WARNING, fmt, ##__VA_ARGS__)
#define APP_INFO(fmt, ...) APP_LOG(LOG_INFO, fmt, ##__VA_ARGS__)
#define APP_DEBUG(fmt, ...) APP_LOG(LOG_DEBUG, fmt, ##__VA_ARGS__)
