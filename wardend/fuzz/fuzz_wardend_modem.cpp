// Fuzz target of the board description wardend reads at start ("/tmp/board_info.json", written
// by the distribution's discovery): the input is the file (after a first byte that chooses the
// platform the identification reports: the base station, whose modems the "module" array lists,
// or a single-module gateway, whose one modem the "cpu" object describes). It goes through the
// program's reading and modem discovery, the look-ups the MIB's LAN-module table and the
// spectrum records make, and the device type text.
//
// Oracles: at most APP_MODEM_MAX modems; every text of the table terminated within its field;
// the device type within the room given; a location found belongs to the modem it names.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "app_devinfo.h"
#include "app_modem.h"
#include "fuzz_quiet.h"

namespace {

const char kBoardInfo[] = "/tmp/fuzz_board_info.json";
const char kBoardId[] = "/tmp/fuzz_boardid";

void write_file(const char* path, const void* bytes, size_t size) {
  FILE* f = fopen(path, "we");
  if (f == nullptr || (size > 0 && fwrite(bytes, 1, size, f) != size) || fclose(f) != 0) abort();
}

template <size_t N>
void check_text(const char (&field)[N]) {
  if (strnlen(field, N) == N) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_logs();
  setenv("BOARDID_FILE", kBoardId, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Platforms: 0 the base station, 1 to 5 the single-module gateways, 9 one wardend does not know.
  static const unsigned platforms[] = {0, 0, 0, 1, 2, 3, 4, 5, 9};
  char id[64];
  const int n = snprintf(id, sizeof id, "platform=%u\nregion=%u\n", platforms[data[0] % 9], data[0] / 9 % 4);
  write_file(kBoardId, id, static_cast<size_t>(n));
  write_file(kBoardInfo, data + 1, size - 1);

  const nlohmann::json info = app_modem_read_board_info(kBoardInfo);
  app_modem_init(info);
  const app_modem_table_t* table = app_modem_table();
  if (table->count > APP_MODEM_MAX || app_modem_count() != table->count) abort();
  for (int i = 0; i < table->count; ++i) {
    const app_modem_t& m = table->modems[i];
    check_text(m.hw_version);
    check_text(m.sw_version);
    check_text(m.serial_number);
    check_text(m.acm_path);
    check_text(m.frontend_hw_version);
    check_text(m.board_serial);
    app_modem_spectrum_idle(i);
  }
  for (int location = -1; location <= 256; ++location) {
    const int found = app_modem_find_by_location(static_cast<int8_t>(location));
    if (found >= table->count || (found >= 0 && table->modems[found].location != static_cast<uint8_t>(location))) abort();
  }
  for (int i = -1; i <= APP_MODEM_MAX; ++i) app_modem_get_location(i);
  for (size_t room : {size_t{1}, size_t{16}, size_t{APP_DEVINFO_TYPE_MAX}}) {
    std::string type(room + 8, '\x7f');
    app_devinfo_device_type(&type[0], room);
    if (strnlen(type.c_str(), room) == room || type.compare(room, 8, std::string(8, '\x7f')) != 0) abort();
  }
  return 0;
}
