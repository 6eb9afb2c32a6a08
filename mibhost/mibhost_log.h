// Log lines of the extension: through the agent's own log, prefixed with the function name and
// source line, with no blank after the bracket. A line written on one of the extension's own
// threads is formatted there and written by the agent's thread (mibhost_job.h), in order.
#pragma once
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

void mibhost_log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

#define MIBHOST_LOG(priority, format, ...) mibhost_log((priority), "[%s:%d]" format, __func__, __LINE__, ##__VA_ARGS__)
// The same without the prefix, for the lines whose text is fixed as it is.
#define MIBHOST_LOG_RAW(priority, format, ...) mibhost_log((priority), format, ##__VA_ARGS__)
