// The modem manager's discovery (platform identification and board description), its sweep
// lines and histogram classes, and the record state machine on a single-module gateway.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <syslog.h>

#include <cstdlib>
#include <string>

#include "app_modem.h"
#include "radiod_protoc.h"
#include "vos_mem.h"
#include "vos_time.h"
#include "wardend_test_util.h"

namespace {

int pushes = 0;

int count_push(int) {
  ++pushes;
  return 1;
}

const char* five_modules = R"({"module": [
  {"type": "LoRaLocModem", "position": 1, "serial_number": "S1", "acm_path": "/dev/slot/1/ttyACM"},
  {"type": "wan", "position": 9},
  {"type": "LoRaDualModem", "position": 2, "serial_number": "S2",
   "frontend": {"freq_rx_min": "902000000", "freq_rx_max": "928000000"}},
  {"type": "LoRaLocFdxModem", "position": 3, "serial_number": "S3", "frontend": {"board_freq": "0"}},
  {"type": "LoRaLocModem", "position": 4, "serial_number": "S4", "hw_version": "3.2",
   "frontend": {"freq_rx_min": 915000000}},
  {"type": "LoRaLocModem", "position": 5, "serial_number": "S5"}]})";

class Modem : public ::testing::Test {
 protected:
  TempDir dir;
  void discover(const char* platform, const char* board_info) {
    write_file(dir.file("boardid"), std::string("platform=") + platform + "\nregion=0\n");
    setenv("BOARDID_FILE", dir.file("boardid").c_str(), 1);
    app_modem_init(board_info ? nlohmann::json::parse(board_info) : nlohmann::json());
  }
  // Modem 0 of the base station with a record of duration seconds opened now; null without the
  // record folder (outside inns --user-dir).
  app_modem_t* open_record(uint32_t duration) {
    discover("0", five_modules);
    mkdir(APP_MODEM_RECORD_DIR, 0755);
    app_modem_t* m = &app_modem_table()->modems[0];
    m->record_duration = duration;
    m->record_state = 1;
    app_modem_handle_spectrum(APP_MODEM_EVENT_OPEN, 0, nullptr, 0);
    return m->record_file ? m : nullptr;
  }
};

TEST_F(Modem, BaseStationRegistersTheFirstFourModules) {
  discover("0", five_modules);
  const app_modem_table_t* t = app_modem_table();
  ASSERT_EQ(t->count, 4);
  struct {
    uint8_t type, location;
    const char* serial;
    const char* hw;
    uint32_t rx_min, rx_max, tx_min, tx_max, board;
  } rows[] = {{4, 1, "S1", "1.0", 863000000, 870000000, 865000000, 873000000, 868000000},
              {3, 2, "S2", "1.0", 902000000, 928000000, 865000000, 873000000, 915000000},
              // board_freq 0: the first modem's front end.
              {5, 3, "S3", "1.0", 863000000, 870000000, 865000000, 873000000, 868000000},
              // a JSON number under a frontend key counts as absent.
              {4, 4, "S4", "3.2", 863000000, 870000000, 865000000, 873000000, 868000000}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const app_modem_t& m = t->modems[i];
    EXPECT_EQ(m.type, rows[i].type);
    EXPECT_EQ(m.location, rows[i].location);
    EXPECT_STREQ(m.serial_number, rows[i].serial);
    EXPECT_STREQ(m.hw_version, rows[i].hw);
    EXPECT_EQ(m.freq_rx_min, rows[i].rx_min);
    EXPECT_EQ(m.freq_rx_max, rows[i].rx_max);
    EXPECT_EQ(m.freq_tx_min, rows[i].tx_min);
    EXPECT_EQ(m.freq_tx_max, rows[i].tx_max);
    EXPECT_EQ(m.board_freq, rows[i].board);
    EXPECT_EQ(m.path_width, 1600u);
    EXPECT_EQ(m.rf_path_number, 2);
  }
  EXPECT_EQ(app_modem_find_by_location(3), 2);
  EXPECT_EQ(app_modem_find_by_location(9), -1);
  EXPECT_EQ(app_modem_get_location(1), 2);
  EXPECT_EQ(app_modem_get_location(4), -1);
}

TEST_F(Modem, SingleModuleBands) {
  struct {
    const char* board;
    int count;
    uint32_t freq, rx_min, rx_max;
  } rows[] = {{"LORABOARD_868", 1, 868000000, 863000000, 870000000},
              {"LORABOARD_915_868", 1, 868000000, 863000000, 870000000},
              {"LORABOARD_915", 1, 915000000, 902000000, 928000000},
              {"LORABOARD_923", 1, 923000000, 915000000, 925000000},
              {"LORABOARD_433", 0, 0, 0, 0}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.board);
    const std::string info = std::string(R"({"cpu": {"serial_number": "0x00ABCDEF", "hw_version": "2",)") +
                             R"( "radio": {"LORABOARD_TYPE": ")" + r.board + "\"}}}";
    discover("3", info.c_str());
    ASSERT_EQ(app_modem_count(), r.count);
    if (!r.count) continue;
    const app_modem_t& m = app_modem_table()->modems[0];
    EXPECT_STREQ(m.serial_number, "ABCDEF");
    EXPECT_EQ(m.board_freq, r.freq);
    EXPECT_EQ(m.freq_rx_min, r.rx_min);
    EXPECT_EQ(m.freq_rx_max, r.rx_max);
    EXPECT_EQ(m.type, 2);
    EXPECT_EQ(m.location, 1);
    EXPECT_EQ(m.path_width, 1200u);
  }
  discover("3", nullptr);
  EXPECT_EQ(app_modem_count(), 0);
}

// The board description is written outside this system (and a remote manager could once plant
// one in /tmp): only what a description can be is parsed; anything else is refused whole, as a
// missing one is.
TEST(ModemBoardInfo, OnlyWhatADescriptionCanBe) {
  TempDir dir;
  const std::string path = dir.file("board_info.json");
  const auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    const char* name;
    std::string text;
    bool parsed;
  } cases[] = {
      {"a description", five_modules, true},
      {"as deep as allowed", nested(APP_MODEM_BOARD_INFO_DEPTH), true},
      {"one level deeper", nested(APP_MODEM_BOARD_INFO_DEPTH + 1), false},
      {"a million levels", nested(1000000), false},
      {"brackets inside a text", "{\"a\": \"" + std::string(100, '[') + "\\\"[{\"}", true},
      {"objects and arrays", "{\"a\": [{\"b\": [[]]}], \"c\": {}}", true},
      {"as large as allowed", "[" + std::string(APP_MODEM_BOARD_INFO_MAX - 2, ' ') + "]", true},
      {"larger", "[" + std::string(APP_MODEM_BOARD_INFO_MAX - 1, ' ') + "]", false},
      {"not JSON", "{\"module\": [", false},
  };
  for (const Case& c : cases) {
    write_file(path, c.text);
    const nlohmann::json info = app_modem_read_board_info(path.c_str());
    EXPECT_EQ(!info.is_null(), c.parsed) << c.name;
    const nlohmann::json copy = info;   // what start-up does with it
    EXPECT_EQ(copy, info) << c.name;
  }
  EXPECT_TRUE(app_modem_read_board_info(dir.file("missing.json").c_str()).is_null());
}

TEST(ModemSweep, RssiClasses) {
  struct {
    int rssi, cls;
  } rows[] = {{-121, 0}, {-120, 1}, {-111, 1}, {-110, 2}, {-91, 3}, {-81, 4}, {-71, 5}, {-61, 6}, {-60, 7}, {0, 7}};
  for (auto& r : rows) EXPECT_EQ(app_modem_rssi_class(r.rssi), r.cls) << r.rssi;
}

TEST(ModemSweep, LineOfAScanResult) {
  radiod_scan_point points[3] = {{-87.6f, 0, 0, 0, 0}, {-120.0f, 0, 0, 0, 0}, {3.0f, 0, 0, 0, 0}};
  radiod_scan_point* list[3] = {&points[0], &points[1], &points[2]};
  radiod_scan_result scan{};
  scan.receiver_id = 0;
  scan.microseconds = 270999;
  scan.n_scans = 3;
  scan.scans = list;
  char line[APP_MODEM_LINE_MAX];
  const size_t n = app_modem_format_sweep(&scan, line, sizeof line);
  EXPECT_EQ(std::string(line, n), "0:270:577800\r\n");
  scan.n_scans = 0;
  EXPECT_EQ(app_modem_format_sweep(&scan, line, sizeof line), 0u);
  scan.n_scans = 200;
  EXPECT_EQ(app_modem_format_sweep(&scan, line, sizeof line), 0u) << "200 points write no line";
}

// A slot modem's sweep line into the histogram: four values per step, each counted once in its
// class; the sweep time from the third character; the line end is no value.
TEST_F(Modem, SlotModemSweepLines) {
  discover("0", five_modules);
  app_modem_t* m = &app_modem_table()->modems[0];
  auto hex = [](int n, const char* pair) {
    std::string s;
    for (int i = 0; i < n; ++i) s += pair;
    return s;
  };
  struct Case {
    const char* name;
    std::string line;
    uint32_t sweep_ms;
    int step, cls;
    uint16_t before, after;   // the counter of (step, class)
    int counted;              // values counted in all
  };
  const Case cases[] = {
      {"one step at -70 dBm", "1 84:46464646\r\n", 84, 0, 6, 0, 4, 4},
      {"the odd CR is no value", "1 9:4646464678\r\n", 9, 0, 6, 0, 4, 4},
      {"three values make no step", "1 9:464646\r\n", 9, 0, 6, 0, 0, 0},
      {"a counter stops at 65535", "1 9:46464646\r\n", 9, 0, 6, 65533, 65535, 2},
      {"no ':', no values", "1 12 hello\r\n", 12, 0, 6, 0, 0, 0},
      {"the second step at -120 dBm", "1 5:" + hex(4, "46") + hex(4, "78") + "\r\n", 5, 1, 1, 0, 4, 8},
      {"more than 130 steps: the rest is not counted", "1 5:" + hex(4 * 131, "5A") + "\r\n", 5, 129, 4, 0, 4, 520},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memset(&m->rf_stats, 0, sizeof m->rf_stats);
    m->rf_stats.histogram[c.step][c.cls] = c.before;
    uint32_t sweep_ms = 0;
    app_modem_take_sweep(0, c.line.data(), c.line.size(), &sweep_ms);
    EXPECT_EQ(sweep_ms, c.sweep_ms);
    EXPECT_EQ(m->rf_stats.histogram[c.step][c.cls], c.after);
    int counted = -c.before;
    for (const auto& step : m->rf_stats.histogram)
      for (uint16_t v : step) counted += v;
    EXPECT_EQ(counted, c.counted);
  }
}

TEST_F(Modem, RecordEndsOnlyAfterItsDurationHasFullyPassed) {
  // A record of duration 0 opened now ends at the first check in a later second.
  app_modem_t* m = open_record(0);
  if (m == nullptr) GTEST_SKIP() << "no " << APP_MODEM_RECORD_DIR << " (runs inside inns --user-dir)";
  EXPECT_EQ(app_modem_spectrum_idle(0), 0);
  const uint32_t start = m->record_start;
  app_modem_handle_spectrum(APP_MODEM_EVENT_APPEND, 0, "1:2:3\r\n", 7);
  app_modem_set_record_done(count_push);
  pushes = 0;
  // Still the same second: not strictly after the end.
  m->record_start = start;
  app_modem_handle_spectrum(APP_MODEM_EVENT_END_CHECK, 0, nullptr, 0);
  if (vos_util_get_timestamp() == start) {
    EXPECT_EQ(pushes, 0);
  }
  m->record_start = start - 1;
  app_modem_handle_spectrum(APP_MODEM_EVENT_END_CHECK, 0, nullptr, 0);
  EXPECT_EQ(pushes, 1);
  EXPECT_EQ(app_modem_spectrum_idle(0), 1);
  char gz[64];
  app_modem_record_path(0, 1, gz, sizeof gz);
  EXPECT_TRUE(file_exists(gz));
  // An abort closes and deletes an open record and leaves the modem idle.
  m->record_state = 1;
  app_modem_handle_spectrum(APP_MODEM_EVENT_OPEN, 0, nullptr, 0);
  EXPECT_EQ(app_modem_spectrum_abort(0), -1);
  char txt[64];
  app_modem_record_path(0, 0, txt, sizeof txt);
  EXPECT_FALSE(file_exists(txt));
  EXPECT_EQ(app_modem_spectrum_idle(0), 1);
}

// The tools wardend runs while a record is open (the modem tasks', the remote commands) do not
// get the record file.
TEST_F(Modem, OpenRecordIsNotHandedToTheProgramsRun) {
  if (open_record(60) == nullptr) GTEST_SKIP() << "no " << APP_MODEM_RECORD_DIR << " (runs inside inns --user-dir)";
  char txt[64];
  app_modem_record_path(0, 0, txt, sizeof txt);
  const std::vector<std::string> inherited = inherited_files();
  EXPECT_FALSE(inherited.empty()) << "the shell lists at least its own standard streams";
  for (const std::string& path : inherited) EXPECT_NE(path, txt);
  EXPECT_EQ(app_modem_spectrum_abort(0), -1);
}

}  // namespace
