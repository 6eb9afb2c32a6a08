/*
 * Reads supplies, CPU counters, temperature and light, and drives the LEDs, through libsensors,
 * sysfs and /proc. The platform number from boardid_getPlatform steers the board-dependent part:
 * main_label picks the sensor label that _get_main_power hands to get_sensor_voltage, and
 * hw_get_capabilities gives the bits that the light and LED functions test before they touch a
 * file. app_get_voltage_info and app_voltage_state both build on that voltage chain. Two atomic
 * flags hold repeated log lines down to one per process.
 */
#include "app_hw.h"

#include <fcntl.h>
#include <sensors/sensors.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "app_log.h"
#include "app_sys.h"
#include "boardid.h"
#include "vos_thread.h"

namespace {

// sensors_init and sensors_cleanup act on library-wide state: without the lock, one thread's
// cleanup would free the chips another is still walking.
std::mutex g_sensors;
std::atomic<bool> g_main_logged{false};
std::atomic<bool> g_unknown_logged{false};
// Retries come on top of the first read: 11 reads, each empty one followed by a 20 ms wait, so a
// silent sensor holds the caller for about 220 ms.
constexpr int kLightRetries = 10;
constexpr uint32_t kLightRetryTicks = 1;   // 20 ms

const char* main_label(uint32_t platform) {
  switch (platform) {
    case 0: return "VPORT_MEAS";
    case 1:
    case 3: return "VIN_9V";
    case 2: return "12V_POE";
    case 4:
    case 5: return "VDD_SUPPLY";
    default: return nullptr;
  }
}

bool platform(uint32_t* p) {
  if (boardid_getPlatform(p) != 0) {
    APP_ERROR("Unable to get platform type (%d). Errno:%s", -1, strerror(errno));
    return false;
  }
  return true;
}

// The power state cannot be known: say so once and count it as present.
int power_unknown(const char* what) {
  // exchange returns the old value, so one caller logs even when threads race. The flag is shared
  // by all causes: once the platform type has been reported, an unreadable GPIO stays silent.
  if (!g_unknown_logged.exchange(true)) APP_WARNING("%s cannot be read: power state unknown, taken as present", what);
  return 1;
}

// O_TRUNC means nothing to a sysfs attribute, but keeps a stand-in file equal to what was written.
int write_text(const std::string& path, const char* text, size_t n) {
  // Without O_CREAT an absent attribute is an error instead of a new plain file.
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t w = write(fd, text, n);
  close(fd);
  return w == static_cast<ssize_t>(n) ? 0 : -1;
}

}  // namespace

int get_sensor_voltage(const char* label, double* value) {
  if (!label || !value) return -1;
  std::lock_guard<std::mutex> lock(g_sensors);
  int e = sensors_init(nullptr);
  if (e != 0) {
    APP_ERROR("err %d in sensors_init", e);
    return -1;
  }
  int result = -1;
  int chip_index = 0;
  // The library moves chip_index on and returns null after the last chip. The loops have no early
  // return, so sensors_cleanup is reached whatever the readings give.
  while (const sensors_chip_name* chip = sensors_get_detected_chips(nullptr, &chip_index)) {
    int feature_index = 0;
    while (const sensors_feature* feature = sensors_get_features(chip, &feature_index)) {
      char* name = sensors_get_label(chip, feature);
      bool match = name && strcmp(name, label) == 0;
      // The label is allocated for the caller, so it is freed before the mismatch can skip to the
      // next feature.
      free(name);
      if (!match) continue;
      const sensors_subfeature* input = sensors_get_subfeature(chip, feature, SENSORS_SUBFEATURE_IN_INPUT);
      double v = 0;
      if (input && sensors_get_value(chip, input->number, &v) == 0) {
        *value = v;
        result = 0;
      }
    }
  }
  sensors_cleanup();
  return result;
}

double _get_main_power(uint32_t platform) {
  const char* label = main_label(platform);
  if (!label) {
    APP_ERROR("Unknown platform type (%d). ", static_cast<int>(platform));
    return -1.0;
  }
  double v = 0;
  if (get_sensor_voltage(label, &v) != 0) {
    APP_ERROR("error while reading sensor %s", label);
    return -1.0;
  }
  if (!g_main_logged.exchange(true)) APP_DEBUG("main power=%lf V", v);
  return v;
}

void app_get_voltage_info(float* volts, uint8_t* source) {
  if (!volts || !source) return;
  *volts = 0;
  *source = 1;
  uint32_t p = 0;
  if (!platform(&p)) return;
  if (!main_label(p)) {
    APP_ERROR("Unknown platform type (%d). ", static_cast<int>(p));
    return;
  }
  double main = _get_main_power(p);
  // An unreadable main supply gives -1.0, which also lands here: the base station then reports
  // source 2, with 0 V if VIN_POE cannot be read either.
  if (p == BOARDID_PLATFORM_BASE_STATION && main <= HW_BASE_STATION_MAIN_MIN) {
    double aux = 0;
    *source = 2;
    if (get_sensor_voltage("VIN_POE", &aux) == 0) *volts = static_cast<float>(aux);
    APP_DEBUG("VAUX=%.1f V", *volts);
    return;
  }
  *volts = static_cast<float>(main);
  APP_DEBUG("VMAIN=%.1f V", *volts);
}

// Platforms other than the base station and platform 2 have no test and count as powered. On the
// base station the main voltage decides first, and the GPIO is consulted when it is below 40 V or
// unreadable.
int app_voltage_state() {
  uint32_t p = 0;
  if (boardid_getPlatform(&p) != 0) return power_unknown("platform type");
  if (p == BOARDID_PLATFORM_BASE_STATION) {
    double main = _get_main_power(p);
    if (main >= HW_BASE_STATION_MAIN_MIN) return 1;
    // The value file exists only once the GPIO is exported, so this comes before the open.
    if (gpio_export(HW_POWER_GPIO) != 0) return power_unknown("power GPIO");
    char path[64];
    snprintf(path, sizeof path, "%s/gpio%d/value", HW_GPIO_DIR, HW_POWER_GPIO);
    FILE* f = fopen(path, "re");
    int value = 0;
    bool read = f && fscanf(f, "%d", &value) == 1;
    if (f) fclose(f);
    if (!read) return power_unknown(path);
    if (value != 0) return 1;
    APP_INFO("POWER LOSS detected");
    return 0;
  }
  if (p == 2) {
    double main = _get_main_power(p);
    // Tested before the 10.8 V limit, because -1.0 for a missing sensor would otherwise pass for a
    // power loss.
    if (main < 0) return power_unknown("12V_POE");
    if (main >= HW_POE_MIN) return 1;
    double backup = -1;
    get_sensor_voltage("VCC_Back-up", &backup);
    APP_DEBUG("POWER LOSS detected: %s=%lf ; %s=%lf", "12V_POE", main, "VCC_Back-up", backup);
    return 0;
  }
  return 1;
}

int gpio_export(int gpio) {
  char path[64];
  snprintf(path, sizeof path, "%s/gpio%d", HW_GPIO_DIR, gpio);
  // The kernel refuses to export a GPIO twice, so one that is already there counts as done.
  if (access(path, F_OK) == 0) return 0;
  snprintf(path, sizeof path, "%s/export", HW_GPIO_DIR);
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    APP_ERROR("Failed to open export for writing");
    return -1;
  }
  char number[16];
  int n = snprintf(number, sizeof number, "%d", gpio);
  ssize_t w = write(fd, number, static_cast<size_t>(n));
  close(fd);
  if (w != n) {
    APP_ERROR("Failed to export gpio");
    return -1;
  }
  return 0;
}

int read_int_file(const char* path) { return read_count_file(path); }

int getProcCpuStat(hw_cpu_stat_t* stat) {
  if (!stat) return -1;
  FILE* f = fopen("/proc/stat", "re");
  if (!f) {
    APP_ERROR("ERROR: Could not open /proc/stat");
    return -1;
  }
  char line[512];
  while (fgets(line, sizeof line, f)) {
    // The blank after "cpu" selects the line that sums all cores and passes over "cpu0", "cpu1"
    // and so on.
    if (strncmp(line, "cpu ", 4) != 0) continue;
    hw_cpu_stat_t s{};
    // Fields an older kernel does not print stay 0 from the initialiser. The guest fields after
    // steal are left out because the kernel already counts them in user.
    sscanf(line + 4, "%lu %lu %lu %lu %lu %lu %lu %lu", &s.user, &s.nice, &s.system, &s.idle, &s.iowait, &s.irq,
           &s.softirq, &s.steal);
    s.total = s.user + s.nice + s.system + s.idle + s.iowait + s.irq + s.softirq + s.steal;
    *stat = s;
  }
  fclose(f);
  return 0;
}

int get_temperature() {
  uint32_t p = 0;
  if (!platform(&p) || p > 5) return 0;
  // The kernel gives thousandths of a degree: 45200 becomes 45, the fraction is dropped.
  return read_int_file(HW_THERMAL_ZONE) / 1000;
}

uint32_t hw_get_capabilities() {
  uint32_t p = 0;
  if (boardid_getPlatform(&p) != 0) return 0;
  switch (p) {
    case 0: return HW_CAP_GPS | HW_CAP_LIGHT_SENSOR;
    case 1:
    case 3:
    case 4:
    case 5: return HW_CAP_RED_LED | HW_CAP_GREEN_LED;
    case 2: return HW_CAP_GPS;
    default: return 0;
  }
}

void light_sensor_init() {
  if (!(hw_get_capabilities() & HW_CAP_LIGHT_SENSOR)) return;
  std::string path = std::string(HW_LIGHT_DIR) + "/in_illuminance_integration_time";
  if (write_text(path, "0.1000", 6) != 0) APP_ERROR("Unable to write %s", path.c_str());
}

int light_sensor_read() {
  if (!(hw_get_capabilities() & HW_CAP_LIGHT_SENSOR)) return -1;
  std::string path = std::string(HW_LIGHT_DIR) + "/in_illuminance_input";
  for (int attempt = 0; attempt <= kLightRetries; ++attempt) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A failed open ends at once with 0; the retries are for a read that fails or comes back
    // empty.
    if (fd < 0) return 0;
    char text[20] = "";
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    // The zero-filled buffer keeps its last byte as terminator. atoi stops at the decimal point,
    // so "12.75" reads as 12.
    if (n > 0) return atoi(text);
    vos_os_wait_delay(kLightRetryTicks);
  }
  return 0;
}

int set_hwled_state(int colour, int mode) {
  uint32_t needed = colour == 1 ? HW_CAP_GREEN_LED : HW_CAP_RED_LED;
  // A platform without this LED reports success, so set_led_state does not fail there.
  if (!(hw_get_capabilities() & needed)) return 0;
  std::string dir = colour == 1 ? HW_LED_GREEN : HW_LED_RED;
  struct Write {
    const char* file;
    const char* text;
    size_t n;   // trigger texts go with their NUL
  };
  // The trigger goes first because the kernel creates invert and shot when oneshot is selected.
  // With invert at 1 the LED rests lit after the shot.
  Write oneshot[] = {{"trigger", "oneshot", 8}, {"invert", "1", 1}, {"shot", "1", 1}};
  Write none[] = {{"trigger", "none", 5}};
  Write timer[] = {{"trigger", "timer", 6}};
  Write* writes = mode == 1 ? oneshot : mode == 3 ? none : timer;
  size_t count = mode == 1 ? 3 : 1;
  for (size_t i = 0; i < count; ++i) {
    if (write_text(dir + "/" + writes[i].file, writes[i].text, writes[i].n) != 0) {
      APP_ERROR("Unable to open %s led, errno=%s", colour == 1 ? "green" : "red", strerror(errno));
      return -1;
    }
  }
  return 0;
}

int set_led_state(int state) {
  // red mode, green mode per state
  static const int kModes[4][2] = {{1, 3}, {3, 2}, {3, 1}, {3, 3}};
  if (state < 0 || state > 3) {
    APP_ERROR("Unknown state %d", state);
    return -1;
  }
  // State 0 puts green out before it lights red; state 1 likewise puts red out before green starts
  // its timer. Both LEDs are written even when the first write fails.
  if (state == 0) {
    int g = set_hwled_state(1, kModes[0][1]);
    int r = set_hwled_state(0, kModes[0][0]);
    return g == 0 && r == 0 ? 0 : -1;
  }
  int r = set_hwled_state(0, kModes[state][0]);
  int g = set_hwled_state(1, kModes[state][1]);
  return g == 0 && r == 0 ? 0 : -1;
}
