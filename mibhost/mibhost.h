// libmibhost: the extension module of the net-snmp agent (loaded with a "dlmod mibhost" line).
//
// Life cycle, all in the agent's thread: init_mibhost hooks the job pipe of the extension's own
// threads into the agent's main loop, writes the version file, reads the agent's configuration,
// sets the library's SNMP time-out and retries, connects to wardend (seven attempts 10 s apart,
// then the process ends with status 1), registers the notification sender and the MIB modules
// in their fixed order, and arms the one-second readiness alarm. deinit_mibhost releases the
// table modules and closes the channel; the end of the channel ends the process (status 1).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
void init_mibhost(void);
void deinit_mibhost(void);

// MD5 digests over the cached configuration values and over the version list, read through
// data_station (agent's thread). length below 16: -1 and out untouched; else the first length
// bytes cleared, the digest in the first 16, and 0 on success.
int computeHashConfiguration(uint8_t* out, size_t length);
int computeHashVersions(uint8_t* out, size_t length);
}

constexpr const char* MIBHOST_VERSION_PATH = "/tmp/mibhost_vers.txt";
constexpr int MIBHOST_CONNECT_ATTEMPTS = 7;
constexpr unsigned MIBHOST_CONNECT_PAUSE_S = 10;

// Rewrites the agent configuration the agent was started with from the cached management-station
// values. 0 on success, -1 on failure (logged).
int write_config_data();
