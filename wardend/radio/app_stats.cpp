/*
 * Keeps a fixed ring of statistics slots in one process-wide cell list, refreshes one slot at a
 * time and turns slots into JSON files whose paths go out through app_snmp_send_answer. Loading
 * fills the list from the saved file or, when that is unusable, with zeroed slots; a swap then
 * picks the slot after the newest, clears it, fills it and exports it. A slot's number is its list
 * position plus one, so cell order carries meaning. The list has to be loaded before the first
 * swap, because a swap on an empty list finds no slot and returns without sampling.
 */
#include "app_stats.h"

#include <jansson.h>
#include <unistd.h>

#include <atomicfile.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "app_config.h"
#include "app_log.h"
#include "app_snmp_send.h"
#include "app_zlib.h"
#include "lora_stats.h"
#include "packetforwarder_stats.h"
#include "vos_cell.h"
#include "vos_var.h"
#include "zvp_msg.h"

namespace {

vos_cell_list slots;
bool slots_ready = false;
app_stats_sampler_fn sampler = nullptr;

// Initialises the list head on first use, so the entry points that call this may run in any order.
// A second initialisation would lose the cells already linked.
void ensure_list() {
  if (!slots_ready) {
    vos_cell_list_init(&slots, nullptr);
    slots_ready = true;
  }
}

// Serialisation callback for one cell: 1 on success, 0 when fewer bytes were written than asked.
// app_serialize_stats takes any result other than 1 from the whole run as a failure.
int write_slot(FILE* file, void* data, uint32_t size, void*) {
  const size_t n = fwrite(data, 1, size, file);
  if (n != size) {
    APP_ERROR("Invalid number of write read %u\n", static_cast<unsigned>(n));
    return 0;
  }
  return 1;
}

int read_slot(FILE* file, void* data, uint32_t size, void*) {
  // The size is checked before fread, so a record that is not exactly one slot (10444 bytes) is
  // refused without touching the cell's memory.
  if (size != sizeof(app_stats_slot)) {
    APP_ERROR("Invalid number of data read %u\n", size);
    return 0;
  }
  const size_t n = fread(data, 1, size, file);
  if (n != size) {
    APP_ERROR("Invalid number of data read %u\n", static_cast<unsigned>(n));
    return 0;
  }
  return 1;
}

// Adds 24 zeroed slots to the end of the list. If an allocation fails the list stays shorter, and
// a file saved from it is discarded at the next load by the slot count check.
void append_empty_slots() {
  APP_INFO("create empty stats list\n");
  for (int i = 0; i < APP_STATS_SLOTS; ++i) {
    void* cell = nullptr;
    if (vos_cell_alloc(&cell, sizeof(app_stats_slot)) != 1) {
      APP_ERROR("Cannot allocate stats slot %d\n", i + 1);
      return;
    }
    memset(cell, 0, sizeof(app_stats_slot));
    // The version is set even in an unused slot, because the loader judges a file by its first
    // slot. The timestamp stays 0, which app_swap_stats reads as never filled.
    static_cast<app_stats_slot*>(cell)->version = APP_STATS_VERSION;
    vos_cell_append(&slots, cell);
  }
}

// A threshold pair of the variable store; a variable that cannot be read keeps its last value.
struct threshold {
  const char* name;
  bool is_signed;
  json_int_t last;
};

// Refreshes the remembered value when the store returns 2 and leaves it alone otherwise. Until a
// first successful read the result is therefore 0.
json_int_t read_threshold(threshold& t) {
  if (t.is_signed) {
    int32_t v;
    if (vos_var_get_s32(t.name, &v) == 2) t.last = v;
  } else {
    uint32_t v;
    if (vos_var_get_u32(t.name, &v) == 2) t.last = v;
  }
  return t.last;
}

// Order matters: a threshold is followed directly by its hysteresis, and set_pair finds both by
// position. RSSI and temperature are read as signed since they can be negative.
threshold thresholds[] = {
    {"configuration.dm.ram_threshold", false, 0},        {"configuration.dm.ram_hysteresis", false, 0},
    {"configuration.dm.cpu_threshold", false, 0},        {"configuration.dm.cpu_hysteresis", false, 0},
    {"configuration.dm.diskSystem_threshold", false, 0}, {"configuration.dm.diskSystem_hysteresis", false, 0},
    {"configuration.dm.diskUser_threshold", false, 0},   {"configuration.dm.diskUser_hysteresis", false, 0},
    {"configuration.dm.rssi_threshold", true, 0},        {"configuration.dm.rssi_hysteresis", true, 0},
    {"configuration.dm.temp_threshold", true, 0},        {"configuration.dm.temp_hysteresis", true, 0},
};

// json_object_set_new takes over the reference to the new integer, so there is nothing to release
// here; the other _new calls in this code work the same way.
void set_int(json_t* o, const char* key, json_int_t v) { json_object_set_new(o, key, json_integer(v)); }

// Text of a fixed field, which need not be terminated.
void set_text(json_t* o, const char* key, const char* field, size_t size) {
  // strnlen stops at the field's size when there is no terminator. Text that is not valid UTF-8
  // makes json_stringn return null, and the key is then left out of the object.
  json_object_set_new(o, key, json_stringn(field, strnlen(field, size)));
}

// Pair p uses table entries 2p and 2p + 1: pair 4 reads entries 8 and 9, the RSSI threshold and
// hysteresis.
void set_pair(json_t* o, const char* key_thres, const char* key_hyst, int pair) {
  set_int(o, key_thres, read_threshold(thresholds[2 * pair]));
  set_int(o, key_hyst, read_threshold(thresholds[2 * pair + 1]));
}

json_t* modem_json(const app_rf_stats& m) {
  json_t* o = json_object();
  set_text(o, "mdmSerialNo", m.serial_number, sizeof m.serial_number);
  json_t* scan = json_array();
  // The step count comes from stored data, so it is capped at the 130 rows the histogram has.
  const uint32_t steps = m.nb_steps < APP_MODEM_HIST_STEPS ? m.nb_steps : APP_MODEM_HIST_STEPS;
  for (uint32_t s = 0; s < steps; ++s) {
    json_t* counters = json_array();
    for (int c = 0; c < APP_MODEM_HIST_CLASSES; ++c) json_array_append_new(counters, json_integer(m.histogram[s][c]));
    char key[16];
    // Each step is an object with a single key, its frequency in decimal: with freq_min 863000000
    // and freq_step 200000, step 3 gets the key "863600000". Ten digits are the most a 32-bit
    // value needs, so 16 bytes are enough.
    snprintf(key, sizeof key, "%u", m.freq_min + s * m.freq_step);
    json_t* step = json_object();
    json_object_set_new(step, key, counters);
    json_array_append_new(scan, step);
  }
  json_object_set_new(o, "scanData", scan);
  json_t* ifr = json_array();
  // Capped for the same reason as the steps: the array holds 20 interferers whatever the stored
  // count says.
  const uint32_t n = m.nb_interferers < APP_MODEM_RF_INTERFERERS ? m.nb_interferers : APP_MODEM_RF_INTERFERERS;
  for (uint32_t k = 0; k < n; ++k) {
    const app_rf_interferer& it = m.interferers[k];
    json_t* x = json_object();
    set_int(x, "ifrFreqMin", it.freq_min);
    set_int(x, "ifrFreqMax", it.freq_max);
    set_int(x, "ifrAvgPower", it.avg_rssi);
    set_int(x, "ifrMaxPower", it.max_rssi);
    set_int(x, "ifrDutyCycle", it.duty_cycle);
    json_array_append_new(ifr, x);
  }
  json_object_set_new(o, "ifrStats", ifr);
  return o;
}

json_t* slot_json(const app_stats_slot& s) {
  json_t* o = json_object();
  set_int(o, "version", s.version);
  set_int(o, "instant", s.instant);
  set_int(o, "timestamp", s.timestamp);
  set_text(o, "bootCause", s.bootCause, sizeof s.bootCause);
  set_int(o, "abortCrash", s.abortCrash);
  set_int(o, "abortReboot", s.abortReboot);
  set_int(o, "startNumber", s.startNumber);
  set_int(o, "ramMin", s.ramMin);
  set_int(o, "ramAvg", s.ramAvg);
  set_int(o, "ramMax", s.ramMax);
  // Thresholds are not part of a slot. They are read at export time, so an old slot is exported
  // with the values in force now, not those of its own hour.
  set_pair(o, "ramThres", "ramHyst", 0);
  set_int(o, "cpuMin", s.cpuMin);
  set_int(o, "cpuAvg", s.cpuAvg);
  set_int(o, "cpuMax", s.cpuMax);
  set_pair(o, "cpuThres", "cpuHyst", 1);
  set_int(o, "systemDiskUsed", s.systemDiskUsed);
  set_pair(o, "systemDiskThres", "systemDiskHyst", 2);
  set_int(o, "userDiskUsed", s.userDiskUsed);
  set_pair(o, "userDiskThres", "userDiskHyst", 3);
  set_int(o, "extraDiskUsed", s.extraDiskUsed);
  // The extra disk has no thresholds of its own: it shares the user disk's.
  set_pair(o, "extraDiskThres", "extraDiskHyst", 3);
  set_int(o, "gsmMinRssi", s.gsmMinRssi);
  set_int(o, "gsmAvgRssi", s.gsmAvgRssi);
  set_int(o, "gsmMaxRssi", s.gsmMaxRssi);
  set_pair(o, "gsmRssiThres", "gsmRssiHyst", 4);
  set_int(o, "temperatureMin", s.temperatureMin);
  set_int(o, "temperatureMax", s.temperatureMax);
  set_int(o, "temperatureAvg", s.temperatureAvg);
  set_pair(o, "temperatureThres", "temperatureHyst", 5);
  set_text(o, "gsmServingCell", s.gsmServingCell, sizeof s.gsmServingCell);
  set_int(o, "gpsStatus", s.gpsStatus);
  set_int(o, "gpsLockRatio", s.gpsLockRatio);
  set_int(o, "gpsLatitude", s.gpsLatitude);
  set_int(o, "gpsLongitude", s.gpsLongitude);
  set_int(o, "gpsAltitude", s.gpsAltitude);
  set_int(o, "gpsSatellitesNumber", s.gpsSatellitesNumber);
  set_int(o, "doorState", s.doorState);
  set_int(o, "doorLastOpen", s.doorLastOpen);
  set_int(o, "doorLastClose", s.doorLastClose);
  set_int(o, "supplyPowerSource", s.supplyPowerSource);
  set_int(o, "supplyPowerMilliVolts", s.supplyPowerMilliVolts);
  set_int(o, "maliciousSshLoginAttempts", s.maliciousSshLoginAttempts);
  json_t* modems = json_array();
  // Capped at the four blocks a slot holds, as a reloaded slot may carry any count.
  const int nb = s.nbModems < APP_MODEM_MAX ? s.nbModems : APP_MODEM_MAX;
  for (int i = 0; i < nb; ++i) json_array_append_new(modems, modem_json(s.modemStats[i]));
  json_object_set_new(o, "modemStats", modems);
  json_t* lora = json_object();
  set_int(lora, "nbUplinkMessage", s.nbUplinkMessage);
  set_int(lora, "nbDownlinkMessage", s.nbDownlinkMessage);
  set_int(lora, "sizeUplink", s.sizeUplink);
  set_int(lora, "sizeDownlink", s.sizeDownlink);
  set_int(lora, "ackr", s.ackr);
  set_int(lora, "rxper", s.rxper);
  json_object_set_new(o, "loraStats", lora);
  json_t* pf = json_object();
  set_int(pf, "uptime", s.uptime);
  set_int(pf, "restart", s.restart);
  json_object_set_new(o, "packetForwarderStats", pf);
  return o;
}

void send_slot_message(int k, const char* file) {
  char extra[32];
  zvp_msg_row_extra(extra, sizeof extra, k);
  app_snmp_send_answer("statistics", extra, "get_statsSlot", "", file);
}

}  // namespace

void app_stats_set_sampler(app_stats_sampler_fn fn) { sampler = fn; }

// Packs the UTC date and hour into one decimal number: 5 March 2024, 14:20 gives 2024 * 1000000 +
// 3 * 10000 + 5 * 100 + 14 = 2024030514. tm_year counts from 1900 and tm_mon from 0, hence the two
// additions.
void app_stats_stamp(app_stats_slot* slot, uint32_t t) {
  slot->version = APP_STATS_VERSION;
  slot->timestamp = t;
  const time_t when = t;
  struct tm utc;
  gmtime_r(&when, &utc);
  slot->instant = static_cast<uint32_t>(utc.tm_year + 1900) * 1000000u + static_cast<uint32_t>(utc.tm_mon + 1) * 10000u +
                  static_cast<uint32_t>(utc.tm_mday) * 100u + static_cast<uint32_t>(utc.tm_hour);
}

// The slot is packed, so its members have no guaranteed alignment; the count and blocks are filled
// as ordinary locals and then copied in. Reading the RF statistics also starts a new period in the
// modems, so a second call for the same hour would see just what came in since the first.
void app_stats_collect_begin(app_stats_slot* slot) {
  uint16_t count = 0;
  app_rf_stats blocks[APP_MODEM_MAX];
  memset(blocks, 0, sizeof blocks);
  app_modem_get_rf_stats(&count, blocks);
  slot->nbModems = count;
  memcpy(slot->modemStats, blocks, sizeof blocks);
  lora_stats_compute_values();
}

void app_stats_collect_end(app_stats_slot* slot) {
  slot->nbUplinkMessage = lora_stats_nb_uplink();
  slot->nbDownlinkMessage = lora_stats_nb_downlink();
  slot->sizeUplink = lora_stats_size_uplink();
  slot->sizeDownlink = lora_stats_size_downlink();
  slot->ackr = lora_stats_ackr();
  slot->rxper = lora_stats_rxper();
  slot->uptime = packetforwarder_stats_uptime();
  slot->restart = packetforwarder_stats_take_restarts();
}

// Starts from an empty list, so it can be called again without doubling the slots. The
// deserialiser's own result is not used: what counts is the list it leaves, which must have the
// current version in its first slot and exactly 24 cells. With 23 cells, for example, everything
// is dropped and 24 empty slots are made.
int app_init_stats_list(const char* path) {
  ensure_list();
  vos_cell_free_all(&slots);
  int result = 1;
  FILE* file = fopen(path, "rbe");
  if (file != nullptr) {
    vos_cell_deserialize(&slots, file, read_slot, nullptr);
    fclose(file);
    APP_INFO("Reload %d stats slot\n", static_cast<int>(vos_cell_count(&slots)));
    result = 0;
  }
  const uint32_t count = vos_cell_count(&slots);
  if (count > 0) {
    const app_stats_slot* first = static_cast<const app_stats_slot*>(vos_cell_first(&slots));
    if (first->version != APP_STATS_VERSION) {
      APP_INFO("Old stats version detected (%d=>%d), format stats...\n", first->version, APP_STATS_VERSION);
      vos_cell_free_all(&slots);
      result = 2;
    } else if (count != APP_STATS_SLOTS) {
      APP_INFO("Bad number of stats, free emptire list\n");
      vos_cell_free_all(&slots);
      result = 1;
    }
  } else {
    result = 1;
  }
  // Reached with an empty list after a missing file, an empty one or a discarded one, so these
  // cases share one refill.
  if (vos_cell_count(&slots) == 0) append_empty_slots();
  return result;
}

int app_serialize_stats(const char* path) {
  ensure_list();
  // Written beside the file and renamed: a crash mid-write leaves the previous hours intact.
  const std::string temporary = std::string(path) + ".tp";
  FILE* file = fopen(temporary.c_str(), "wbe");
  if (file == nullptr) {
    APP_ERROR("Cannot create %s\n", temporary.c_str());
    return 3;
  }
  APP_INFO("Serialize %d stats slots\n", static_cast<int>(vos_cell_count(&slots)));
  const int rc = vos_cell_serialize(&slots, file, write_slot, nullptr);
  // fflush moves the buffered bytes to the kernel and fsync to the disk. Both come before the
  // rename, otherwise a power cut could leave the final name on incomplete data.
  const bool flushed = fflush(file) == 0 && fsync(fileno(file)) == 0;
  fclose(file);
  // The order of the tests matters: rename runs only after the write and flush have succeeded, so
  // a failure before it leaves the old file in place and removes the temporary one.
  if (rc != 1 || !flushed || rename(temporary.c_str(), path) != 0) {
    APP_ERROR("Cannot write %s\n", path);
    unlink(temporary.c_str());
    return 3;
  }
  return 0;
}

void app_free_stats() {
  // The head stays initialised after the cells are freed, so the list can be filled again later.
  if (slots_ready) vos_cell_free_all(&slots);
}

// Walks from the head, so the cost grows with the index. The pointer refers to the cell itself and
// is no longer valid once the list is freed or reloaded.
app_stats_slot* app_stats_slot_at(int index) {
  ensure_list();
  void* cell = vos_cell_first(&slots);
  for (int i = 0; cell != nullptr && i < index; ++i) {
    void* next = nullptr;
    vos_cell_next(cell, &next);
    cell = next;
  }
  return static_cast<app_stats_slot*>(cell);
}

void app_swap_stats(uint32_t t) {
  ensure_list();
  int newest = -1;
  uint32_t best = 0;
  const int count = static_cast<int>(vos_cell_count(&slots));
  for (int i = 0; i < count; ++i) {
    const app_stats_slot* s = app_stats_slot_at(i);
    if (newest < 0 || s->timestamp > best) {
      newest = i;
      best = s->timestamp;
    }
  }
  // The slot after the newest is the oldest in a full ring. Newest at index 5 recycles 6, newest
  // at 23 wraps to 0, and a list with no timestamps at all starts at 0.
  const int recycled = (best == 0 || newest + 1 >= count) ? 0 : newest + 1;
  app_stats_slot* slot = app_stats_slot_at(recycled);
  if (slot == nullptr) return;
  APP_DEBUG("Generating new stats slot (%d)\n", recycled + 1);
  memset(slot, 0, sizeof *slot);
  if (sampler != nullptr) {
    // An installed sampler replaces the whole default sequence, including the stamp, both
    // collection steps and the pause between them.
    sampler(slot, t);
  } else {
    app_stats_stamp(slot, t);
    app_stats_collect_begin(slot);
    // Blocks the calling thread for ten seconds; reading the counters at once could pick up values
    // from before the counters thread has answered.
    sleep(APP_STATS_RADIO_PAUSE_S);
    app_stats_collect_end(slot);
  }
  // Converts the 0-based index to the 1-based slot number. The list of timestamps is announced
  // after a successful export only.
  if (app_get_stats(recycled + 1) == 1) app_send_stats_list();
}

int app_stats_to_json(const char* path, int first, int n) {
  APP_INFO("Flushing stats to file:%s.gz\n", path);
  json_t* list = json_array();
  for (int i = first; i < first + n; ++i) {
    const app_stats_slot* s = app_stats_slot_at(i);
    // Running past the last slot ends the export early with a shorter array; it is not an error.
    if (s == nullptr) break;
    json_array_append_new(list, slot_json(*s));
  }
  json_t* root = json_object();
  json_object_set_new(root, "stationStats", list);
  // path lies in /tmp: the file is made new and renamed there, never written through a link.
  char* text = json_dumps(root, JSON_PRESERVE_ORDER | JSON_ENSURE_ASCII);
  // Releasing the root frees the whole tree, since every child's reference was handed to its
  // parent. The dumped text is a separate allocation and is freed on its own.
  json_decref(root);
  const int rc = text == nullptr ? -1 : atomicfile_write(path, text, strlen(text), 0640);
  free(text);
  if (rc != 0) {
    APP_ERROR("Cannot write %s\n", path);
    return -1;
  }
  char gz[256];
  snprintf(gz, sizeof gz, "%s", path);
  return app_zlib_compress(gz) == 0 ? 1 : -1;
}

int app_get_stats(int k) {
  if (k < 1 || k > APP_STATS_SLOTS) {
    APP_ERROR("Invalid stats timeslot : %d\n", k);
    return -1;
  }
  char path[64];
  snprintf(path, sizeof path, "/tmp/stats-%d.json", k);
  // In simulation the stored text replaces the slot's content and is sent as a plain file, without
  // the compression step or the .gz suffix.
  if (vos_var_exists("simulation") != 0) {
    char text[VOS_VAR_VAL_ROOM] = "";
    vos_var_get_val("simulation.statisticSlot", text);
    // A fixed name in /tmp: made new and renamed there, never written through a link.
    if (atomicfile_write(path, text, strlen(text), 0640) != 0) {
      APP_ERROR("Cannot write %s\n", path);
      return -1;
    }
    send_slot_message(k, path);
    return 1;
  }
  // The period is used as the number of slots to export, and stays 1 if it cannot be read. With
  // period 3, slot 22 exports indexes 21 to 23, while slot 24 exports index 23 alone.
  uint32_t period = 1;
  vos_var_get_u32("configuration.dm.stats_period", &period);
  if (app_stats_to_json(path, k - 1, static_cast<int>(period)) != 1) return -1;
  char gz[72];
  snprintf(gz, sizeof gz, "%s.gz", path);
  send_slot_message(k, gz);
  return 1;
}

int app_send_stats_list() {
  std::string list;
  if (vos_var_exists("simulation") != 0) {
    char text[VOS_VAR_VAL_ROOM] = "";
    vos_var_get_val("simulation.statisticsList", text);
    list = text;
  } else {
    const int count = static_cast<int>(vos_cell_count(&slots));
    for (int i = 0; i < count; ++i) {
      const std::string item = (i ? ";" : "") + std::to_string(app_stats_slot_at(i)->timestamp);
      // Stops before an item that would not fit, so a timestamp is never cut in half. Positions
      // match slot numbers, and an unused slot appears as 0, as in "1700000000;1700003600;0".
      if (list.size() + item.size() > APP_STATS_LIST_TEXT_MAX) break;
      list += item;
    }
  }
  return app_snmp_send_answer("statistics", "", "get_statsList", list.c_str(), nullptr);
}
