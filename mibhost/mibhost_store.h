// The storage of the station data cache: every value of mibhost_value.h as wardend last reported
// it, under one lock (lock_access) held for the read or write of one value at a time and never
// across a send. wardend fills it (answers, echoes and pushed values, through
// mibhost_store_apply); an SNMP SET reaches it only through wardend's echo.
//
// Threads: appliers on the zvp receive thread; reads on any thread.
#pragma once

#include "mibhost_value.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// The largest SNMP message the agent sends: what one UDP datagram carries. The agent answers
// tooBig beyond it rather than failing to send.
constexpr int MIBHOST_SNMP_MSG_MAX = 65507;
// The largest blob that wardend's files may leave in the cache: what an answer to a GET of it can
// carry besides the message's headers (community, request fields, the OID).
constexpr size_t MIBHOST_BLOB_SERVED_MAX = MIBHOST_SNMP_MSG_MAX - 512;
// Files that wardend names in an envelope must lie directly in this directory.
constexpr const char* MIBHOST_EXCHANGE_DIR = "/tmp";
// The decoding area of base64 values, and the largest text an ampersand value keeps.
constexpr size_t MIBHOST_B64_AREA = 255;
constexpr size_t MIBHOST_AMP_TEXT_MAX = 255;

// Readiness flags: 0 at load, set to 1 once.
extern std::atomic<int> initHandlers;
extern std::atomic<int> initConfiguration;
extern std::atomic<int> gFirstSynchDataRequestDone;
extern std::atomic<int> initModule;

// Applies a received text (file: the envelope's path, for MK_FILE) to row (1-based; 0 for
// scalars and for rows not named). echo: it came as set_ rather than get_. Receive thread.
void mibhost_store_apply(mibhost_value_id id, int row, const char* text, const char* file, bool echo);

// Reads of one value, under lock_access. Rows 1-based; a row or a kind that does not fit gives
// 0 or empty.
int32_t mibhost_store_number(mibhost_value_id id, int row = 1);
std::string mibhost_store_text(mibhost_value_id id, int row = 1);
// The blob of an MK_FILE value, or an address or identifier as bytes.
std::string mibhost_store_bytes(mibhost_value_id id, int row = 1);

// The first row of an MK_FILE value: emptied, or replaced by bytes (cut to the value's room).
void mibhost_store_clear_blob(mibhost_value_id id);
void mibhost_store_keep_blob(mibhost_value_id id, const uint8_t* bytes, size_t length);

// Called, on the receive thread, when a row count arrived (versionsNumber, lanModulesNumber),
// so that the table modules can trace the change (their walks read the count here). Null: nothing.
extern void (*mibhost_store_on_row_count)(mibhost_value_id id);

// Reads the envelope's file for a value: only a regular file directly in MIBHOST_EXCHANGE_DIR,
// not a link, at most MIBHOST_BLOB_MAX bytes, is read, and only such a file is deleted after.
// The content, or false (logged) with nothing deleted when the path is refused.
bool mibhost_store_take_file(const char* path, std::string& content);
