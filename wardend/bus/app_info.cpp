/*
 * Answers the SNMP side's requests for device facts. app_info_answer picks one of four handlers by
 * feature; the handler matches the keyword, gets the value and sends it through send_text,
 * directly or by way of send_number, whose 1 or 0 becomes the result. In simulation mode most
 * values come from stored variables through sim_number and sim_text, but door state, serial
 * number, device type and current bearer are read as usual. The serial number and the WAN module
 * fields come from the board description, so app_info_init has to run before the first request
 * that needs them.
 */
#include "app_info.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app_apply_tasks.h"
#include "app_config.h"
#include "app_devinfo.h"
#include "app_hw.h"
#include "app_log.h"
#include "app_modem.h"
#include "app_monitor.h"
#include "app_program.h"
#include "app_snmp_send.h"
#include "app_sys.h"
#include "boardid.h"
#include "vos_var.h"
#include "zvp_frame.h"
#include "zvp_msg.h"

namespace {

// Stays null until app_info_init, and no lock guards it. lookup and wan_module test for an object
// first, so a null board gives empty texts instead of an exception.
nlohmann::json board;

// Reduces the sender's result to the 1 or 0 that app_info_answer promises, so handlers can return
// it directly.
int send_text(const char* feature, const char* extra, const char* keyword, const char* value) {
  return app_snmp_send_answer(feature, extra, keyword, value, nullptr) == 1 ? 1 : 0;
}

// 24 characters hold the longest 64-bit long: 20 characters with its sign, plus the NUL.
int send_number(const char* feature, const char* extra, const char* keyword, long value) {
  char text[24];
  snprintf(text, sizeof text, "%ld", value);
  return send_text(feature, extra, keyword, text);
}

// A simulated number, signed or not as it was stored; fallback when the variable is missing.
long sim_number(const char* name, long fallback) {
  // A missing variable gives the fallback without a log line; only a variable of an unexpected
  // type is logged below.
  if (vos_var_exists(name) == 0) return fallback;
  switch (vos_var_get_type(name)) {
    case VOS_VAR_TYPE_S32: {
      int32_t v = 0;
      vos_var_get_s32(name, &v);
      return v;
    }
    case VOS_VAR_TYPE_U32: {
      uint32_t v = 0;
      vos_var_get_u32(name, &v);
      return static_cast<int32_t>(v);
    }
    case VOS_VAR_TYPE_VAL: {
      char text[VOS_VAR_VAL_ROOM] = "";
      vos_var_get_val(name, text);
      // Text that does not begin with a number gives 0 here, not the fallback; "12 dB" gives 12.
      return strtol(text, nullptr, 10);
    }
    default:
      APP_ERROR("%s is not a number, %ld answered\n", name, fallback);
      return fallback;
  }
}

// Text variables are returned as stored, and other types go through sim_number and are printed in
// decimal. A missing variable gives an empty text, so the request is still answered.
std::string sim_text(const char* name) {
  char text[VOS_VAR_VAL_ROOM] = "";
  if (vos_var_exists(name) == 0) return "";
  if (vos_var_get_type(name) == VOS_VAR_TYPE_VAL) {
    vos_var_get_val(name, text);
    return text;
  }
  return std::to_string(sim_number(name, 0));
}

// Drops quotes and line ends wherever they stand, not only at the ends; spaces stay.
std::string strip(std::string s) {
  std::string out;
  for (char c : s)
    if (c != '\n' && c != '\r' && c != '"') out += c;
  return out;
}

// At most room - 1 bytes of the file; empty when it cannot be read.
std::string read_head(const char* path, size_t room) {
  std::string out;
  FILE* f = fopen(path, "re");
  if (!f) return out;
  // Reads up to a fixed bound instead of asking for the size first, since files under /proc report
  // a size of 0.
  std::string buf(room, '\0');
  const size_t n = fread(&buf[0], 1, room - 1, f);
  fclose(f);
  buf.resize(n);
  return buf;
}

// A string is returned without the quotes dump() would add. Null becomes an empty text, which is
// how a path that lookup cannot find turns into an empty answer; an array or object is sent as
// compact JSON.
std::string json_text(const nlohmann::json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_number_integer()) return std::to_string(j.get<long long>());
  if (j.is_null()) return "";
  return j.dump();
}

// A dotted path such as "sim.ICCID" in object o; null when any step is missing.
nlohmann::json lookup(const nlohmann::json& o, const std::string& path) {
  const nlohmann::json* cur = &o;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    const std::string step = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // The contains test must come before the const operator[] below, which is undefined for a
    // missing key. With "sim.ICCID" the first round steps into "sim" and sets start to 4; the
    // second finds no further dot and returns a copy of "ICCID".
    if (!cur->is_object() || !cur->contains(step)) return nullptr;
    cur = &(*cur)[step];
    if (dot == std::string::npos) return *cur;
    start = dot + 1;
  }
}

// The loop does not stop at a match, so with several "wan" entries the last one counts. Without
// one the result is null, and lookup on it gives null too.
nlohmann::json wan_module() {
  nlohmann::json wan;
  if (board.is_object() && board.contains("module") && board["module"].is_array())
    for (const auto& m : board["module"])
      if (m.is_object() && m.value("type", "") == "wan") wan = m;
  return wan;
}

// An unreadable file and a command line without "bootcause=" both give an empty text; only the
// first is logged.
std::string boot_cause() {
  FILE* f = fopen("/proc/cmdline", "re");
  if (!f) {
    APP_ERROR("cannot read /proc/cmdline: %s\n", strerror(errno));
    return "";
  }
  char line[1024];
  std::string cause;
  while (fgets(line, sizeof line, f)) {
    const char* at = strstr(line, "bootcause=");
    if (at) {
      cause = strip(at + strlen("bootcause="));
      break;
    }
  }
  fclose(f);
  return cause;
}

int answer_system(const char* f, const char* k) {
  const bool sim = app_is_simulation() != 0;
  struct measure {
    const char* keyword;
    const char* sim;
    int (*read)();
  };
  // The lambdas capture nothing and so convert to plain function pointers: a reading is taken only
  // once its keyword has matched. Where p starts at 0, a reading that leaves it alone is answered
  // as 0. A null sim name means the real reading is used in simulation too.
  static const measure measures[] = {
      {"get_cpu", "simulation.cpuCurrent", [] { int p = 0; app_cpu_load(&p); return p; }},
      {"get_ram", "simulation.ramCurrent", [] { int p = 0; getProcMemInfo(&p); return p; }},
      {"get_diskVolumeSystem", "simulation.diskSystemVolumeCurrent",
       [] { int p = 0; app_disk_usage(&p, "/trelim"); return p; }},
      {"get_diskVolumeUser", "simulation.diskUserVolumeCurrent", [] { int p = 0; app_disk_usage(&p, "/user"); return p; }},
      {"get_gsmRssi", "simulation.gsmRssiCurrent", [] { return app_last_rssi(); }},
      {"get_gpsStatus", "simulation.gpsStatusCurrent", [] { return app_gps_status(); }},
      {"get_doorState", nullptr, [] { return app_door_state(); }},
      {"get_temperature", "simulation.temperatureCurrent", [] { return get_temperature(); }},
  };
  // Only one branch of the conditional runs, so a simulated value does not touch the hardware; a
  // missing simulation variable is answered as 0.
  for (const measure& m : measures)
    if (strcmp(k, m.keyword) == 0)
      return send_number(f, "", k, sim && m.sim ? sim_number(m.sim, 0) : m.read());
  // The temporary string lives until the end of the full expression, so c_str() stays valid during
  // the send.
  if (strcmp(k, "get_bootCause") == 0)
    return send_text(f, "", k, (sim ? sim_text("simulation.bootCause") : boot_cause()).c_str());
  if (strcmp(k, "get_serialNumber") == 0) {
    // A missing EUI64 is logged but still answered, with an empty text.
    const nlohmann::json eui = lookup(board, "cpu.EUI64");
    if (!eui.is_string()) APP_ERROR("Unable to get EUI64 from discovery file\n");
    return send_text(f, "", k, json_text(eui).c_str());
  }
  if (strcmp(k, "get_deviceType") == 0) {
    char type[APP_DEVINFO_TYPE_MAX];
    app_devinfo_device_type(type, sizeof type);
    APP_INFO("DeviceType=%s \n", type);
    return send_text(f, "", k, type);
  }
  if (strcmp(k, "get_wanCurrentInterface") == 0) {
    // A heap text owned by this function, freed once the bearer number is known. Null means no
    // answer at all, while an interface of unknown kind is answered with 0.
    char* bearer = app_get_current_vpn_bearer_interface();
    if (bearer == nullptr) {
      APP_WARNING("no management bearer interface, no %s answer\n", k);
      return 0;
    }
    const int n = app_info_bearer_of(bearer);
    free(bearer);
    return send_number(f, "", k, n);
  }
  APP_WARNING("%s %s: not a device information keyword\n", f, k);
  return 0;
}

// A GPS shifts the package rows by one, so the row count in answer_version and the row mapping in
// version_descr must both use this test.
bool has_gps() { return (hw_get_capabilities() & HW_CAP_GPS) != 0; }

// Row 1 is the kernel, row 2 the firmware, row 3 the GPS when there is one, and the installed
// packages follow. In simulation each row gives the same text.
std::string version_descr(int row) {
  if (app_is_simulation()) return sim_text("simulation.versionDescr");
  if (row == 1) {
    char word[100] = "";
    const std::string v = read_head("/proc/version", 100);
    // Skips two words and keeps the third: "Linux version 5.4.0 (...)" gives "5.4.0". The width 99
    // leaves room for the NUL, and an unreadable file leaves word empty.
    sscanf(v.c_str(), "%*s %*s %99s", word);
    return std::string("linux_") + word;
  }
  if (row == 2) return "firmware_" + strip(read_head("/etc/version", 100));
  const bool gps = has_gps();
  if (row == 3 && gps) {
    const std::string t = read_head("/tmp/gps_vers.txt", 256);
    const size_t at = t.find("GPS_VER=");
    return "gps_" + (at == std::string::npos ? std::string() : strip(t.substr(at + strlen("GPS_VER="))));
  }
  char line[501] = "";
  // Package numbers start at 1: with a GPS row 4 is package 1, without one row 3 is. A row past
  // the last package relies on the non-zero result to give an empty text.
  if (opkg_installed_line(row - (gps ? 3 : 2), line, sizeof line) != 0) return "";
  return line;
}

int answer_version(const char* f, const char* k, int row) {
  // The added 3 or 2 are the fixed rows of version_descr. With 120 packages and a GPS the answer
  // is 123, and rows 4 to 123 are the packages.
  if (strcmp(k, "get_versionsNumber") == 0)
    return send_number(f, "", k,
                       app_is_simulation() ? sim_number("simulation.versionsNumber", 0)
                                           : opkg_count_installed() + (has_gps() ? 3 : 2));
  if (strcmp(k, "get_versionsTableDescr") == 0) {
    char extra[32];
    zvp_msg_row_extra(extra, sizeof extra, row);
    return send_text(f, extra, k, version_descr(row).c_str());
  }
  APP_WARNING("%s %s: not a device information keyword\n", f, k);
  return 0;
}

int answer_wan(const char* f, const char* k) {
  struct field {
    const char* keyword;
    const char* path;   // null: always empty
    const char* sim;
  };
  static const field fields[] = {
      {"get_wanIccId", "sim.ICCID", "simulation.iccId"},
      {"get_wanImei", "IMEI", "internal.imei"},
      {"get_wanGsmDescr", "sw_version", "internal.gsmDescr"},
      {"get_wanGsmType", "capabilities", "simulation.gsmType"},
      {"get_wanWlanType", nullptr, "simulation.wlanType"},
      {"get_wanFirmwareDescr", nullptr, "simulation.firmwareDescr"},
  };
  const bool sim = app_is_simulation() != 0;
  if (strcmp(k, "get_wanLocation") == 0) {
    if (sim) return send_number(f, "", k, sim_number("simulation.location", 0));
    uint32_t platform = 1;
    // Only a base station takes its location from the board description, with 0 when no integer
    // position is given. Other platforms, and a failed platform lookup, answer 1.
    long location = 1;
    if (boardid_getPlatform(&platform) == 0 && platform == BOARDID_PLATFORM_BASE_STATION) {
      const nlohmann::json p = lookup(wan_module(), "position");
      location = p.is_number_integer() ? p.get<long>() : 0;
    }
    return send_number(f, "", k, location);
  }
  for (const field& x : fields) {
    if (strcmp(k, x.keyword) != 0) continue;
    // Three cases: the simulated text, the board's value at the path, or an empty text for fields
    // without a path. The ICCID limit below applies to simulated text as well.
    std::string value = sim ? sim_text(x.sim) : x.path ? json_text(lookup(wan_module(), x.path)) : "";
    if (strcmp(k, "get_wanIccId") == 0 && value.size() > 36) value.resize(36);
    return send_text(f, "", k, value.c_str());
  }
  APP_WARNING("%s %s: not a device information keyword\n", f, k);
  return 0;
}

int answer_lan(const char* f, const char* k, int row) {
  const bool sim = app_is_simulation() != 0;
  if (strcmp(k, "get_lanModulesNumber") == 0)
    return send_number(f, "", k, sim ? sim_number("simulation.modulesNumber", 0) : app_modem_count());
  // Each entry sets exactly one of number and text, and a non-null text decides how the value is
  // sent. The fallback serves only simulated numbers, so it has no effect in text entries.
  struct field {
    const char* suffix;
    long fallback;
    long (*number)(const app_modem_t&, int);
    const char* (*text)(const app_modem_t&);
  };
  static const field fields[] = {
      {"AntennaNumber", 1, [](const app_modem_t& m, int) -> long { return m.nb_antennas; }, nullptr},
      {"CentralFrequency", 1, [](const app_modem_t& m, int) -> long { return m.board_freq; }, nullptr},
      {"FrontRfHwVersion", 0, nullptr, [](const app_modem_t& m) -> const char* { return m.frontend_hw_version; }},
      {"HwVersion", 0, nullptr, [](const app_modem_t& m) -> const char* { return m.hw_version; }},
      {"Id", 0, nullptr, [](const app_modem_t& m) -> const char* { return m.serial_number; }},
      {"Location", 1, [](const app_modem_t&, int row) -> long { return row; }, nullptr},
      {"MaxRxFrequency", 0, [](const app_modem_t& m, int) -> long { return m.freq_rx_max; }, nullptr},
      {"MinRxFrequency", 0, [](const app_modem_t& m, int) -> long { return m.freq_rx_min; }, nullptr},
      {"MaxTxFrequency", 0, [](const app_modem_t& m, int) -> long { return m.freq_tx_max; }, nullptr},
      {"MinTxFrequency", 0, [](const app_modem_t& m, int) -> long { return m.freq_tx_min; }, nullptr},
      {"PathWidth", 1200000, [](const app_modem_t& m, int) -> long { return m.path_width; }, nullptr},
      {"RfFrontInputPathNumber", 1, [](const app_modem_t& m, int) -> long { return m.nb_radio_path; }, nullptr},
      {"RfPathNumber", 2, [](const app_modem_t& m, int) -> long { return m.rf_path_number; }, nullptr},
      {"SwVersion", 0, nullptr, [](const app_modem_t& m) -> const char* { return m.sw_version; }},
      {"Type", 2, [](const app_modem_t& m, int) -> long { return m.type; }, nullptr},
  };
  static const char prefix[] = "get_lanModulesTable";
  if (strncmp(k, prefix, sizeof prefix - 1) == 0) {
    for (const field& x : fields) {
      // sizeof prefix - 1 leaves out the NUL, so k is compared from just after the prefix:
      // "get_lanModulesTableHwVersion" leaves "HwVersion". The whole suffix must be equal, so
      // "FrontRfHwVersion" does not match that entry.
      if (strcmp(k + sizeof prefix - 1, x.suffix) != 0) continue;
      char extra[32];
      zvp_msg_row_extra(extra, sizeof extra, row);
      // The row is not part of the variable's name, so in simulation all rows give the same value.
      const std::string sim_name = std::string("simulation.lanRadio") + x.suffix;
      if (sim) {
        if (x.text) return send_text(f, extra, k, sim_text(sim_name.c_str()).substr(0, 50).c_str());
        return send_number(f, extra, k, sim_number(sim_name.c_str(), x.fallback));
      }
      // The row is a modem's location, not its index in the table; the table must be indexed with
      // the result, and only after the negative case is ruled out.
      const int index = app_modem_find_by_location(static_cast<int8_t>(row));
      if (index < 0) {
        APP_WARNING("%s: no modem at location %d, no answer\n", k, row);
        return 0;
      }
      const app_modem_t& m = app_modem_table()->modems[index];
      if (x.text) return send_text(f, extra, k, std::string(x.text(m)).substr(0, 50).c_str());
      return send_number(f, extra, k, x.number(m, row));
    }
  }
  APP_WARNING("%s %s: not a device information keyword\n", f, k);
  return 0;
}

}  // namespace

// Keeps its own copy, so the caller's object need not outlive the call.
void app_info_init(const nlohmann::json& board_info) { board = board_info; }

int app_info_bearer_of(const char* interface) {
  if (strncmp(interface, "eth", 3) == 0) return 2;
  if (strncmp(interface, "wlan", 4) == 0) return 3;
  // Only cellular names go on to the script; other names end here with 0.
  if (strncmp(interface, "ppp", 3) != 0 && strncmp(interface, "wwan", 4) != 0) return 0;
  char command[256];
  snprintf(command, sizeof command, "/usr/bin/getmodeminfo.py -n %s | grep \"modem position\"", interface);
  FILE* p = popen(command, "re");
  const int bearer = p ? app_info_bearer_of_modem_info(p) : 0;
  // The pipeline's status is that of grep, its last command, which is non-zero when no line
  // matched. pclose also reaps the child, so it has to run even when the reading gave 0.
  const int status = p ? pclose(p) : -1;
  // When the script fails the interface is still known to be cellular, so the answer is 1, the
  // number also used for an unlisted position.
  if (bearer == 0 || status != 0) {
    APP_ERROR("Error while executing cmd for interface %s. Errno:%d\n", interface, errno);
    return 1;
  }
  return bearer;
}

int app_info_bearer_of_modem_info(FILE* output) {
  char line[128] = "";
  if (fgets(line, sizeof line, output) == nullptr) return 0;
  int slot = 0, position = 0;
  // Both numbers must be present, though only the second decides: "modem position: 1,2" gives
  // position 2 and so bearer 5.
  if (sscanf(line, "modem position: %d,%d", &slot, &position) != 2) return 0;
  return position == 1 ? 4 : position == 2 ? 5 : 1;
}

// Names are compared exactly. The row matters only to "version" and "lanModules"; the other two
// handlers do not receive it.
int app_info_answer(const char* feature, const char* keyword, int row) {
  if (strcmp(feature, "system") == 0) return answer_system(feature, keyword);
  if (strcmp(feature, "version") == 0) return answer_version(feature, keyword, row);
  if (strcmp(feature, "wanModule") == 0) return answer_wan(feature, keyword);
  if (strcmp(feature, "lanModules") == 0) return answer_lan(feature, keyword, row);
  APP_WARNING("%s %s: not a device information feature\n", feature, keyword);
  return 0;
}
