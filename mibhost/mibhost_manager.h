// The management-station values: the agent's own configuration (informsink, agentAddress) as the
// MIB shows it, and as the running agent applies it. A manager's SET changes the MIB's values at
// once; they reach the agent's file, and its INFORM session, only when the manager writes
// applyChanges, which rewrites the file and ends the process so that the agent starts again
// with it.
//
// Threads: the agent's thread (load, the MIB's gets and sets) and the apply thread (reads).
#pragma once

#include "mibhost_conf.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The seconds the apply thread leaves between the rewrite and the end of the process.
constexpr unsigned MIBHOST_APPLY_DELAY_S = 10;

// Load: the values read from the agent's file (path), which are also the applied ones.
void mibhost_manager_load(const mibhost_agent_conf& conf, const std::string& path);
// The MIB's values, and the file they were read from and are rewritten to.
mibhost_agent_conf mibhost_manager_conf();
std::string mibhost_manager_path();
// The management station the running agent actually uses (its INFORMs): the values read at load,
// replaced by the MIB's values only when the manager applies them. A SET that was never applied
// changes nothing here, so a mistyped port cannot cut the agent off its manager.
mibhost_agent_conf mibhost_manager_applied();

// The address type, kept for the MIB only.
int32_t mibhost_manager_address_type();
// The MIB's SETs: stored, never sent to wardend. 1; -1 for a text over MIBHOST_CONF_TEXT_MAX
// (logged). The community is never logged.
int mibhost_manager_set_address_type(int32_t value);
int mibhost_manager_set_port(int mibhost_agent_conf::*field, int32_t value);
int mibhost_manager_set_text(std::string mibhost_agent_conf::*field, const char* text, size_t length);
// applyChanges with 1: starts the apply thread (rewrite, then the end of the process with 0
// after MIBHOST_APPLY_DELAY_S), the MIB's values become the applied ones and wardend is told.
// 1 once the thread runs; -1 when it cannot start (nothing applied); 0 for another value.
int mibhost_manager_apply_changes(int32_t value);
