// libmibhost: the extension module of the net-snmp agent (loaded with a "dlmod mibhost" line).
//
// Life cycle, all in the agent's thread: init_mibhost writes the version file, reads the agent's
// configuration, sets the library's SNMP time-out and retries, connects to wardend (seven
// attempts 10 s apart, then the process ends with status 1), registers the notification sender
// and the MIB modules in their fixed order, and arms the one-second readiness alarm.
// deinit_mibhost releases the table modules and the channel.
#pragma once

#include "mibhost_conf.h"

extern "C" {
void init_mibhost(void);
void deinit_mibhost(void);
}

constexpr const char* MIBHOST_VERSION_PATH = "/tmp/mibhost_vers.txt";
constexpr int MIBHOST_CONNECT_ATTEMPTS = 7;
constexpr unsigned MIBHOST_CONNECT_PAUSE_S = 10;

// 1 once the readiness alarm has run (the agent has finished its own start-up).
int mibhost_handlers_ready();

// The management-station settings read from the agent configuration at start; the station
// cache owns them once it exists. Agent thread only.
mibhost_agent_conf& mibhost_agent_settings();

// Rewrites the agent configuration the agent was started with from mibhost_agent_settings().
// 0 on success, -1 on failure (logged). Called by the apply thread.
int write_config_data();
