// The station statistics: loading stats.ser, the hourly swap's choice of slot, the JSON export
// and its announcement, and the file written at the close.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "app_stats.h"
#include "app_zlib.h"
#include "vos_mem.h"
#include "vos_var.h"
#include "wardend_test_util.h"

namespace {
// One recorded call of the sender; file is empty when the call carried no attachment.
struct Sent {
  std::string payload, file;
};
// Filled by the replaced sender in call order. SetUp empties it, so the counts and indexes a test
// checks cover its own messages alone.
std::vector<Sent> sent;
}  // namespace

// The program's sender, replaced by a recorder.
int app_snmp_send_msg(const char* payload, const char* file, int) {
  // A std::string must not be built from a null pointer, hence the empty string for a message
  // without a file.
  sent.push_back({payload, file ? file : ""});
  return 1;
}

namespace {

constexpr uint32_t T0 = 1797321600;   // 2026-12-15 08:00:00 UTC
// Each of the 24 records takes 5 bytes in front of the raw slot, and a single end tag closes the
// file. The load test cuts files by the same sum, so a change of framing must reach both places.
constexpr size_t STATS_FILE_SIZE = 24 * (5 + sizeof(app_stats_slot)) + 1;

// The station's sampler of these tests: the slot's time and a few recognisable values.
void sampler(app_stats_slot* slot, uint32_t t) {
  app_stats_stamp(slot, t);
  snprintf(slot->bootCause, sizeof slot->bootCause, "%s", "watchdog");
  slot->gsmMinRssi = -97;
  slot->temperatureMin = -5;
  slot->nbModems = 1;
  app_rf_stats& m = slot->modemStats[0];
  snprintf(m.serial_number, sizeof m.serial_number, "%s", "A1B2");
  // The upper bound is not a step of its own: 863000000 and 863200000 make the 2 steps, and these
  // two numbers become the keys of scanData.
  m.freq_min = 863000000;
  m.freq_max = 863400000;
  m.freq_step = 200000;
  m.nb_steps = 2;
  // Last of the 8 bins of the second step, holding the largest 16-bit value; the export must bring
  // it out undiminished under 863200000.
  m.histogram[1][7] = 65535;
  m.nb_interferers = 1;
  m.interferers[0] = {868000000, 868200000, -90, -80, 50, {0, 0, 0}};
  // Above the signed 32-bit range: an export through an int would show -6.
  slot->nbUplinkMessage = 4294967290u;
  slot->restart = 2;
}

// Gives each test its own variable store and stats.ser path in a temporary directory. The exports,
// however, go to fixed names in /tmp, which the tests share.
class Stats : public ::testing::Test {
 protected:
  TempDir dir;
  std::string file;
  void SetUp() override {
    vos_os_init();
    ASSERT_EQ(vos_var_init(dir.file("var").c_str()), 1);
    file = dir.file("stats.ser");
    app_stats_set_sampler(sampler);
    sent.clear();
  }
  void TearDown() override {
    app_free_stats();
    vos_var_close();
  }
  // The slot numbers (1-based) that the next swaps recycle.
  int swap(uint32_t t) {
    app_swap_stats(t);
    // The recycled slot is recognised by its new time stamp and the first match wins, so t must
    // differ from the stamps already in the list. 0 means that no slot took it.
    for (int i = 0; i < APP_STATS_SLOTS; ++i)
      if (app_stats_slot_at(i)->timestamp == t) return i + 1;
    return 0;
  }
  // Unpacks the export of slot k under its own name, then parses that same path. Returns null if
  // either step fails; otherwise the caller owns the reference and must release it with
  // json_decref.
  json_t* exported(int k) {
    char path[64];
    snprintf(path, sizeof path, "/tmp/stats-%d.json.gz", k);
    if (app_zlib_uncompress(path) != 0) return nullptr;
    json_error_t error;
    return json_load_file(path, 0, &error);
  }
};

TEST_F(Stats, LoadKeepsOnlyAFullFileOfTheCurrentLayout) {
  struct {
    const char* name;
    int slots;
    uint8_t version;
    int result;
  } rows[] = {{"no file", -1, 93, 1}, {"23 slots", 23, 93, 1}, {"old layout", 24, 92, 2}, {"24 slots", 24, 93, 0}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share one path, so the file of the row before has to go first.
    unlink(file.c_str());
    if (r.slots >= 0) {
      app_init_stats_list(file.c_str());
      app_stats_slot_at(0)->version = r.version;
      // A mark to tell a loaded list from a fresh one: 77 must come back only with result 0, and
      // the other results must leave 0.
      app_stats_slot_at(0)->timestamp = 77;
      ASSERT_EQ(app_serialize_stats(file.c_str()), 0);
      if (r.slots < 24) {
        // Cut the last records: a file of r.slots records and its end tag.
        std::string bytes = read_file(file);
        // For 23 slots this drops the 24th record together with the end tag. The tag is then put
        // back, so the file is well formed and only its record count is wrong.
        bytes.resize(r.slots * (5 + sizeof(app_stats_slot)));
        bytes.push_back('\xDD');
        write_file(file, bytes);
      }
    }
    EXPECT_EQ(app_init_stats_list(file.c_str()), r.result);
    ASSERT_NE(app_stats_slot_at(23), nullptr);
    EXPECT_EQ(app_stats_slot_at(24), nullptr);
    EXPECT_EQ(app_stats_slot_at(0)->version, 93);
    EXPECT_EQ(app_stats_slot_at(0)->timestamp, r.result == 0 ? 77u : 0u);
  }
}

TEST_F(Stats, SwapRecyclesTheSlotAfterTheNewest) {
  app_init_stats_list(file.c_str());
  EXPECT_EQ(swap(T0), 1) << "all time stamps 0: slot 1";
  EXPECT_EQ(swap(T0 + 3600), 2);
  // Stamping slot 24 by hand makes it the newest without 22 more swaps; the next one then has to
  // wrap round.
  app_stats_slot_at(23)->timestamp = T0 + 7200;
  EXPECT_EQ(swap(T0 + 10800), 1) << "after slot 24, slot 1";
}

TEST_F(Stats, HourlySwapExportsAndAnnounces) {
  app_init_stats_list(file.c_str());
  // Names planted in /tmp where the export goes: replaced, never written through.
  write_file("/tmp/victim", "victim");
  for (const char* name : {"/tmp/stats-1.json", "/tmp/stats-1.json.tp", "/tmp/stats-1.json.gz"}) {
    // symlink() fails on an existing name, so leftovers of earlier runs are removed first.
    unlink(name);
    ASSERT_EQ(symlink("/tmp/victim", name), 0) << name;
  }
  // Set before the swap because the export is written during it. The user disk's threshold is
  // expected under extraDiskThres.
  vos_var_set_u32("configuration.dm.cpu_threshold", 80);
  vos_var_set_s32("configuration.dm.temp_threshold", -10);
  vos_var_set_u32("configuration.dm.diskUser_threshold", 90);
  // 08:17 rather than the full hour: the list must carry the exact time, while instant keeps the
  // hour only, 2026121508.
  app_swap_stats(T0 + 17 * 60);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload, "<snmp feature=\"statistics\" id=\"1\" get_statsSlot=\"\"/>");
  EXPECT_EQ(sent[0].file, "/tmp/stats-1.json.gz");
  std::string list = "<snmp feature=\"statistics\" get_statsList=\"" + std::to_string(T0 + 17 * 60);
  for (int i = 1; i < 24; ++i) list += ";0";
  EXPECT_EQ(sent[1].payload, list + "\"/>");

  EXPECT_EQ(read_file("/tmp/victim"), "victim");
  json_t* root = exported(1);
  ASSERT_NE(root, nullptr);
  json_t* slots = json_object_get(root, "stationStats");
  ASSERT_EQ(json_array_size(slots), 1u);
  json_t* s = json_array_get(slots, 0);
  std::vector<std::string> keys;
  const char* key;
  json_t* value;
  // The walk follows the order of the keys in the file, so the comparison below also fails on a
  // moved key, not just on a missing one.
  json_object_foreach(s, key, value) keys.push_back(key);
  const std::vector<std::string> order = {
      "version", "instant", "timestamp", "bootCause", "abortCrash", "abortReboot", "startNumber", "ramMin", "ramAvg",
      "ramMax", "ramThres", "ramHyst", "cpuMin", "cpuAvg", "cpuMax", "cpuThres", "cpuHyst", "systemDiskUsed",
      "systemDiskThres", "systemDiskHyst", "userDiskUsed", "userDiskThres", "userDiskHyst", "extraDiskUsed",
      "extraDiskThres", "extraDiskHyst", "gsmMinRssi", "gsmAvgRssi", "gsmMaxRssi", "gsmRssiThres", "gsmRssiHyst",
      "temperatureMin", "temperatureMax", "temperatureAvg", "temperatureThres", "temperatureHyst", "gsmServingCell",
      "gpsStatus", "gpsLockRatio", "gpsLatitude", "gpsLongitude", "gpsAltitude", "gpsSatellitesNumber", "doorState",
      "doorLastOpen", "doorLastClose", "supplyPowerSource", "supplyPowerMilliVolts", "maliciousSshLoginAttempts",
      "modemStats", "loraStats", "packetForwarderStats"};
  EXPECT_EQ(keys, order);
  EXPECT_EQ(json_integer_value(json_object_get(s, "version")), 93);
  EXPECT_EQ(json_integer_value(json_object_get(s, "instant")), 2026121508);
  EXPECT_STREQ(json_string_value(json_object_get(s, "bootCause")), "watchdog");
  EXPECT_EQ(json_integer_value(json_object_get(s, "gsmMinRssi")), -97);
  EXPECT_EQ(json_integer_value(json_object_get(s, "temperatureMin")), -5);
  EXPECT_EQ(json_integer_value(json_object_get(s, "cpuThres")), 80);
  EXPECT_EQ(json_integer_value(json_object_get(s, "temperatureThres")), -10);
  EXPECT_EQ(json_integer_value(json_object_get(s, "extraDiskThres")), 90);
  json_t* modem = json_array_get(json_object_get(s, "modemStats"), 0);
  EXPECT_STREQ(json_string_value(json_object_get(modem, "mdmSerialNo")), "A1B2");
  json_t* scan = json_object_get(modem, "scanData");
  ASSERT_EQ(json_array_size(scan), 2u);
  EXPECT_NE(json_object_get(json_array_get(scan, 0), "863000000"), nullptr);
  json_t* second = json_object_get(json_array_get(scan, 1), "863200000");
  ASSERT_EQ(json_array_size(second), 8u);
  EXPECT_EQ(json_integer_value(json_array_get(second, 7)), 65535);
  json_t* ifr = json_array_get(json_object_get(modem, "ifrStats"), 0);
  EXPECT_EQ(json_integer_value(json_object_get(ifr, "ifrAvgPower")), -90);
  EXPECT_EQ(json_integer_value(json_object_get(ifr, "ifrDutyCycle")), 50);
  EXPECT_EQ(json_integer_value(json_object_get(json_object_get(s, "loraStats"), "nbUplinkMessage")), 4294967290);
  EXPECT_EQ(json_integer_value(json_object_get(json_object_get(s, "packetForwarderStats"), "restart")), 2);
  // The objects fetched above are borrowed from root, so it is released only after the last check
  // on them.
  json_decref(root);

  ASSERT_EQ(app_serialize_stats(file.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), STATS_FILE_SIZE);
  printf("stats.ser: %lld bytes (24 records of %zu bytes)\n", static_cast<long long>(st.st_size), sizeof(app_stats_slot));
}

TEST_F(Stats, ExportLimits) {
  app_init_stats_list(file.c_str());
  // Slot numbers start at 1, so 0 and 25 are the nearest numbers outside the range; neither may
  // announce anything.
  EXPECT_EQ(app_get_stats(0), -1);
  EXPECT_EQ(app_get_stats(25), -1);
  EXPECT_TRUE(sent.empty());
  // Three slots from 23 on would be 23, 24 and 25; the export stops at the end of the list and
  // holds two.
  vos_var_set_u32("configuration.dm.stats_period", 3);
  ASSERT_EQ(app_get_stats(23), 1);
  json_t* root = exported(23);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(json_array_size(json_object_get(root, "stationStats")), 2u) << "slots 23 and 24, no wrap";
  json_decref(root);
}

}  // namespace
