// Station statistics of the last 24 hours: a ring of 24 hourly slots of fixed layout (health,
// RF statistics of every radio module, radio and packet-forwarder counters), kept across
// restarts in "stats.ser" and exported to the SNMP extension as compressed JSON.
//
// Contract: app_init_stats_list runs when the context is set up (before the scheduler), the
// scheduler swaps once an hour, the zvp receive thread exports on request; the list has no
// lock and its slots are written only by the swap. app_serialize_stats at context close,
// app_free_stats at stop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app_modem.h"

constexpr uint8_t APP_STATS_VERSION = 93;   // ']'
constexpr int APP_STATS_SLOTS = 24;
constexpr const char* APP_STATS_FILE = "/user/wardend/stats.ser";
constexpr size_t APP_STATS_LIST_TEXT_MAX = 511;
constexpr unsigned APP_STATS_RADIO_PAUSE_S = 10;   // for the radio counters thread to answer

#pragma pack(push, 1)
struct app_stats_slot {
  uint8_t version;
  uint8_t reserved0[3];
  uint32_t timestamp;
  uint32_t instant;   // YYYYMMDDHH, UTC
  char bootCause[24];
  uint32_t abortCrash;
  uint32_t abortReboot;
  uint32_t startNumber;
  uint8_t ramMin, ramAvg, ramMax;
  uint8_t cpuMin, cpuAvg, cpuMax;
  uint8_t systemDiskUsed, userDiskUsed, extraDiskUsed;
  uint8_t reserved1;
  int16_t gsmMinRssi, gsmAvgRssi, gsmMaxRssi;
  int8_t temperatureMin, temperatureMax, temperatureAvg;
  char gsmServingCell[100];
  uint8_t gpsStatus;
  uint8_t gpsLockRatio;
  uint8_t reserved2[3];
  int32_t gpsLatitude;
  int32_t gpsLongitude;
  int16_t gpsAltitude;
  uint8_t gpsSatellitesNumber;
  uint8_t doorState;
  uint32_t doorLastOpen;
  uint32_t doorLastClose;
  uint8_t supplyPowerSource;
  uint8_t reserved3[3];
  uint32_t supplyPowerMilliVolts;
  uint32_t maliciousSshLoginAttempts;
  uint16_t nbModems;
  uint16_t reserved4;
  app_rf_stats modemStats[APP_MODEM_MAX];
  uint32_t nbUplinkMessage;
  uint32_t nbDownlinkMessage;
  uint32_t sizeUplink;
  uint32_t sizeDownlink;
  uint8_t ackr;
  uint8_t rxper;
  uint8_t reserved5[2];
  uint32_t uptime;
  uint32_t restart;
};
#pragma pack(pop)
static_assert(sizeof(app_stats_slot) == 10444, "statistics slot layout");

// Fills a zeroed slot for time t (the health fields and then the collection below). The program
// installs the station's sampler; without one, a slot carries its time, the RF statistics and
// the counters only.
typedef void (*app_stats_sampler_fn)(app_stats_slot* slot, uint32_t t);
void app_stats_set_sampler(app_stats_sampler_fn sampler);
// The version, time stamp and instant of time t.
void app_stats_stamp(app_stats_slot* slot, uint32_t t);
// The RF statistics, and the radio counters thread started; then, after the caller's pause of
// APP_STATS_RADIO_PAUSE_S for that thread to answer, the radio counters and the packet-forwarder
// values.
void app_stats_collect_begin(app_stats_slot* slot);
void app_stats_collect_end(app_stats_slot* slot);

// 0 loaded, 1 no usable file (24 empty slots), 2 old layout discarded.
int app_init_stats_list(const char* path);
// 0, or 3 when the file cannot be created.
int app_serialize_stats(const char* path);
void app_free_stats();
void app_swap_stats(uint32_t t);
// Slot k (1..24): exports and announces it; 1, or -1.
int app_get_stats(int k);
// JSON of n slots from index first, compressed to path + ".gz"; 1, or -1.
int app_stats_to_json(const char* path, int first, int n);
int app_send_stats_list();
// The slot at index (0-based, list order), or null.
app_stats_slot* app_stats_slot_at(int index);
