// The device description of each platform and region, and of the base station's modems.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "app_devinfo.h"
#include "app_modem.h"
#include "wardend_test_util.h"

namespace {

struct Case {
  const char* boardid;      // the identification file, or null for none
  const char* board_info;   // the board description, or null
  const char* expected;
};

const char* three_868_one_915 = R"({"module": [
  {"type": "LoRaLocModem", "position": 1}, {"type": "LoRaLocModem", "position": 2},
  {"type": "LoRaLocModem", "position": 3},
  {"type": "LoRaLocModem", "position": 4, "frontend": {"freq_rx_min": "902000000", "freq_rx_max": "928000000"}}]})";
const char* travone = R"({"module": [{"type": "LoRaDualModem", "position": 1,
  "frontend": {"board_serial": "123BV456", "board_freq": "915000000"}}]})";
const char* mixed = R"({"module": [{"type": "LoRaDualModem", "position": 1, "frontend": {"board_freq": "433000000"}},
  {"type": "LoRaDualModem", "position": 2, "frontend": {"board_freq": "923000000"}}]})";

const Case cases[] = {
    {"platform=1\nregion=0\n", nullptr, "Caldro Lumeo (868)"},
    {"platform=2\nregion=1\n", nullptr, "Caldro Pyrel (915)"},
    {"platform=3\nregion=1\n", nullptr, "Caldro Lumeo Vanta (915)"},
    {"platform=4\nregion=2\n", nullptr, "Caldro Mirrow-E (923)"},
    {"platform=5\nregion=7\n", nullptr, "Caldro Mirrow-C (unknown)"},
    {"platform=5\n", nullptr, "Caldro Mirrow-C (unknown)"},
    {"platform=0\nregion=0\n", three_868_one_915, "Caldro Brevan 3 LOC (868) 1 LOC (915) "},
    {"platform=0\nregion=0\n", travone, "Caldro Brevan 64 Travone (915)"},
    {"platform=0\nregion=0\n", mixed, "Caldro Brevan 1 DUAL (923) 1 DUAL (?) "},
    {"platform=0\nregion=0\n", nullptr, ""},
    {"platform=9\nregion=0\n", nullptr, "Unsupported platform 9"},
    {nullptr, nullptr, "unknown"},
};

TEST(DeviceType, PlatformsRegionsAndModems) {
  TempDir dir;
  setenv("BOARDID_FILE", dir.file("boardid").c_str(), 1);
  for (const Case& c : cases) {
    unlink(dir.file("boardid").c_str());
    if (c.boardid) write_file(dir.file("boardid"), c.boardid);
    app_modem_init(c.board_info ? nlohmann::json::parse(c.board_info) : nlohmann::json());
    char type[APP_DEVINFO_TYPE_MAX];
    app_devinfo_device_type(type, sizeof type);
    std::string id = c.boardid ? c.boardid : "(none)";
    for (auto& ch : id) ch = ch == '\n' ? ' ' : ch;
    printf("%-22s %-9s -> '%s'\n", id.c_str(),
           c.board_info == three_868_one_915 ? "4 modems" : c.board_info == travone ? "travone" : c.board_info ? "2 modems" : "", type);
    EXPECT_STREQ(type, c.expected) << (c.boardid ? c.boardid : "no identification");
  }
}

}  // namespace
