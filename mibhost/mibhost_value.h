// The values of the station data cache, one descriptor each: the value's name on the zvp channel
// (without get_ or set_), its feature, how a received text becomes the cached value, its rows
// and capacity. The channel's list of objects makes both the descriptors and the ids (MVAL_cpu,
// MVAL_statsSlot ...) by which the rest of the extension names a value, so a misspelt name fails
// the build rather than a look-up at run time. Names received from wardend are looked up by
// bisection.
//
// Data only: nothing here locks, logs or sends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvp_keywords.h"

constexpr size_t MIBHOST_BLOB_MAX = 65535;
constexpr int MIBHOST_SPECTRUM_ROWS = 8;
constexpr int MIBHOST_VERSION_ROWS = 15;
constexpr int MIBHOST_LAN_ROWS = 8;
constexpr int MIBHOST_STATS_SLOTS = 24;
constexpr size_t MIBHOST_ID_LEN = 16;     // identifiers (confUid, versionsUid)
constexpr size_t MIBHOST_ADDR_LEN = 4;    // IPv4 addresses

// How a received text becomes the cached value.
enum mibhost_kind {
  MK_U32,      // unsigned decimal into 32 bits
  MK_I32,      // signed decimal
  MK_CUR_U,    // current measure, unsigned: stored and logged only when it changes
  MK_CUR_S,    // the same, signed
  MK_BYTE,     // signed decimal, low 8 bits kept
  MK_ALARM,    // alarm state: 0 becomes 2 (cleared in the MIB's terms)
  MK_PERIOD,   // period resolution: answers are fitted to the supported steps
  MK_TEXT,     // cut to the capacity
  MK_AMP,      // "Jg==" back to "&", then a text
  MK_B64,      // base64, decoded
  MK_ADDR,     // dotted IPv4 into 4 bytes
  MK_UID,      // 16-byte identifier
  MK_OPCODE,   // operator code, first 3 characters
  MK_FILE,     // the content of the envelope's file
  MK_COUNT_VERSIONS,  // versionsNumber
  MK_COUNT_LAN,       // lanModulesNumber
};

enum : unsigned {
  MV_SECRET = 1,       // never logged
  MV_LAN_INT = 2,      // rows 1..lanModulesNumber
  MV_VERSION_ROW = 4,  // rows 1..versionsNumber, only after an id in the same element
  MV_STATS_LIST = 8,   // its answer completes the first wave
  MV_WLAN_TYPE = 16,   // its answer completes the WAN answers of the second wave
};

// The ids come from the channel's list of objects (zvp_objects.def), whose cache columns give
// each value's kind, rows, capacity, flags and default; its get_ name is the answer wardend
// sends, its set_ name (form GET_SET) the echo. Addresses and the priority rows have their own
// defaults (mibhost_store).
#define ZVP_VALUE(name, ...) MVAL_##name,
enum mibhost_value_id : int {
#include "zvp_objects.def"
  MVAL_COUNT
};
// No value: a table without a row count.
constexpr mibhost_value_id MVAL_NONE = MVAL_COUNT;

struct mibhost_value {
  mibhost_value_id id;
  const char* zvp;
  zvp_feature feature;
  mibhost_kind kind;
  int rows;
  size_t capacity;          // texts: characters without the terminator
  unsigned flags;
  int32_t number_default;   // every row of a number
  bool echo;                // its set_ name is an echo wardend sends
};

extern const mibhost_value mibhost_values[MVAL_COUNT];

inline const mibhost_value& mibhost_value_of(mibhost_value_id id) { return mibhost_values[id]; }
// The descriptor of a name received from wardend (without get_ or set_), or null.
const mibhost_value* mibhost_value_find(const char* zvp);
