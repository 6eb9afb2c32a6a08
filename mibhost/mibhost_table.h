// The conceptual tables of the management MIB, all served by one handler from one description per
// table (columns with their syntax, getter, SET checks and setter) under net-snmp's table
// iterator. Rows hold nothing: every table's rows are the indexes 1..count, and every column is
// read from and written through data_station. No row record exists: the count of a table that
// follows one (versions, LAN radio modules) is read from the cache whenever the rows are walked,
// the number its getters check rows against, so no walk or lookup can meet a released row nor
// miss one the cache holds.
//
// SETs: phase 1 checks every varbind (type, length, characters, range; a column that is not
// writable gives genErr); ACTION forwards through the cache setters: the WAN priority and
// operator tables one message per varbind in request order, the spectrum table the five
// messages of each row touched, from values pending per row. A varbind whose message did not go
// out fails the SET (commitFailed). The cache follows wardend's echo.
//
// Agent's thread only.
#pragma once

// The ids of mibhost_value.h.
enum mibhost_value_id : int;

// Registers every table but the test table, with its start rows.
void mibhost_table_register();
// Unregisters every registered table; a later mibhost_table_register starts afresh.
void mibhost_table_release();

// The 1000-row test table, which the extension itself never registers (for a measuring agent).
extern "C" __attribute__((visibility("default"))) void init_vnx_testPerfTable(void);
extern "C" __attribute__((visibility("default"))) void deinit_vnx_testPerfTable(void);

// A row count arrived (MVAL_versionsNumber or MVAL_lanModulesNumber): traces the change of the
// table's rows, 1..the cached number (versions: its low 8 bits; both at most their cache's rows),
// which the walks already follow.
void mibhost_table_fit(mibhost_value_id count);
