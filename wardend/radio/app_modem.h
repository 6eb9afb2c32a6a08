// The modem manager: the gateway's LoRa radio modules ("modems"), their description for the
// MIB's LAN-module table, one task per modem that receives its sweeps, and spectrum records
// (every sweep of one modem written as a text line into a record file for a duration, then
// compressed and handed to the spectrum upload).
//
// Contract: app_modem_init runs once at start-up, before any other call. The mutex "modem"
// guards the table's changing fields (record file and states, histogram, detector); "stats"
// serialises app_modem_get_rf_stats and is taken before "modem" where both are held. The MIB
// handlers read the table without the mutex: the descriptive fields never change after init.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <nlohmann/json_fwd.hpp>

#include "detector.h"

constexpr int APP_MODEM_MAX = 4;
constexpr uint32_t APP_MODEM_PLATFORM_BASE_STATION = 0;
constexpr uint32_t APP_MODEM_STEP_HZ = 200000;
constexpr int APP_MODEM_HIST_STEPS = 130;
constexpr int APP_MODEM_HIST_CLASSES = 8;
constexpr int APP_MODEM_RF_INTERFERERS = 20;
constexpr size_t APP_MODEM_SCAN_MSG_MAX = 2048;   // largest scan message a modem task takes
constexpr size_t APP_MODEM_LINE_MAX = 512;        // one sweep line of radiod's scan results
constexpr int APP_MODEM_SCAN_POINTS_MAX = 199;    // more points than this write no line
constexpr const char* APP_MODEM_RECORD_DIR = "/user/wardend";
constexpr const char* APP_MODEM_BOARD_INFO = "/tmp/board_info.json";

// Modem types.
constexpr uint8_t APP_MODEM_TYPE_MONO = 2;
constexpr uint8_t APP_MODEM_TYPE_DUAL = 3;
constexpr uint8_t APP_MODEM_TYPE_LOC = 4;
constexpr uint8_t APP_MODEM_TYPE_LOC_FDX = 5;

// Record state machine events.
constexpr int APP_MODEM_EVENT_CLOSE = 1;
constexpr int APP_MODEM_EVENT_ABORT = 2;
constexpr int APP_MODEM_EVENT_OPEN = 3;
constexpr int APP_MODEM_EVENT_APPEND = 4;
constexpr int APP_MODEM_EVENT_END_CHECK = 5;

#pragma pack(push, 1)
// One interferer as the hourly statistics keep it (16 bytes).
struct app_rf_interferer {
  uint32_t freq_min;
  uint32_t freq_max;
  int16_t avg_rssi;
  int16_t max_rssi;
  uint8_t duty_cycle;
  uint8_t reserved[3];
};
#pragma pack(pop)

// RF statistics of one modem: the same 2552 bytes in the modem record (histogram only) and in
// the hourly statistics slot stored in "stats.ser", so the layout is fixed.
struct app_rf_stats {
  char serial_number[129];
  uint8_t reserved[3];
  uint32_t freq_min;
  uint32_t freq_max;
  uint32_t freq_step;
  uint32_t nb_steps;
  uint16_t histogram[APP_MODEM_HIST_STEPS][APP_MODEM_HIST_CLASSES];
  uint32_t nb_interferers;
  app_rf_interferer interferers[APP_MODEM_RF_INTERFERERS];
};
static_assert(sizeof(app_rf_stats) == 2552, "RF statistics block layout");

struct app_modem_t {
  uint8_t type;
  uint8_t location;
  char hw_version[129];
  char sw_version[129];
  char serial_number[129];
  char acm_path[51];
  char frontend_hw_version[129];
  char board_serial[16];
  uint32_t board_freq;
  uint8_t rf_path_number;
  uint32_t path_width;
  uint8_t nb_antennas;
  uint8_t nb_radio_path;
  uint32_t freq_tx_min, freq_tx_max;
  uint32_t freq_rx_min, freq_rx_max;
  FILE* record_file;
  uint8_t stop_flag;
  uint8_t record_state;   // 0 idle, 1 recording
  char record_name[36];
  uint32_t record_duration;
  uint32_t record_start;
  detector_t detector;
  int detector_in_use;
  app_rf_stats rf_stats;
};

struct app_modem_table_t {
  uint32_t platform;
  uint8_t count;
  app_modem_t modems[APP_MODEM_MAX];
};

// The board description at path (APP_MODEM_BOARD_INFO), parsed; a null value when it cannot be
// read or parsed (logged). A description is a few kilobytes nested a few levels: a larger file
// or a deeper nesting is refused whole, before the parser builds (and every later copy walks)
// what would overflow the stack.
constexpr size_t APP_MODEM_BOARD_INFO_MAX = 1u << 20;   // bytes
constexpr int APP_MODEM_BOARD_INFO_DEPTH = 32;          // arrays and objects inside each other
nlohmann::json app_modem_read_board_info(const char* path);
// Discovery from the platform identification and the parsed board description (may be null).
void app_modem_init(const nlohmann::json& board_info);
app_modem_table_t* app_modem_table();
int app_modem_count();
int app_modem_find_by_location(int8_t location);
int app_modem_get_location(int index);
int app_modem_spectrum_idle(int index);
int app_modem_spectrum_start(int location, uint32_t duration, const char* transid);
int app_modem_spectrum_abort(int index);
void app_modem_handle_spectrum(int event, int index, const void* data, size_t length);
void app_modem_start_tasks();
void app_modem_stop_tasks();
void app_modem_suspend();
void app_modem_resume();
int app_modem_power_down_all();
void brevan_set_modem_power(int up, int index);
int _app_modem_reset(int index);
// Copies every modem's RF statistics into blocks (APP_MODEM_MAX of them) and their number into
// count, then starts a new period in each modem.
int app_modem_get_rf_stats(uint16_t* count, app_rf_stats* blocks);

// One sweep line of slot modem index, as its console sent it (length bytes, up to its line
// feed): the sweep time in ms from the line's third character into sweep_ms, and the values after
// its ':' (negated RSSI in dBm, four per histogram step) into the detector and the histogram.
void app_modem_take_sweep(int index, const char* line, size_t length, uint32_t* sweep_ms);

// Path of modem index's record file, compressed or not.
void app_modem_record_path(int index, int compressed, char* out, size_t size);
// The histogram class of one RSSI (dBm).
int app_modem_rssi_class(int rssi);
// The sweep line of one scan result of radiod: its length, 0 when it is not written.
struct radiod_scan_result;
size_t app_modem_format_sweep(const radiod_scan_result* scan, char* line, size_t size);

// What takes a finished record (compressed, or its compression failed) of modem index: the
// spectrum commands above this module register their upload (app_snmp_spectrum_push) at
// start-up. Without one, a finished record is logged and left where it is.
typedef int (*app_modem_record_done_fn)(int index);
void app_modem_set_record_done(app_modem_record_done_fn done);
