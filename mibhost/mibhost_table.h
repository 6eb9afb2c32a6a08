// The conceptual tables of the management MIB, all served by one handler from one description per
// table (columns with their syntax, getter, SET checks and setter) under net-snmp's table
// iterator. Rows hold nothing: every table's rows are the indexes 1..count, and every column is
// read from and written through data_station. No row record exists, so a row count that changes
// (versions, LAN radio modules) changes only a number, on the agent's thread: no walk or lookup
// can meet a released row.
//
// SETs: phase 1 checks every varbind (type, length, characters, range; a column that is not
// writable gives genErr); ACTION forwards through the cache setters: the WAN priority and
// operator tables one message per varbind in request order, the spectrum table the five
// messages of each row touched, from values pending per row. The cache follows wardend's echo.
//
// Agent's thread only.
#pragma once

// Registers every table but the test table, with its start rows.
void mibhost_table_register();
// Unregisters every registered table; a later mibhost_table_register starts afresh.
void mibhost_table_release();

// The 1000-row test table, which the extension itself never registers (for a measuring agent).
extern "C" __attribute__((visibility("default"))) void init_vnx_testPerfTable(void);
extern "C" __attribute__((visibility("default"))) void deinit_vnx_testPerfTable(void);

// A row count arrived (zvp name "versionsNumber" or "lanModulesNumber"): the table's rows become
// 1..the cached number (versions: its low 8 bits; both at most their cache's rows).
void mibhost_table_fit(const char* zvp);
