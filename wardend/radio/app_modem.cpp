/*
 * Keeps the table of radio modems, collects their spectrum sweeps and records them to files on
 * request. app_modem_init fills the table from the discovery JSON and creates the mutexes, so it
 * has to run before app_modem_start_tasks starts one task per modem. On the base station a task
 * drives its modem over a serial console and feeds a histogram and an interferer detector; on
 * other platforms it receives sweeps from radiod over ZeroMQ. Both kinds pass their lines to
 * app_modem_handle_spectrum, which owns the record file. modem_mutex guards the record, histogram
 * and detector state shared with the tasks.
 */
#include "app_modem.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app_log.h"
#include "app_zlib.h"
#include "boardid.h"
#include "radiod_protoc.h"
#include "vos_mem.h"
#include "vos_str.h"
#include "vos_thread.h"
#include "vos_time.h"
#include "vos_var.h"

namespace {

app_modem_table_t table;
vos_mutex_t modem_mutex;
// Taken before modem_mutex in app_modem_get_rf_stats; new code that needs both has to keep that
// order or two threads can block each other.
vos_mutex_t stats_mutex;
// Set once by app_modem_init. Entry points that may be called earlier test it before they touch a
// mutex that does not exist yet.
bool mutexes_created = false;
std::atomic<bool> suspended{false};
// Atomic because it is read after modem_mutex is released, while another thread may be setting it.
std::atomic<app_modem_record_done_fn> record_done{nullptr};

constexpr unsigned APP_MODEM_TASK_PRIORITY = 6;
constexpr size_t APP_MODEM_TASK_STACK = 256 * 1024;
// Slot power GPIOs by location 1..5.
constexpr int slot_gpio[] = {198, 199, 200, 201, 193};

const char* type_text(uint8_t type) {
  switch (type) {
    case APP_MODEM_TYPE_DUAL: return "LoRaDualModem";
    case APP_MODEM_TYPE_LOC: return "LoRaLocModem";
    case APP_MODEM_TYPE_LOC_FDX: return "LoRaLocFdxModem";
    default: return "LoRa";
  }
}

// A null text is stored as an empty one, and a long text is cut to size - 1 characters, so the
// result is terminated for any size above 0.
void copy_text(char* out, size_t size, const char* text) {
  snprintf(out, size, "%s", text ? text : "");
}

// The member key of object; a null value when object is no object or has no such member.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  // Static because a reference to it is returned and has to outlive the call.
  static const nlohmann::json none;
  if (!object.is_object()) return none;
  const auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// The text of member key, or null when it is absent or not a text.
const char* json_text(const nlohmann::json& object, const char* key) {
  const nlohmann::json& value = member(object, key);
  // The pointer refers to the string inside object, so it is valid only while that JSON value
  // lives unchanged.
  return value.is_string() ? value.get_ref<const std::string&>().c_str() : nullptr;
}

// A number kept as a decimal text under a dotted key ("frontend.freq_rx_min"); fallback when the
// key is absent or not a text.
uint32_t dotted_number(const nlohmann::json& object, const char* group, const char* key, uint32_t fallback) {
  const char* text = json_text(member(object, group), key);
  // A JSON number is not a text and therefore also gives the fallback. A text without leading
  // digits gives 0, not the fallback.
  return text ? static_cast<uint32_t>(strtoul(text, nullptr, 10)) : fallback;
}

// Guesses the band from the receive range when the discovery names no board frequency. 902000000
// to 928000000 gives 915000000, while the same start with another end gives 868000000; 915000000
// to 925000000 gives 923000000. Everything else, such as 863000000 to 870000000, counts as
// 868000000, so the result is never 0.
uint32_t derived_board_freq(uint32_t rx_min, uint32_t rx_max) {
  if (rx_min == 902000000 && rx_max == 928000000) return 915000000;
  if (rx_min == 902000000) return 868000000;
  if (rx_min > 914999999 && rx_max <= 928000000) return 923000000;
  return 868000000;
}

// The reverse of type_text for the slot modem types. 0 stands for a missing or unknown type and
// makes the discovery skip the module.
uint8_t module_type(const char* type) {
  if (type == nullptr) return 0;
  if (strcmp(type, "LoRaDualModem") == 0) return APP_MODEM_TYPE_DUAL;
  if (strcmp(type, "LoRaLocModem") == 0) return APP_MODEM_TYPE_LOC;
  if (strcmp(type, "LoRaLocFdxModem") == 0) return APP_MODEM_TYPE_LOC_FDX;
  return 0;
}

// A module's slot: a number from 0 to 255 (a fraction is cut, as the discovery never writes one);
// any other number names no slot (0), and a cast would be undefined.
uint8_t slot_position(const nlohmann::json& position) {
  if (!position.is_number()) return 0;
  const double value = position.get<double>();
  if (value >= 0 && value < 256) return static_cast<uint8_t>(value);
  APP_ERROR("module position %s is no slot\n", position.dump().c_str());
  return 0;
}

// Registers each module of a known type as the next table entry. A missing or malformed module
// array leaves the table empty, which app_modem_init then reports.
void _multi_modem_init_from_discovery(const nlohmann::json& info) {
  if (!info.is_object()) {
    APP_ERROR("Invalid object!!! \n");
    return;
  }
  const nlohmann::json& modules = member(info, "module");
  if (!modules.is_array()) {
    APP_ERROR("JSON file does not contain array module!!! \n");
    return;
  }
  for (const nlohmann::json& module : modules) {
    const uint8_t type = module_type(json_text(module, "type"));
    if (type == 0) continue;
    // Further modules are ignored once the table is full; the test must come before the entry's
    // address is used.
    if (table.count >= APP_MODEM_MAX) break;
    // The entry lies just past the counted ones and becomes part of the table only when count is
    // raised at the end of the loop.
    app_modem_t* m = &table.modems[table.count];
    m->type = type;
    m->location = slot_position(member(module, "position"));
    copy_text(m->serial_number, sizeof m->serial_number, json_text(module, "serial_number"));
    copy_text(m->acm_path, sizeof m->acm_path, json_text(module, "acm_path"));
    copy_text(m->sw_version, sizeof m->sw_version, json_text(module, "sw_version"));
    const char* hw = json_text(module, "hw_version");
    copy_text(m->hw_version, sizeof m->hw_version, hw ? hw : "1.0");
    m->freq_rx_min = dotted_number(module, "frontend", "freq_rx_min", 863000000);
    m->freq_rx_max = dotted_number(module, "frontend", "freq_rx_max", 870000000);
    m->freq_tx_min = dotted_number(module, "frontend", "freq_tx_min", 865000000);
    m->freq_tx_max = dotted_number(module, "frontend", "freq_tx_max", 873000000);
    m->nb_antennas = static_cast<uint8_t>(dotted_number(module, "frontend", "nb_antennas", 2));
    copy_text(m->frontend_hw_version, sizeof m->frontend_hw_version,
              json_text(member(module, "frontend"), "hw_version"));
    m->nb_radio_path = static_cast<uint8_t>(dotted_number(module, "frontend", "nb_radio_path", 2));
    copy_text(m->board_serial, sizeof m->board_serial, json_text(member(module, "frontend"), "board_serial"));
    m->rf_path_number = 2;
    m->path_width = 1600;
    // The receive limits have to be read before this line, because they supply the fallback.
    m->board_freq = dotted_number(module, "frontend", "board_freq", derived_board_freq(m->freq_rx_min, m->freq_rx_max));
    // The derived frequency is never 0, so a 0 here came from the discovery itself. Such a module
    // takes its frequency limits, antenna data and frontend version from the first modem; the
    // first one has nothing to copy from and keeps the 0. The module's own serial numbers stay.
    if (table.count > 0 && m->board_freq == 0) {
      const app_modem_t* first = &table.modems[0];
      memcpy(m->frontend_hw_version, first->frontend_hw_version, sizeof m->frontend_hw_version);
      m->nb_antennas = first->nb_antennas;
      m->nb_radio_path = first->nb_radio_path;
      m->board_freq = first->board_freq;
      m->freq_tx_min = first->freq_tx_min;
      m->freq_tx_max = first->freq_tx_max;
      m->freq_rx_min = first->freq_rx_min;
      m->freq_rx_max = first->freq_rx_max;
    }
    APP_INFO("%s (serialno:%s) registered \n", type_text(type), m->serial_number);
    table.count++;
  }
}

// Fills the single entry of a platform with a built-in radio. Without a board type, or with one
// that names none of the three bands, the table stays empty.
void _mono_modem_init_from_discovery(const nlohmann::json& info) {
  const nlohmann::json& cpu = member(info, "cpu");
  const char* board = json_text(member(cpu, "radio"), "LORABOARD_TYPE");
  if (board == nullptr) return;
  static const struct {
    const char* text;
    uint32_t board, tx_min, tx_max, rx_min, rx_max;
  } bands[] = {{"868", 868000000, 868000000, 870000000, 863000000, 870000000},
               {"915", 915000000, 902000000, 928000000, 902000000, 928000000},
               {"923", 923000000, 922000000, 928000000, 915000000, 925000000}};
  for (const auto& b : bands) {
    // The band only has to occur somewhere in the board type, and the first match in table order
    // wins.
    if (strstr(board, b.text) == nullptr) continue;
    app_modem_t* m = &table.modems[0];
    const char* serial = json_text(cpu, "serial_number");
    // The identification writes "0x" and two more characters before the serial number proper.
    if (serial && strncmp(serial, "0x", 2) == 0) serial = strlen(serial) >= 4 ? serial + 4 : "";
    copy_text(m->serial_number, sizeof m->serial_number, serial);
    copy_text(m->hw_version, sizeof m->hw_version, json_text(cpu, "hw_version"));
    copy_text(m->sw_version, sizeof m->sw_version, json_text(cpu, "sw_version"));
    m->type = APP_MODEM_TYPE_MONO;
    m->location = 1;
    m->rf_path_number = 2;
    m->path_width = 1200;
    m->nb_antennas = 1;
    m->nb_radio_path = 2;
    m->board_freq = b.board;
    m->freq_tx_min = b.tx_min;
    m->freq_tx_max = b.tx_max;
    m->freq_rx_min = b.rx_min;
    m->freq_rx_max = b.rx_max;
    table.count = 1;
    return;
  }
}

// The division cuts a remainder, so a part of a step at the top of the band is not counted. The
// upper limit must not lie below the lower one, as the unsigned difference would wrap.
uint32_t nb_steps(const app_modem_t* m) { return (m->freq_rx_max - m->freq_rx_min) / APP_MODEM_STEP_HZ; }

// Writes the header line of a new record.
void write_header(app_modem_t* m) {
  // The limits written are 100 kHz inside the band, the same ones start_sweep sends: 863000000 to
  // 870000000 becomes 863100000 to 869900000. The step count still comes from the full band.
  fprintf(m->record_file, "format=%d;freq_min=%u;freq_max=%u;freq_step=%d;nb_step=%d;date_start=%u\r\n", 1,
          m->freq_rx_min + 100000, m->freq_rx_max - 100000, static_cast<int>(APP_MODEM_STEP_HZ),
          static_cast<int>(nb_steps(m)), m->record_start);
}

// Ends a record without keeping it: the text file is closed and deleted, even if no file was open.
// The caller holds modem_mutex.
void close_record(int index) {
  app_modem_t* m = &table.modems[index];
  if (m->record_file != nullptr) {
    fclose(m->record_file);
    m->record_file = nullptr;
  }
  char path[64];
  app_modem_record_path(index, 0, path, sizeof path);
  unlink(path);
}

// Accepts every slot of the fixed array, including those beyond count, so it protects the memory
// access but does not say that a modem is there.
bool valid_index(int index) { return index >= 0 && index < APP_MODEM_MAX; }

// Runs one record on a platform whose sweeps come from radiod: it opens the record, asks radiod
// for a scan over the band, sleeps for the duration and stops the scan. The sweeps themselves do
// not pass through here; modem_task receives them and appends them to the open file.
uint32_t _modem_spectrum_start_stop_task(vos_thread_t*, void* argument) {
  const int index = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  char* endpoint = nullptr;
  if (radiod_protoc_ctrl_address(&endpoint) < 1) {
    APP_ERROR("Error with radiod controller address\n");
    return 0;
  }
  // The parameters are copied under the mutex, which is then released, because
  // app_modem_handle_spectrum takes it itself and the sleep below would hold up everyone else.
  vos_os_mutex_lock(modem_mutex);
  const uint32_t rx_min = table.modems[index].freq_rx_min;
  const uint32_t rx_max = table.modems[index].freq_rx_max;
  const uint32_t duration = table.modems[index].record_duration;
  vos_os_mutex_unlock(modem_mutex);
  app_modem_handle_spectrum(APP_MODEM_EVENT_OPEN, index, nullptr, 0);

  void* context = nullptr;
  void* socket = nullptr;
  radiod_protoc_context_get(&context);
  uint32_t* frequencies = nullptr;
  if (radiod_protoc_ctrl_connect(context, endpoint, &socket) != RADIOD_PROTOC_OK) {
    APP_ERROR("Error while connecting to radiod control channel\n");
  } else {
    const size_t n = (rx_max - rx_min) / APP_MODEM_STEP_HZ;
    // At least one element is requested, since calloc may return null for zero elements and that
    // would look like a lack of memory.
    frequencies = static_cast<uint32_t*>(calloc(n ? n : 1, sizeof(uint32_t)));
    if (frequencies == nullptr) {
      APP_ERROR("Error allocating memory..\n");
    } else {
      // Point i lies i steps above the lower limit, so the upper limit itself is not scanned.
      for (size_t i = 0; i < n; ++i) frequencies[i] = rx_min + static_cast<uint32_t>(i) * APP_MODEM_STEP_HZ;
      // A scan left from an earlier record is stopped first; a failure here is only logged and the
      // start is still tried.
      if (radiod_protoc_ctrl_spectral_scan_stop(socket, 0) != RADIOD_PROTOC_OK)
        APP_ERROR("Error while stopping previous spectrum scan\n");
      if (radiod_protoc_ctrl_spectral_scan_start(socket, 0, frequencies, n, 0) != RADIOD_PROTOC_OK) {
        APP_ERROR("Error while starting spectrum scan !\n");
      } else {
        sleep(duration);
        app_modem_handle_spectrum(APP_MODEM_EVENT_END_CHECK, index, nullptr, 0);
        if (radiod_protoc_ctrl_spectral_scan_stop(socket, 0) != RADIOD_PROTOC_OK)
          APP_ERROR("Error while stopping previous spectrum scan\n");
      }
    }
  }
  if (socket != nullptr) radiod_protoc_close(socket);
  // Checked again on every path that got as far as opening the record, so a duration that has run
  // out by now also ends it here.
  app_modem_handle_spectrum(APP_MODEM_EVENT_END_CHECK, index, nullptr, 0);
  free(frequencies);
  free(endpoint);
  return 0;
}

// Receives one modem's sweeps from radiod until it is told to stop. Each scan message is unpacked,
// turned into a text line and offered to the record; without an open record the line is simply
// dropped.
uint32_t modem_task(vos_thread_t*, void* argument) {
  const int index = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  app_modem_t* m = &table.modems[index];
  APP_INFO("Start manager for modem %d (%s)\n", index, m->serial_number);
  void* context = nullptr;
  void* socket = nullptr;
  char* endpoint = nullptr;
  if (radiod_protoc_context_get(&context) != RADIOD_PROTOC_OK || context == nullptr) {
    APP_ERROR("Error with 0MQ context !\n");
    return 0;
  }
  if (radiod_protoc_uplink_address(&endpoint) < 1) {
    APP_ERROR("Error with 0MQ address !\n");
    return 0;
  }
  if (radiod_protoc_uplink_connect(context, endpoint, &socket) != RADIOD_PROTOC_OK ||
      radiod_protoc_uplink_subscribe(socket, 0, 1) != RADIOD_PROTOC_OK) {
    free(endpoint);
    if (socket != nullptr) radiod_protoc_close(socket);
    return 0;
  }
  uint8_t message[APP_MODEM_SCAN_MSG_MAX];
  char line[APP_MODEM_LINE_MAX];
  while (m->stop_flag == 0) {
    zmq_pollitem_t item = {socket, 0, ZMQ_POLLIN, 0};
    // The wait has no time limit, so stop_flag is looked at again only after a message has come
    // in. A failed poll, or an event other than input, ends the task.
    if (zmq_poll(&item, 1, -1) < 1 || !(item.revents & ZMQ_POLLIN)) {
      APP_INFO("After poll: other event. Probably thread survey ! \n");
      break;
    }
    const int n = zmq_recv(socket, message, sizeof message, 0);
    // A message that did not fit was cut: it is dropped rather than unpacked from a part.
    if (n <= 0 || static_cast<size_t>(n) > sizeof message) continue;
    int kind = 0;
    radiod_scan_result* scan = nullptr;
    if (radiod_protoc_uplink_process_message(message, n, &kind, nullptr, &scan) != RADIOD_UPLINK_SCAN) continue;
    const size_t length = app_modem_format_sweep(scan, line, sizeof line);
    if (length > 0) app_modem_handle_spectrum(APP_MODEM_EVENT_APPEND, index, line, length);
    // The unpacked scan belongs to this loop and is freed once its line has been formatted and
    // handed on.
    radiod_protoc_scan_free(scan);
  }
  APP_INFO("Leaving modem %d manager\n", index);
  app_modem_handle_spectrum(APP_MODEM_EVENT_CLOSE, index, nullptr, 0);
  radiod_protoc_close(socket);
  radiod_protoc_context_destroy(context);
  free(endpoint);
  // Cleared on the way out, as a task started later on the same entry would otherwise leave its
  // loop at once.
  m->stop_flag = 0;
  return 0;
}

// ---- slot modems of the multi-slot base station, driven over their serial console

constexpr size_t BREVAN_LINE_MAX = 1026;   // one sweep line and its terminating NUL
constexpr int BREVAN_OPEN_TRIES = 10;
constexpr int BREVAN_SILENT_READS = 10;    // empty reads before the modem is reset
constexpr int16_t BREVAN_DEFAULT_PWR_THRESHOLD = -110;     // dBm
constexpr uint32_t BREVAN_DEFAULT_DURATION_THRESHOLD = 10;  // s

// Sets up the console: raw, 115200 baud, 8N1, reads give up after 5 s of silence.
bool set_serial_link(int fd) {
  termios tio;
  if (tcgetattr(fd, &tio) != 0) {
    APP_ERROR("Can't get termios attributes \n");
    return false;
  }
  // Drops bytes still queued from before, so that old output is not taken for an answer.
  tcflush(fd, TCIOFLUSH);
  cfsetispeed(&tio, B115200);
  cfsetospeed(&tio, B115200);
  // Line ends, flow control characters and the eighth bit have to arrive unchanged, since the
  // sweep reader looks for the real line feed.
  tio.c_iflag &= ~static_cast<tcflag_t>(INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | ISTRIP | PARMRK | INPCK);
  tio.c_iflag |= IGNBRK | IGNPAR;
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
  // VTIME counts tenths of a second, so 50 is 5 s. With VMIN at 0 a read without data then returns
  // 0, which the readers below take as silence instead of blocking for good.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 50;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    APP_ERROR("Can't set Serial link \n");
    return false;
  }
  return true;
}

// Opens the slot modem's console, retrying without end and resetting the modem after every ten
// failures; -1 only when the task is asked to stop meanwhile (a stop would otherwise never be
// seen while the console is missing). The mutex is held for each attempt, not across the waits,
// so that the MIB's record commands and a stop are not held up for seconds.
int _open_modem_link(int index) {
  app_modem_t* m = &table.modems[index];
  int failures = 0;
  while (m->stop_flag == 0) {
    usleep(100 * 1000);
    vos_os_mutex_lock(modem_mutex);
    int fd = open(m->acm_path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    bool ok = fd >= 0;
    if (!ok) {
      APP_ERROR("Can't open modem serial port:%s \n", m->acm_path);
    } else if (!set_serial_link(fd)) {
      close(fd);
      fd = -1;
    }
    vos_os_mutex_unlock(modem_mutex);
    if (fd >= 0) return fd;
    // A port that opens but cannot be configured resets the modem at once. Only a port that cannot
    // be opened is counted: nine failures each wait 2 s, and the tenth resets.
    if (ok || ++failures >= BREVAN_OPEN_TRIES) {
      APP_ERROR("cannot open com port :%s \n", m->acm_path);
      // Called with the mutex released, because the reset sleeps for a second.
      _app_modem_reset(index);
      failures = 0;
    } else {
      sleep(2);
    }
  }
  return -1;
}

bool write_console(int fd, const void* data, size_t length) {
  // A partial write counts as a failure too, as half a command is of no use to the modem.
  return write(fd, data, length) == static_cast<ssize_t>(length);
}

// Stops a sweep that may still run and starts a new one over the modem's band; then drops the
// modem's answer up to the end of its line that holds a ':'. False when the console fails. The
// mutex is held for each command, not across the modem's half-second pauses, which would hold up
// the other modems' tasks, the record commands and a stop for a second.
bool start_sweep(int fd, const app_modem_t* m) {
  static const uint8_t interrupt[] = {0x03, 0x0D, 0x0A, 0x0A};
  bool ok = true;
  vos_os_mutex_lock(modem_mutex);
  // Sent byte by byte; after the first failure ok keeps the remaining writes from being tried.
  for (uint8_t byte : interrupt) ok = ok && write_console(fd, &byte, 1);
  vos_os_mutex_unlock(modem_mutex);
  usleep(500 * 1000);
  char command[96];
  snprintf(command, sizeof command, "\n\rsx1239 r %d\r", 1);
  vos_os_mutex_lock(modem_mutex);
  ok = ok && write_console(fd, command, strlen(command));
  vos_os_mutex_unlock(modem_mutex);
  usleep(500 * 1000);
  snprintf(command, sizeof command, "\rsx1239 fl %d %u %u %d %d %d %d\r", 1, m->freq_rx_min + 100000,
           m->freq_rx_max - 100000, 200000, 210000, 600, 0);
  vos_os_mutex_lock(modem_mutex);
  ok = ok && write_console(fd, command, strlen(command));
  vos_os_mutex_unlock(modem_mutex);
  char c = 0;
  while (ok && c != ':') ok = read(fd, &c, 1) == 1;
  while (ok && c != '\n') ok = read(fd, &c, 1) == 1;
  return ok;
}

}  // namespace

// Parses one console line and adds it to the modem's statistics. The first two characters are
// skipped, the decimal number after them is stored in sweep_ms, and behind the first colon each
// value is two hex digits holding a negated RSSI. sweep_ms is set to 0 before any check, so the
// caller has a value even for a rejected line.
void app_modem_take_sweep(int index, const char* line, size_t length, uint32_t* sweep_ms) {
  *sweep_ms = 0;
  if (!valid_index(index) || line == nullptr) return;
  app_modem_t* m = &table.modems[index];
  const std::string text(line, length);
  *sweep_ms = length > 2 ? static_cast<uint32_t>(strtoul(text.c_str() + 2, nullptr, 10)) : 0;
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return;
  const size_t after = length - colon - 1;
  // Without this test the subtraction of the two line end characters below would wrap to a huge
  // count.
  if (after < 2) return;
  // Values beyond the histogram's steps are not counted: they need not be decoded either.
  uint8_t values[APP_MODEM_HIST_STEPS * 4];
  // With eight hex digits, CR and LF after the colon, after is 10 and count is 4, which makes one
  // histogram step. The hex text passed on is then nine characters, digits and CR.
  const size_t count = std::min((after - 2) / 2, sizeof values);
  // The values without the line end: an odd last character (the CR) is ignored.
  const std::string hex = text.substr(colon + 1, std::min(2 * count + 1, after - (text.back() == '\n' ? 1 : 0)));
  memset(values, 0, sizeof values);
  vos_hexa_to_ibuf(values, hex.c_str());
  vos_os_mutex_lock(modem_mutex);
  // Each histogram step is four consecutive values; the detector has one bin per step and sees
  // the strongest of the four (the smallest negated RSSI), so that a signal anywhere in a step
  // counts in its bin and the bins cover the whole band.
  const size_t steps = count / 4;
  if (m->detector_in_use) {
    // The detector needs a value for each of its bins, so a shorter sweep is left out of the
    // analysis, though its complete steps still count in the histogram below.
    if (steps >= m->detector.bin_nb) {
      uint8_t bins[MAX_BIN_NB];
      for (uint32_t b = 0; b < m->detector.bin_nb; ++b)
        bins[b] = std::min(std::min(values[4 * b], values[4 * b + 1]), std::min(values[4 * b + 2], values[4 * b + 3]));
      detector_run_analysis(&m->detector, bins, *sweep_ms);
    } else {
      APP_DEBUG("Sweep of modem %d with %u values, not analysed\n", index, static_cast<unsigned>(count));
    }
  }
  for (size_t s = 0; s < steps && s < static_cast<size_t>(APP_MODEM_HIST_STEPS); ++s)
    for (size_t k = 0; k < 4; ++k) {
      // A value of 0x5F is 95, so the level is -95 and the counter of class 3 goes up.
      uint16_t* counter = &m->rf_stats.histogram[s][app_modem_rssi_class(-static_cast<int>(values[4 * s + k]))];
      // The counter stops at its maximum instead of wrapping to 0; app_modem_get_rf_stats starts
      // it afresh.
      if (*counter < UINT16_MAX) ++*counter;
    }
  vos_os_mutex_unlock(modem_mutex);
}

namespace {

// Drives one slot modem: opens the console, starts a sweep and reads line after line. Each line
// goes to the record, then to the statistics, and then the record's end is checked. A console that
// fails or falls silent is handled by restarting the sweep, reopening the port or resetting the
// modem, so the loop ends only on stop_flag.
uint32_t brevan_modem_task(vos_thread_t*, void* argument) {
  const int index = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  app_modem_t* m = &table.modems[index];
  APP_INFO("Start manager for modem %d (%s) \n", index, m->serial_number);
  int32_t power = BREVAN_DEFAULT_PWR_THRESHOLD;
  uint32_t duration = BREVAN_DEFAULT_DURATION_THRESHOLD;
  vos_var_get_s32("configuration.lan.interferers.pwr_threshold", &power);
  vos_var_get_u32("configuration.lan.interferers.duration_threshold", &duration);
  vos_os_mutex_lock(modem_mutex);
  // Cleared until the detector is ready, since other threads use the detector only when this flag
  // is set.
  m->detector_in_use = 0;
  if (detector_init(&m->detector, m->freq_rx_min, m->freq_rx_max, nb_steps(m), APP_MODEM_STEP_HZ) == 0) {
    detector_set_power_threshold(&m->detector, static_cast<int16_t>(power));
    // The configured threshold is in seconds and the detector works in milliseconds like sweep_ms:
    // 10 becomes 10000.
    detector_set_duration_threshold(&m->detector, duration * 1000);
    m->detector_in_use = 1;
  } else {
    APP_ERROR("Interferers detector init failure\n");
  }
  vos_os_mutex_unlock(modem_mutex);

  char line[BREVAN_LINE_MAX];
  int fd = -1;
  bool sweeping = false;
  int silent = BREVAN_SILENT_READS;
  while (m->stop_flag == 0) {
    if (fd < 0) {
      fd = _open_modem_link(index);
      // _open_modem_link gives up only when a stop was asked for, so there is nothing left to
      // retry.
      if (fd < 0) break;
      sweeping = false;
    }
    if (!sweeping) {
      // A failed start closes the port and begins again with opening it, because the state of the
      // console is then unknown.
      sweeping = start_sweep(fd, m);
      if (!sweeping) {
        close(fd);
        fd = -1;
        continue;
      }
    }
    size_t length = 0;
    bool silence = false;
    // Leaves room for the terminating NUL. A line longer than 1025 characters is not lost but
    // handled in pieces, each as a line of its own.
    while (length < BREVAN_LINE_MAX - 1) {
      char c;
      if (read(fd, &c, 1) != 1) {
        silence = true;
        break;
      }
      // Any received byte proves the modem alive and restores the full number of silent reads.
      silent = BREVAN_SILENT_READS;
      line[length++] = c;
      if (c == '\n') break;
    }
    line[length] = '\0';
    if (silence) {
      // The first nine silent reads in a row only restart the sweep; the tenth closes the port and
      // resets the modem. A line broken off by the silence is thrown away in both cases.
      if (--silent > 0) {
        sleep(1);
        APP_ERROR("No more data, restart scanning \n");
        sweeping = false;
      } else {
        APP_ERROR("No more data, restart modem \n");
        close(fd);
        fd = -1;
        _app_modem_reset(index);
        silent = BREVAN_SILENT_READS;
      }
      continue;
    }
    app_modem_handle_spectrum(APP_MODEM_EVENT_APPEND, index, line, length);
    uint32_t sweep_ms = 0;
    app_modem_take_sweep(index, line, length, &sweep_ms);
    // Comes after the append, so that the sweep just read is still part of a record that ends now.
    app_modem_handle_spectrum(APP_MODEM_EVENT_END_CHECK, index, nullptr, 0);
  }
  APP_INFO("Leaving modem %d manager \n", index);
  app_modem_handle_spectrum(APP_MODEM_EVENT_CLOSE, index, nullptr, 0);
  vos_os_mutex_lock(modem_mutex);
  // Freed under the mutex together with clearing the flag, otherwise app_modem_get_rf_stats could
  // read a detector that is already gone.
  if (m->detector_in_use) detector_free(&m->detector);
  m->detector_in_use = 0;
  vos_os_mutex_unlock(modem_mutex);
  if (fd >= 0) {
    // Without this the modem would go on sweeping after the task has left.
    const uint8_t interrupt = 0x03;
    if (!write_console(fd, &interrupt, 1)) APP_ERROR("Cannot stop the sweep of modem %d\n", index);
    close(fd);
  }
  m->stop_flag = 0;
  return 0;
}

}  // namespace

void app_modem_record_path(int index, int compressed, char* out, size_t size) {
  snprintf(out, size, "%s/spectrum_%d.txt%s", APP_MODEM_RECORD_DIR, index, compressed ? ".gz" : "");
}

int app_modem_rssi_class(int rssi) {
  // The two limits keep the result within 0 to 7, as it indexes the histogram directly. Without
  // the first one, -140 would give -1.
  if (rssi < -120) return 0;
  if (rssi >= -60) return 7;
  return (rssi + 130) / 10;   // -120..-111 -> 1, ..., -70..-61 -> 6
}

// Writes a sweep as receiver, milliseconds and one two-digit hex value per point. Receiver 1,
// 12000 microseconds and a single RSSI of -95 give "1:12:5F" and the line end. The result is the
// length without the NUL, or 0 when the scan is missing, empty, too large or does not fit.
size_t app_modem_format_sweep(const radiod_scan_result* scan, char* line, size_t size) {
  if (scan == nullptr || scan->n_scans < 1 || scan->n_scans > APP_MODEM_SCAN_POINTS_MAX) return 0;
  int used = snprintf(line, size, "%d:%d:", static_cast<int>(scan->receiver_id),
                      static_cast<int>(scan->microseconds / 1000));
  for (size_t i = 0; i < scan->n_scans && used > 0 && static_cast<size_t>(used) < size; ++i) {
    const double level = -static_cast<double>(scan->scans[i]->rssi);
    // Truncated to an unsigned byte: a positive RSSI reads as 0.
    const unsigned value = level > 0 ? static_cast<unsigned>(level) & 0xFFu : 0;
    used += snprintf(line + used, size - static_cast<size_t>(used), "%02X", value);
  }
  if (used > 0 && static_cast<size_t>(used) < size) used += snprintf(line + used, size - static_cast<size_t>(used), "\r\n");
  // snprintf returns the length it would have needed, so a value of size or more means the line
  // was cut.
  if (used <= 0 || static_cast<size_t>(used) >= size) {
    APP_ERROR("Sweep of %zu points does not fit a line of %zu bytes\n", scan->n_scans, size);
    return 0;
  }
  return static_cast<size_t>(used);
}

namespace {

// The deepest nesting of arrays and objects in a JSON text (what strings hold does not count),
// counted no further than limit + 1.
int json_depth(const std::string& text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // One level beyond the limit already decides the caller's test, so the rest of the text need
      // not be read.
      if (deepest > limit) break;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

// Returns the parsed discovery, or a null value for a file that is unreadable, too large, too deep
// or malformed. app_modem_init accepts that null and ends up with no modems.
nlohmann::json app_modem_read_board_info(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (in) {
    // One byte more than allowed is requested, which reveals an oversized file without reading all
    // of it.
    text.resize(APP_MODEM_BOARD_INFO_MAX + 1);
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
  }
  // Starts as discarded, so that every failing branch ends in the one check below.
  nlohmann::json info(nlohmann::json::value_t::discarded);
  if (text.size() > APP_MODEM_BOARD_INFO_MAX) {
    APP_ERROR("%s: larger than %zu bytes\n", path, APP_MODEM_BOARD_INFO_MAX);
  } else if (json_depth(text, APP_MODEM_BOARD_INFO_DEPTH) > APP_MODEM_BOARD_INFO_DEPTH) {
    // Reading a file shorter than the buffer sets the fail state as well as end of file. Testing
    // eof() tells this normal case from a file that could not be opened.
    APP_ERROR("%s: nested deeper than %d levels\n", path, APP_MODEM_BOARD_INFO_DEPTH);
  } else if (in || in.eof()) {
    // With exceptions switched off, a syntax error comes back as a discarded value.
    info = nlohmann::json::parse(text, nullptr, false);
  }
  if (info.is_discarded()) {
    APP_ERROR("%s is not a valid JSON file\n", path);
    return nullptr;
  }
  APP_INFO("%s JSON file correctly parsed\n", path);
  return info;
}

void app_modem_init(const nlohmann::json& info) {
  // Wipes records, statistics and detectors as well, so no modem task may be running at this
  // point.
  memset(&table, 0, sizeof table);
  uint32_t platform = 0;
  if (boardid_getPlatform(&platform) != 0) {
    APP_ERROR("Unable to get platform type (%d). Errno:%s\n", -1, strerror(errno));
    return;
  }
  table.platform = platform;
  APP_DEBUG("platform %d detected\n", static_cast<int>(platform));
  if (platform > 5) {
    APP_ERROR("Unknown platform type (%d).\n", static_cast<int>(platform));
  } else {
    // A repeated initialisation keeps the existing mutexes.
    if (!mutexes_created) {
      modem_mutex = vos_os_mutex_create("modem");
      stats_mutex = vos_os_mutex_create("stats");
      mutexes_created = true;
    }
    if (platform == APP_MODEM_PLATFORM_BASE_STATION)
      _multi_modem_init_from_discovery(info);
    else
      _mono_modem_init_from_discovery(info);
  }
  if (table.count == 0) APP_ERROR("No RF modem detected (nb=%d) !\n", table.count);
}

app_modem_table_t* app_modem_table() { return &table; }

int app_modem_count() {
  if (!mutexes_created) return table.count;
  vos_os_mutex_lock(modem_mutex);
  const int count = table.count;
  vos_os_mutex_unlock(modem_mutex);
  return count;
}

// When two modems have the same location the last one wins, as the search does not stop at a hit.
// -1 means none.
int app_modem_find_by_location(int8_t location) {
  int found = -1;
  for (int i = 0; i < APP_MODEM_MAX; ++i)
    if (i < table.count && table.modems[i].location == static_cast<uint8_t>(location)) found = i;
  return found;
}

int app_modem_get_location(int index) {
  if (index < 0 || index > 3) return -1;
  return table.modems[index].location;
}

// An index out of range answers 0, the same as a modem that is recording.
int app_modem_spectrum_idle(int index) {
  if (!valid_index(index)) return 0;
  return table.modems[index].record_state != 1 ? 1 : 0;
}

// Starts a record on the modem at location. The result is 1 in every case, also when no modem is
// there or one is already recording, so it does not show whether a record began.
int app_modem_spectrum_start(int location, uint32_t duration, const char* transid) {
  const int index = app_modem_find_by_location(static_cast<int8_t>(location));
  if (index < 0) return 1;
  vos_os_mutex_lock(modem_mutex);
  app_modem_t* m = &table.modems[index];
  if (m->record_state != 0) {
    vos_os_mutex_unlock(modem_mutex);
    return 1;
  }
  // Claimed while the mutex is still held, so that a second request arriving before the file is
  // open is turned away.
  m->record_state = 1;
  m->record_duration = duration;
  snprintf(m->record_name, sizeof m->record_name, "%s", transid ? transid : "");
  vos_os_mutex_unlock(modem_mutex);
  // A base station modem sweeps all the time in its own task, so opening the file is enough.
  // Elsewhere a scan has to be ordered and timed, which takes a separate thread because it sleeps
  // for the whole duration.
  if (table.platform == APP_MODEM_PLATFORM_BASE_STATION) {
    app_modem_handle_spectrum(APP_MODEM_EVENT_OPEN, index, nullptr, 0);
  } else if (vos_os_create_thread_stack(_modem_spectrum_start_stop_task, APP_MODEM_TASK_PRIORITY,
                                        "_modem_spectrum_start_stop_task", reinterpret_cast<void*>(intptr_t{index}),
                                        APP_MODEM_TASK_STACK) == nullptr) {
    APP_ERROR("Cannot start the spectrum task of modem %d\n", index);
  }
  return 1;
}

int app_modem_spectrum_abort(int index) {
  app_modem_handle_spectrum(APP_MODEM_EVENT_ABORT, index, nullptr, 0);
  return -1;
}

// Every change to a record file goes through here under modem_mutex: OPEN creates it, APPEND adds
// a line, and END_CHECK finishes it once its time is over. ABORT and CLOSE drop the text file
// without announcing it. Callers must not hold the mutex. An event for an invalid index, or before
// the mutexes exist, is ignored.
void app_modem_handle_spectrum(int event, int index, const void* data, size_t length) {
  if (!valid_index(index) || !mutexes_created) return;
  char path[64];
  bool push = false;
  vos_os_mutex_lock(modem_mutex);
  app_modem_t* m = &table.modems[index];
  switch (event) {
    case APP_MODEM_EVENT_ABORT:
      APP_INFO("Spectrum abort detected for modem %d\n", index);
      m->record_state = 0;
      close_record(index);
      break;
    case APP_MODEM_EVENT_CLOSE:
      close_record(index);
      break;
    case APP_MODEM_EVENT_OPEN:
      m->record_start = vos_util_get_timestamp();
      app_modem_record_path(index, 0, path, sizeof path);
      // An earlier text file of the same modem is overwritten, and the e flag keeps the descriptor
      // from child processes.
      m->record_file = fopen(path, "wbe");
      if (m->record_file != nullptr) {
        APP_INFO("Start record in %s for %dsec (%s)\n", path, static_cast<int>(m->record_duration), m->record_name);
        write_header(m);
        m->record_state = 1;
      } else {
        APP_ERROR("cannot open spectrum file :%s\n", path);
        m->record_state = 0;
      }
      break;
    case APP_MODEM_EVENT_APPEND:
      // Tasks send every sweep; without an open record it is ignored here.
      if (data != nullptr && m->record_file != nullptr) fwrite(data, 1, length, m->record_file);
      break;
    case APP_MODEM_EVENT_END_CHECK:
      // The comparison is strict: a record started at 1000 with a duration of 10 ends at the first
      // check from 1011 on.
      if (m->record_file != nullptr && m->record_start + m->record_duration < vos_util_get_timestamp()) {
        m->record_state = 0;
        fclose(m->record_file);
        m->record_file = nullptr;
        APP_DEBUG("end of record (%s)\n", m->record_name);
        char gz[70];
        // Despite the buffer's name this is the path of the uncompressed text, which is what the
        // compression is given.
        app_modem_record_path(index, 0, gz, sizeof gz);
        if (app_zlib_compress(gz) != 0) APP_ERROR("Compression of %s error\n", gz);
        // Set even when the compression failed, so the end of a record is announced either way.
        push = true;
      }
      break;
    default:
      break;
  }
  vos_os_mutex_unlock(modem_mutex);
  // The upload starts its own thread and reads the table: called with the mutex released.
  if (push) {
    const app_modem_record_done_fn done = record_done;
    if (done != nullptr) done(index);
    else APP_ERROR("record of modem %d finished, nothing takes it\n", index);
  }
}

// The callback runs on the thread that noticed the end of the record, a modem task or the spectrum
// task, and delays it for as long as it takes.
void app_modem_set_record_done(app_modem_record_done_fn done) { record_done = done; }

void app_modem_start_tasks() {
  for (int i = 0; i < table.count; ++i) {
    const bool base = table.platform == APP_MODEM_PLATFORM_BASE_STATION;
    if (vos_os_create_thread_stack(base ? brevan_modem_task : modem_task, APP_MODEM_TASK_PRIORITY,
                                   base ? "brevan_modem_task" : "modem_task",
                                   reinterpret_cast<void*>(intptr_t{i}), APP_MODEM_TASK_STACK) == nullptr)
      APP_ERROR("Cannot start the task of modem %d\n", i);
  }
}

// Only raises the flags and returns without waiting. A slot modem's task notices between two
// lines, a radiod one after its next message.
void app_modem_stop_tasks() {
  if (!mutexes_created) return;
  vos_os_mutex_lock(modem_mutex);
  for (int i = 0; i < table.count; ++i) table.modems[i].stop_flag = 1;
  vos_os_mutex_unlock(modem_mutex);
}

void app_modem_suspend() {
  APP_INFO("Suspend modem manager\n");
  app_modem_stop_tasks();
  suspended = true;
}

void app_modem_resume() {
  // Does nothing unless app_modem_suspend came before, which avoids a second set of tasks on the
  // same modems.
  if (!suspended) return;
  APP_INFO("Resume modem manager\n");
  app_modem_start_tasks();
  suspended = false;
}

void brevan_set_modem_power(int up, int index) {
  if (!valid_index(index)) return;
  const app_modem_t* m = &table.modems[index];
  if (m->location < 1 || m->location > 5) return;
  char path[64];
  // Location 3 uses slot_gpio[2], which is GPIO 200. The range test above keeps location 0, a
  // module without a slot, from reading before the array.
  snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", slot_gpio[m->location - 1]);
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    APP_ERROR("Failed to set power (%d) to modem %s\n", up, m->serial_number);
    return;
  }
  // The level is the switch's; which level powers the module is the board's wiring.
  const char* value = up ? "1" : "0";
  if (write(fd, value, 1) != 1) APP_ERROR("Failed to set power (%d) to modem %s\n", up, m->serial_number);
  close(fd);
  APP_INFO("Power %s modem %s\n", up ? "up" : "down", m->serial_number);
}

// Switches the slot off for one second and on again, blocking the caller meanwhile. The result is
// 1 whether or not the switching worked.
int _app_modem_reset(int index) {
  if (!valid_index(index)) return 1;
  APP_INFO("Reset modem %s \n", table.modems[index].serial_number);
  brevan_set_modem_power(0, index);
  sleep(1);
  brevan_set_modem_power(1, index);
  return 1;
}

int app_modem_power_down_all() {
  if (table.platform == APP_MODEM_PLATFORM_BASE_STATION)
    for (int i = 0; i < table.count; ++i) brevan_set_modem_power(0, i);
  return 1;
}

// Copies each modem's statistics into blocks and starts a new counting period. blocks needs room
// for as many entries as the table counts; before initialisation the count is 0.
int app_modem_get_rf_stats(uint16_t* count, app_rf_stats* blocks) {
  if (!mutexes_created) {
    *count = 0;
    return 1;
  }
  vos_os_mutex_lock(stats_mutex);
  *count = table.count;
  for (int i = 0; i < table.count; ++i) {
    app_modem_t* m = &table.modems[i];
    app_rf_stats* b = &blocks[i];
    vos_os_mutex_lock(modem_mutex);
    // Copying and clearing happen under one hold of the mutex, so each sweep is counted in exactly
    // one report. The copy comes first because it overwrites the whole block, including the fields
    // filled in afterwards.
    memcpy(b, &m->rf_stats, sizeof *b);
    snprintf(b->serial_number, sizeof b->serial_number, "%s", m->serial_number);
    b->freq_min = m->freq_rx_min;
    b->freq_max = m->freq_rx_max;
    b->freq_step = APP_MODEM_STEP_HZ;
    b->nb_steps = nb_steps(m);
    memset(&m->rf_stats, 0, sizeof m->rf_stats);
    b->nb_interferers = 0;
    if (table.platform == APP_MODEM_PLATFORM_BASE_STATION && m->detector_in_use) {
      interferer_t* list = nullptr;
      uint16_t n = 0;
      detector_getInterferer(&m->detector, &list, &n);
      APP_DEBUG("u32_interferersNumber: %d\n", n);
      // The block has a fixed number of places, so interferers beyond it are left out.
      if (n > APP_MODEM_RF_INTERFERERS) n = APP_MODEM_RF_INTERFERERS;
      for (uint16_t k = 0; k < n; ++k) {
        b->interferers[k].freq_min = list[k].freq_min;
        b->interferers[k].freq_max = list[k].freq_max;
        // Truncation is towards zero: an average of -95.7 is reported as -95.
        b->interferers[k].avg_rssi = static_cast<int16_t>(std::trunc(list[k].avg_rssi));
        b->interferers[k].max_rssi = static_cast<int16_t>(std::trunc(list[k].max_rssi));
        b->interferers[k].duty_cycle = static_cast<uint8_t>(list[k].duty_cycle);
      }
      b->nb_interferers = n;
    }
    vos_os_mutex_unlock(modem_mutex);
    if (table.platform == APP_MODEM_PLATFORM_BASE_STATION && m->detector_in_use) m->detector.restart = 1;
  }
  vos_os_mutex_unlock(stats_mutex);
  return 1;
}
