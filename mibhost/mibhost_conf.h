// The agent's own configuration file: the informsink line (management station that receives the
// INFORMs) and the agentAddress line (the agent's UDP port) are read at start and rewritten when
// the manager applies new management-station settings. Every other line is copied verbatim.
#pragma once
#include <string>

constexpr const char* MIBHOST_CONF_DEFAULT_PATH = "/etc/snmp/snmpd.conf";
constexpr size_t MIBHOST_CONF_TEXT_MAX = 255;        // address and community, without terminator
constexpr size_t MIBHOST_CONF_FILE_MAX = 1 << 20;    // a larger agent file is refused, not cut

struct mibhost_agent_conf {
  std::string manager_address = "127.0.0.1";
  std::string community = "public";  // raw, as the agent reads it (never the escaped form)
  int manager_port = 162;
  int agent_port = 161;
  // The file has an informsink line: without one the agent has no management station, and
  // INFORMs go nowhere (the values above are then only what the MIB answers).
  bool informsink = false;
};

// The file the agent itself was started with: the first file of its -c option, else the default.
// Agent thread only (reads the library's default store).
std::string mibhost_conf_path();

// Reads the informsink and agentAddress lines into conf; other fields keep their values.
// 0 when the file was read to its end, -1 when it cannot be opened or read.
int mibhost_conf_read(const std::string& path, mibhost_agent_conf& conf);

// Rewrites the file with conf: each informsink line replaced, the port of each agentAddress
// line replaced (its host kept), missing lines appended. The previous contents are kept in
// path + ".last"; both files are replaced atomically and keep the mode and owner of the file.
// 0 on success, -1 on any failure (logged once), the file then unchanged.
int mibhost_conf_write(const std::string& path, const mibhost_agent_conf& conf);

// The management station as a transport address of the agent library ("host:port", an IPv6
// address in brackets behind "udp6:").
std::string mibhost_conf_sink_address(const mibhost_agent_conf& conf);

// The agentAddress value with the port of each address replaced by port.
std::string mibhost_conf_agent_address(const std::string& value, int port);
