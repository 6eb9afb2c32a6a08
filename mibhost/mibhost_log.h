// Log lines of the extension: through the agent's own log, prefixed with the function name and
// source line, with no blank after the bracket.
#pragma once
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#define MIBHOST_LOG(priority, format, ...) snmp_log((priority), "[%s:%d]" format, __func__, __LINE__, ##__VA_ARGS__)
