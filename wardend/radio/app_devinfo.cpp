/*
 * Builds the text that describes the device and answers the SNMP side with it. snmp_get_devicetype
 * gets the text from app_devinfo_device_type, which picks a product name by platform and adds the
 * region text or, on the base station, a summary of the modem table. That table has to be filled
 * beforehand, since an empty one gives an empty description.
 */
#include "app_devinfo.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "app_config.h"
#include "app_log.h"
#include "app_modem.h"
#include "app_snmp_send.h"
#include "boardid.h"

const char* get_modem_type() {
  uint32_t region = 0;
  if (boardid_getRegion(&region) != 0) {
    APP_ERROR("error in boardid_getRegion !\n");
    return "unknown";
  }
  switch (region) {
    case BOARDID_REGION_868: return "868";
    case BOARDID_REGION_915: return "915";
    case BOARDID_REGION_923: return "923";
    default: return "unknown";
  }
}

// The base station's modems: a 64-channel board named by its serial, else a count per band.
static std::string base_station_modems() {
  const app_modem_table_t* t = app_modem_table();
  if (t->count == 0) {
    APP_ERROR("no modem information found !\n");
    return "";
  }
  const app_modem_t& first = t->modems[0];
  char text[APP_DEVINFO_TYPE_MAX];
  // The characters at offsets 3 and 4 mark the 64-channel board; the length test comes first so
  // that the offset stays inside the serial. A frequency of 868000000 gives "64 Travone (868)".
  if (strlen(first.board_serial) >= 5 && strncmp(first.board_serial + 3, "BV", 2) == 0) {
    snprintf(text, sizeof text, "64 Travone (%3d)", static_cast<int>(first.board_freq / 1000000));
    return text;
  }
  // The first modem's type names all of them in the summary; the groups below differ only by band.
  const char* kind = first.type == APP_MODEM_TYPE_LOC       ? "LOC"
                     : first.type == APP_MODEM_TYPE_LOC_FDX ? "FDX"
                     : first.type == APP_MODEM_TYPE_DUAL    ? "DUAL"
                                                            : "UNK";
  int counts[4] = {0, 0, 0, 0};
  for (int i = 0; i < t->count; ++i) {
    const uint32_t f = t->modems[i].board_freq;
    counts[f == 868000000 ? 0 : f == 915000000 ? 1 : f == 923000000 ? 2 : 3]++;
  }
  static const char* const bands[] = {"868", "915", "923", "?"};
  std::string out;
  for (int b = 0; b < 4; ++b) {
    if (!counts[b]) continue;
    // Three LOC modems at 868000000 give "3 LOC (868) "; the trailing space separates the next
    // band's group and also stays after the last one.
    snprintf(text, sizeof text, "%d %s (%s) ", counts[b], kind, bands[b]);
    out += text;
  }
  return out;
}

void app_devinfo_device_type(char* out, size_t size) {
  // Indexed directly by platform number 1 to 5, so entry 0 is only a filler.
  static const char* const names[] = {nullptr, "Caldro Lumeo", "Caldro Pyrel", "Caldro Lumeo Vanta",
                                      "Caldro Mirrow-E", "Caldro Mirrow-C"};
  uint32_t platform = 0;
  if (boardid_getPlatform(&platform) != 0) {
    APP_ERROR("Unable to get platform type (%d). Errno:%s\n", -1, strerror(errno));
    snprintf(out, size, "unknown");
  } else if (platform >= 1 && platform <= 5) {
    snprintf(out, size, "%s (%s)", names[platform], get_modem_type());
  } else if (platform == BOARDID_PLATFORM_BASE_STATION) {
    const std::string modems = base_station_modems();
    // Without modems the answer is an empty text rather than a bare product name; writing it needs
    // a size of at least 1.
    if (modems.empty())
      out[0] = 0;
    else
      snprintf(out, size < APP_DEVINFO_TYPE_MAX ? size : APP_DEVINFO_TYPE_MAX, "Caldro Brevan %s", modems.c_str());
  } else {
    snprintf(out, size, "Unsupported platform %d", static_cast<int>(platform));
  }
}

int snmp_get_devicetype() {
  char type[APP_DEVINFO_TYPE_MAX];
  app_devinfo_device_type(type, sizeof type);
  APP_INFO("DeviceType=%s \n", type);
  return app_snmp_send_answer("system", "", "get_deviceType", type, nullptr);
}
