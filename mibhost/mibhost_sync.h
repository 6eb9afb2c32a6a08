// The start-up synchronisation: once wardend's login request is answered, a thread asks wardend
// for every value of the cache, one get_ request per value. The first wave (the scalars) is
// sent again every MIBHOST_SYNC_WAVE_WAIT_S seconds until the statistics-list answer has come,
// at most MIBHOST_SYNC_WAVE_PASSES times (then the process ends with 0 and the agent starts
// afresh); the second wave asks for the rows, whose counts came with the first. When the MIB
// handlers are ready, the WAN answers are in and an interface is up (or the interface wait is
// over), the start-up notification goes out and the module is marked ready.
#pragma once

#include "mibhost_value.h"

constexpr int MIBHOST_SYNC_WAVE_PASSES = 7;
constexpr int MIBHOST_SYNC_WAVE_WAIT_S = 30;
constexpr int MIBHOST_SYNC_IF_CHECKS = 9;     // interface checks, MIBHOST_SYNC_IF_WAIT_S apart
constexpr int MIBHOST_SYNC_IF_WAIT_S = 15;

// Run on the agent's thread at the end of the synchronisation: on_done sends the start-up
// notification, then the module is marked ready, then on_ready runs (the notifications that
// waited for it). Null: nothing.
extern void (*mibhost_sync_on_done)();
extern void (*mibhost_sync_on_ready)();

// Starts the thread "sync_thread" (any thread). False when it cannot be started (logged).
bool mibhost_sync_start();

// One get_ request: a value, for a row its number (from 1; 0 for a scalar).
int mibhost_sync_request(mibhost_value_id id, int row);
// The two waves.
void mibhost_sync_first_wave();
void mibhost_sync_second_wave();

// 1 when a non-loopback interface with an address has its carrier, 0 when none, -1 when the
// interface list cannot be read.
int list_interfaces_up();
// The carrier of the interface (1 present), or -1 when it cannot be read.
int is_interface_online(const char* name);
// 1 for a loopback interface.
int is_interface_local(const char* name);

// Agent's thread: marks the module ready.
void init_module_done();
