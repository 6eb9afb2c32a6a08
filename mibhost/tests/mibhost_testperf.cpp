// A second module for the agent, loaded after libmibhost by its own dlmod line: it registers the
// large test table that the extension exports but never registers itself, as an agent build
// that wants the table does.
#include "mibhost_table.h"

extern "C" __attribute__((visibility("default"))) void init_mibhost_testperf(void) { init_vnx_testPerfTable(); }
extern "C" __attribute__((visibility("default"))) void deinit_mibhost_testperf(void) { deinit_vnx_testPerfTable(); }
