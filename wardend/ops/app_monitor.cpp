/*
 * Turns periodic measurements into alarms, pushed values and statistics, and runs two threads that
 * watch the power supply and the kernel's network events. A survey function takes a reading, adds
 * it to an accumulator where one exists, and applies a threshold rule; a change of state goes
 * through set_alarm, which stores, pushes and notifies it. app_monitor_init comes before the
 * surveys, since it restores the alarms' raised state. app_stats_sample later collects the figures
 * and empties the accumulators, so each sample covers the time since the last one. g_info guards
 * the temperature, signal and GPS figures.
 */
#include "app_monitor.h"
#include "app_scheduler.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomicfile.h>
#include <algorithm>
#include <atomic>
#include <csignal>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "app_apply.h"
#include "app_clock.h"
#include "app_config.h"
#include "app_context.h"
#include "app_hw.h"
#include "app_log.h"
#include "app_modem.h"
#include "app_notify.h"
#include "app_program.h"
#include "app_snmp_param.h"
#include "app_snmp_send.h"
#include "app_stats.h"
#include "app_sys.h"
#include "ntrt.h"
#include "vos_system.h"
#include "vos_thread.h"
#include "vos_var.h"

namespace {

// Stand in for a setting that cannot be read. The pair itself counts as incoherent in survey,
// since 10 is more than 0, and is logged once.
constexpr int32_t kDefaultThreshold = 0;
constexpr int32_t kDefaultHysteresis = 10;
constexpr int32_t kRssiDefaultThreshold = 8;
constexpr int32_t kRssiDefaultHysteresis = 3;
// Seconds since the last fix.
constexpr uint32_t kGpsDefaultThreshold = 360;
constexpr uint32_t kDoorDefaultThreshold = 5;
// 256 KiB for each of the two threads; the netlink buffer lives on this stack.
constexpr size_t kMonitorStack = 262144;

// The fields up to in_simulation are fixed description; raised, over and incoherence_reported
// change as the surveys run. Initialisers go by position, so a new field must be added to all
// seven alarms in the same place.
struct Alarm {
  const char* label;       // in the incoherence report
  const char* variable;    // internal.<name>_alarm
  const char* answer;
  const char* push;        // the measure's answer, pushed (feature "system")
  int notification;
  const char* threshold;   // configuration.dm.<name>
  const char* hysteresis;
  bool is_signed;
  bool counting;           // raised on the APP_MONITOR_RAISE_TICKS-th tick over
  bool in_simulation;      // works in simulation mode too
  bool raised;
  // Ticks in a row above the threshold; a value at or below it, or a change of state, sets it back
  // to 0.
  uint32_t over;
  bool incoherence_reported;
};

// Memory and CPU are the counting alarms: a short peak raises nothing.
Alarm g_ram{"Memory Alarm", "internal.ram_alarm", "get_ramAlarm", "get_ram",
            APP_NOTIFY_RAM, "configuration.dm.ram_threshold", "configuration.dm.ram_hysteresis", false, true,
            false, false, 0, false};
Alarm g_cpu{"CPU Alarm", "internal.cpu_alarm", "get_cpuAlarm", "get_cpu",
            APP_NOTIFY_CPU, "configuration.dm.cpu_threshold", "configuration.dm.cpu_hysteresis", false, true,
            false, false, 0, false};
Alarm g_disk_system{"System Disk Alarm", "internal.diskSystem_alarm", "get_diskVolumeSystemAlarm",
                    "get_diskVolumeSystem", APP_NOTIFY_DISK_SYSTEM,
                    "configuration.dm.diskSystem_threshold", "configuration.dm.diskSystem_hysteresis", false,
                    false, true, false, 0, false};
Alarm g_disk_user{"User Disk Alarm", "internal.diskUser_alarm", "get_diskVolumeUserAlarm",
                  "get_diskVolumeUser", APP_NOTIFY_DISK_USER,
                  "configuration.dm.diskUser_threshold", "configuration.dm.diskUser_hysteresis", false, false,
                  true, false, 0, false};
Alarm g_temperature{"Temperature Alarm", "internal.temperature_alarm", "get_temperatureAlarm",
                    "get_temperature", APP_NOTIFY_TEMPERATURE,
                    "configuration.dm.temp_threshold", "configuration.dm.temp_hysteresis", true, false, false,
                    false, 0, false};
Alarm g_rssi{"RSSI Alarm", "internal.rssi_alarm", "get_gsmRssiAlarm", "get_gsmRssi",
             APP_NOTIFY_RSSI, "configuration.dm.rssi_threshold", "configuration.dm.rssi_hysteresis", true, false,
             false, false, 0, false};
// No hysteresis: a fix clears this alarm outright.
Alarm g_gps{"GPS Alarm", "internal.gps_alarm", "get_gpsAlarm", "get_gpsStatus",
            APP_NOTIFY_GPS, "configuration.dm.gps_threshold", nullptr, false, false, false, false, 0, false};

// app_monitor_init walks this list; an alarm missing from it would forget on restart that it was
// raised.
Alarm* const kAlarms[] = {&g_ram, &g_cpu, &g_disk_system, &g_disk_user, &g_temperature, &g_rssi, &g_gps};

// Minimum, maximum, sum and count of an hour; the first sample sets both bounds (a sample may be
// 0 or below: only the count tells that none came yet).
struct Accumulator {
  int min = 0, max = 0;
  long sum = 0;
  int count = 0;
  void add(int v) {
    if (count == 0) {
      min = max = v;
    } else {
      if (v < min) min = v;
      if (v > max) max = v;
    }
    sum += v;
    ++count;
  }
  // Reading empties the accumulator. Without samples all three results are 0; the average drops
  // its fraction, so a sum of -181 over 2 samples gives -90.
  void take(int* lo, int* avg, int* hi) {
    if (lo) *lo = min;
    if (hi) *hi = max;
    if (avg) *avg = count ? static_cast<int>(sum / count) : 0;
    *this = Accumulator{};
  }
};

std::mutex g_info;
Accumulator g_ram_acc, g_cpu_acc, g_temperature_acc, g_rssi_acc;
// 0 stands for no known signal.
int g_last_rssi = 0;
// Quality -1 means no sample yet, which gps_status_of turns into 0.
int g_gps_samples = 0, g_gps_fixes = 0, g_gps_quality = -1;
int32_t g_latitude = 0, g_longitude = 0;
int16_t g_altitude = 0;
uint8_t g_satellites = 0;
// All zero at first, so the first load covers the whole time since boot.
hw_cpu_stat_t g_cpu_previous{};
char g_vpn_address[51] = "";   // the scheduler's only
// Running is set by app_network_monitor_start and cleared by the thread on each way out;
// app_network_monitor_stop waits on it.
std::atomic<bool> g_network_stop{false};
std::atomic<bool> g_network_running{false};

int32_t read_setting(const Alarm& a, const char* name, int32_t fallback) {
  if (!name) return fallback;
  if (a.is_signed) {
    int32_t v = fallback;
    // Only result 2 is taken as a value that was read; another result gives the fallback.
    return vos_var_get_s32(name, &v) == 2 ? v : fallback;
  }
  uint32_t v = 0;
  return vos_var_get_u32(name, &v) == 2 ? static_cast<int32_t>(v) : fallback;
}

void push(const char* attribute, int value) {
  app_snmp_send_answer("system", "", attribute, std::to_string(value).c_str(), nullptr);
}

// The variable is written before app_snmp_get_param is given its name, so an answer built from it
// carries the new state. notified is 1 or 0 for the threshold alarms, while the GPS alarm passes
// its status.
void set_alarm(Alarm& a, bool raise, int value, int notified) {
  a.raised = raise;
  a.over = 0;
  vos_var_set_u32(a.variable, raise ? 1 : 0);
  app_snmp_get_param("system", a.answer, a.variable, nullptr, nullptr);
  push(a.push, value);
  char text[16];
  snprintf(text, sizeof text, "%d", notified);
  snmp_send_notification(a.notification, "", text);
}

// The threshold rule of memory, CPU, the disks and the temperature.
void survey(Alarm& a, int value, uint32_t tick) {
  if (app_is_simulation() && !a.in_simulation) return;
  int32_t t = read_setting(a, a.threshold, kDefaultThreshold);
  int32_t h = read_setting(a, a.hysteresis, kDefaultHysteresis);
  bool incoherent = a.is_signed ? std::abs(h) > std::abs(t) : static_cast<uint32_t>(h) > static_cast<uint32_t>(t);
  if (incoherent && !a.incoherence_reported) {
    a.incoherence_reported = true;
    APP_WARNING("configuration of %s threshold (%d) and hysteresis (%d) seems incoherent", a.label, t, h);
  }
  if (!a.raised && value > t) {
    // The present tick counts too: were the limit 3, two ticks would raise over to 2 and the third
    // would raise the alarm. While counting, the periodic push is skipped.
    if (!a.counting || a.over + 1 >= APP_MONITOR_RAISE_TICKS) {
      set_alarm(a, true, value, 1);
    } else {
      ++a.over;
    }
    return;
  }
  if (a.raised && value < std::abs(t - h)) {
    set_alarm(a, false, value, 0);
    return;
  }
  // Reached when nothing changed: either the value is not above the threshold or the alarm already
  // stands. The value is then pushed at the slower APP_MONITOR_PUSH_TICKS pace.
  a.over = 0;
  if (tick % APP_MONITOR_PUSH_TICKS == 0) push(a.push, value);
}

// 0 (no fix) gives 1, and 1, 2 or 6 gives 2. The rest, such as 3 or the initial -1, gives 0.
int gps_status_of(int quality) {
  if (quality == 0) return 1;
  if (quality == 1 || quality == 2 || quality == 6) return 2;
  return 0;
}

}  // namespace

void app_monitor_init() {
  for (Alarm* a : kAlarms) {
    uint32_t v = 0;
    // Takes up the stored state, so an alarm raised before a restart is not announced a second
    // time and can still be cleared.
    a->raised = vos_var_get_u32(a->variable, &v) == 2 && v != 0;
    a->over = 0;
    a->incoherence_reported = false;
  }
  // The last position and g_cpu_previous are not reset.
  std::lock_guard<std::mutex> lock(g_info);
  g_ram_acc = g_cpu_acc = g_temperature_acc = g_rssi_acc = Accumulator{};
  g_last_rssi = 0;
  g_gps_samples = g_gps_fixes = 0;
  g_gps_quality = -1;
}

int getProcMemInfo(int* percent) {
  if (!percent) return -1;
  *percent = 0;
  FILE* f = fopen("/proc/meminfo", "re");
  if (!f) {
    APP_ERROR("ERROR: Could not open /proc/meminfo");
    return -1;
  }
  long v[5] = {0, 0, 0, 0, 0};
  char line[256];
  // Lines are read by position, not by name: the kernel starts with total, free, available,
  // buffers, cached. Of 1000 total with 200 free, 50 buffers and 250 cached, 500 are in use, so 50
  // percent.
  for (int i = 0; i < 5 && fgets(line, sizeof line, f); ++i) sscanf(line, "%*s %li", &v[i]);
  fclose(f);
  // total, free, (available), buffers, cached
  if (v[0] > 0) *percent = static_cast<int>((v[0] - v[1] - v[3] - v[4]) * 100 / v[0]);
  return 0;
}

int app_cpu_load(int* percent) {
  if (!percent) return -1;
  hw_cpu_stat_t now{};
  if (getProcCpuStat(&now) != 0) return -1;
  // The counters run since boot, so the load is that of the time since the previous call; a second
  // caller would shorten that time for the first. If total grew by 200 and idle by 150, the load
  // is 100 - 75 = 25. Waiting for I/O counts as load. A total that did not move gives 1 and avoids
  // the division by zero.
  unsigned long total = now.total - g_cpu_previous.total;
  unsigned long idle = now.idle - g_cpu_previous.idle;
  g_cpu_previous = now;
  *percent = total == 0 ? 1 : static_cast<int>(100 - 100 * idle / total);
  return 0;
}

int app_disk_usage(int* percent, const char* path) {
  struct statfs s;
  if (!percent || !path || statfs(path, &s) != 0) return -1;
  unsigned long long used = s.f_blocks - s.f_bfree;
  // Blocks reserved for root are in neither part, so 100 percent means full for ordinary users.
  // Adding half of room rounds to the nearest: 2 of 3 gives 67. Success is 1 here, not 0.
  unsigned long long room = used + s.f_bavail;
  *percent = room == 0 ? 0 : static_cast<int>((used * 100 + room / 2) / room);
  return 1;
}

void _app_treat_mem(uint32_t tick) {
  int v = 0;
  // The result is not tested: v is 0 after a failure and is sampled as such. The CPU and disk
  // functions below work the same way.
  getProcMemInfo(&v);
  g_ram_acc.add(v);
  survey(g_ram, v, tick);
}

void _app_treat_cpu(uint32_t tick) {
  int v = 0;
  app_cpu_load(&v);
  g_cpu_acc.add(v);
  survey(g_cpu, v, tick);
}

// No accumulator for the disks: app_stats_sample measures them afresh.
void _app_treat_disksystem(uint32_t tick) {
  int v = 0;
  app_disk_usage(&v, APP_MONITOR_SYSTEM_DISK);
  survey(g_disk_system, v, tick);
}

void _app_treat_diskuser(uint32_t tick) {
  int v = 0;
  app_disk_usage(&v, APP_MONITOR_USER_DISK);
  survey(g_disk_user, v, tick);
}

void _app_temperature_survey(uint32_t tick) {
  int v = get_temperature();
  {
    // The lock covers the accumulator alone; the file read before it and the notifications sent by
    // survey after it do not hold up other readers.
    std::lock_guard<std::mutex> lock(g_info);
    g_temperature_acc.add(v);
  }
  survey(g_temperature, v, tick);
}

void app_gsm_rssi_survey(int strength, uint32_t tick) {
  // Maps 0 to 100 onto -112 to -47: 50 gives -79.5, cut to -79. A strength outside the range
  // becomes 0, which the scale itself cannot produce.
  int rssi = strength >= 0 && strength <= 100 ? static_cast<int>(0.65 * strength - 112) : 0;
  {
    std::lock_guard<std::mutex> lock(g_info);
    // An unknown signal stays out of the average but still replaces the last value.
    if (rssi != 0) g_rssi_acc.add(rssi);
    g_last_rssi = rssi;
  }
  // Simulation stops the alarm and the pushes; the figures above are still kept.
  if (app_is_simulation()) return;
  Alarm& a = g_rssi;
  int32_t t = read_setting(a, a.threshold, kRssiDefaultThreshold);
  int32_t h = read_setting(a, a.hysteresis, kRssiDefaultHysteresis);
  // The reverse of survey: the alarm rises when the value falls. With threshold -100 and
  // hysteresis 3 it rises below -100 and clears above -97. A signal of 0 raises nothing and clears
  // a standing alarm.
  if (!a.raised && rssi != 0 && rssi < t) {
    set_alarm(a, true, rssi, 1);
  } else if (a.raised && (rssi == 0 || rssi > t + h)) {
    set_alarm(a, false, rssi, 0);
  } else if (tick % APP_MONITOR_PUSH_TICKS == 0) {
    push(a.push, rssi);
  }
}

void app_gps_survey(int quality, int32_t latitude, int32_t longitude, int16_t altitude, uint8_t satellites,
                    uint32_t tick) {
  {
    std::lock_guard<std::mutex> lock(g_info);
    g_latitude = latitude;
    g_longitude = longitude;
    g_altitude = altitude;
    g_satellites = satellites;
    g_gps_quality = quality;
    // Whatever is not 0 counts as a fix here, even a quality whose status is 0.
    if (quality != 0) {
      ++g_gps_fixes;
      vos_var_set_u32("internal.gps_last_fix", static_cast<uint32_t>(time(nullptr)));
    }
    ++g_gps_samples;
  }
  if (app_is_simulation()) return;
  Alarm& a = g_gps;
  uint32_t g = kGpsDefaultThreshold, last = 0;
  vos_var_get_u32(a.threshold, &g);
  // The time of the last fix comes from the variable, not from memory. With the default 360, a gap
  // of 361 s raises the alarm and 360 s does not; a last fix of 0 counts as long ago and raises it
  // at the first survey without a fix.
  vos_var_get_u32("internal.gps_last_fix", &last);
  int status = gps_status_of(quality);
  if (a.raised && quality != 0) {
    set_alarm(a, false, status, status);
  } else if (!a.raised && quality == 0 && time(nullptr) - static_cast<time_t>(last) > static_cast<time_t>(g)) {
    set_alarm(a, true, status, status);
  } else if (tick % APP_MONITOR_PUSH_TICKS == 0) {
    push(a.push, status);
  }
}

int app_door_state() {
  int reading = light_sensor_read();
  if (reading < 0) return 0;
  uint32_t threshold = kDoorDefaultThreshold;
  vos_var_get_u32("configuration.dm.door_threshold", &threshold);
  // Light means open: with the default 5, a reading of 4 gives 1 (closed) and 5 gives 2 (open). An
  // unreadable sensor reads 0 and so normally counts as closed, while 0 is returned when the board
  // has no sensor.
  return reading < static_cast<int>(threshold) ? 1 : 2;
}

void _app_door_survey(time_t now) {
  int d = app_door_state();
  if (d == 0) return;
  bool open = d == 2;
  uint32_t opened = 0, last = 0;
  vos_var_get_u32("internal.door_opened", &opened);
  vos_var_get_u32(open ? "internal.door_last_open" : "internal.door_last_close", &last);
  // An unchanged state ends here, unless its time was never recorded: the first survey then
  // reports the door even if door_opened already agrees.
  if (opened == (open ? 1u : 0u) && last != 0) return;
  if (open)
    APP_INFO("DOOR OPENING DETECTED");
  else
    APP_INFO("DOOR CLOSURE DETECTED");
  vos_var_set_u32(open ? "internal.door_last_open" : "internal.door_last_close", static_cast<uint32_t>(now));
  push("get_doorState", d);
  snmp_send_notification(APP_NOTIFY_DOOR, "", open ? "2" : "1");
  // Written last: until then the next survey still sees a change.
  vos_var_set_u32("internal.door_opened", open ? 1 : 0);
}

int app_gps_status() {
  std::lock_guard<std::mutex> lock(g_info);
  return gps_status_of(g_gps_quality);
}

void _app_get_rssi_info(int* min, int* avg, int* max) {
  std::lock_guard<std::mutex> lock(g_info);
  // Copied first, because take clears the accumulator that the log line needs.
  Accumulator a = g_rssi_acc;
  g_rssi_acc.take(min, avg, max);
  APP_INFO("rssi min: %d, rssi max: %d, rssi avg: %d", a.min, a.max, a.count ? static_cast<int>(a.sum / a.count) : 0);
}

int app_last_rssi() {
  std::lock_guard<std::mutex> lock(g_info);
  return g_last_rssi;
}

void app_temperature_info(int* min, int* avg, int* max) {
  std::lock_guard<std::mutex> lock(g_info);
  g_temperature_acc.take(min, avg, max);
}

void app_gps_info(int* status, int* fix_percent, int32_t* latitude, int32_t* longitude, int16_t* altitude,
                  uint8_t* satellites) {
  std::lock_guard<std::mutex> lock(g_info);
  if (status) *status = gps_status_of(g_gps_quality);
  // Without samples the caller's value is left alone. 45 fixes in 60 samples give 75. The two
  // counts restart after each call, whichever pointers are null; the position is kept.
  if (fix_percent && g_gps_samples > 0) *fix_percent = 100 * g_gps_fixes / g_gps_samples;
  if (latitude) *latitude = g_latitude;
  if (longitude) *longitude = g_longitude;
  if (altitude) *altitude = g_altitude;
  if (satellites) *satellites = g_satellites;
  g_gps_samples = g_gps_fixes = 0;
}

namespace {

// The value of "bootcause=" on the kernel command line, cleaned, at most 20 characters.
void boot_cause(char* out, size_t room) {
  // Set first, so each early return leaves an empty string.
  out[0] = '\0';
  char line[4096] = "";
  FILE* f = fopen("/proc/cmdline", "re");
  if (f == nullptr) return;
  const bool read = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  const char* cause = read ? strstr(line, "bootcause=") : nullptr;
  if (cause == nullptr) return;
  cause += strlen("bootcause=");
  // The value ends at a blank or tab. The newline after a last word may be counted in, but
  // app_text_copy_clean drops it. room must be at least 1, and one byte stays free for the
  // terminator.
  const size_t n = std::min<size_t>(strcspn(cause, " \t"), std::min<size_t>(20, room - 1));
  app_text_copy_clean(out, cause, n);
}

// A start counter's value, reset to 0.
uint32_t take_counter(const char* name) {
  uint32_t value = 0;
  // A counter that could not be read is not written either.
  if (vos_var_get_u32(name, &value) == 2) vos_var_set_u32(name, 0);
  return value;
}

}  // namespace

// Sampling consumes what it reads: counters go to 0 and accumulators are emptied, so a second call
// for the same period would find almost nothing.
void app_stats_sample(app_stats_slot* slot, uint32_t t) {
  app_stats_stamp(slot, t);
  boot_cause(slot->bootCause, sizeof slot->bootCause);
  slot->abortCrash = take_counter("internal.appabort");
  slot->abortReboot = take_counter("internal.appreboot");
  slot->startNumber = take_counter("internal.appstart");
  // Reset along with the others, but its value is not kept in the slot.
  take_counter("internal.applink");
  int lo = 0, avg = 0, hi = 0;
  app_temperature_info(&lo, &avg, &hi);
  slot->temperatureMin = static_cast<int8_t>(lo);
  slot->temperatureMax = static_cast<int8_t>(hi);
  slot->temperatureAvg = static_cast<int8_t>(avg);
  {
    // This scope must end before _app_get_rssi_info and app_gps_info, which take the same
    // non-recursive mutex themselves.
    std::lock_guard<std::mutex> lock(g_info);
    g_cpu_acc.take(&lo, &avg, &hi);
    slot->cpuMin = static_cast<uint8_t>(lo);
    slot->cpuAvg = static_cast<uint8_t>(avg);
    slot->cpuMax = static_cast<uint8_t>(hi);
    g_ram_acc.take(&lo, &avg, &hi);
    slot->ramMin = static_cast<uint8_t>(lo);
    slot->ramAvg = static_cast<uint8_t>(avg);
    slot->ramMax = static_cast<uint8_t>(hi);
  }
  int percent = 0;
  if (app_disk_usage(&percent, APP_MONITOR_SYSTEM_DISK) == 1) slot->systemDiskUsed = static_cast<uint8_t>(percent);
  percent = 0;
  if (app_disk_usage(&percent, APP_MONITOR_USER_DISK) == 1) slot->userDiskUsed = static_cast<uint8_t>(percent);
  // Without a cellular modem the signal survey takes no sample: the accumulator gives zeros.
  _app_get_rssi_info(&lo, &avg, &hi);
  slot->gsmMinRssi = static_cast<int16_t>(lo);
  slot->gsmAvgRssi = static_cast<int16_t>(avg);
  slot->gsmMaxRssi = static_cast<int16_t>(hi);
  app_ctx.features.gsm_cell(slot->gsmServingCell, sizeof slot->gsmServingCell);
  // fixes must start at 0, since app_gps_info does not write it when there were no samples.
  int status = 0, fixes = 0;
  app_gps_info(&status, &fixes, &slot->gpsLatitude, &slot->gpsLongitude, &slot->gpsAltitude,
               &slot->gpsSatellitesNumber);
  slot->gpsStatus = static_cast<uint8_t>(status);
  slot->gpsLockRatio = static_cast<uint8_t>(fixes);
  vos_var_get_u32("internal.door_last_open", &slot->doorLastOpen);
  vos_var_get_u32("internal.door_last_close", &slot->doorLastClose);
  slot->doorState = static_cast<uint8_t>(app_door_state());
  float volts = 0;
  app_get_voltage_info(&volts, &slot->supplyPowerSource);
  // The -1.0 of an unreadable supply is raised to 0 before the unsigned conversion; 12.05 V
  // becomes 12050.
  slot->supplyPowerMilliVolts = static_cast<uint32_t>(std::lround(std::max(0.0f, volts) * 1000));
  // Counts from one hour before the slot's time; a negative result is stored as 0.
  const int attempts = count_failed_ssh_logins(static_cast<time_t>(t) - 3600);
  slot->maliciousSshLoginAttempts = attempts > 0 ? static_cast<uint32_t>(attempts) : 0;
  app_stats_collect_begin(slot);
  // Holds the caller for the whole pause between the two halves of the collection, with g_info
  // released.
  app_clock_sleep(APP_STATS_RADIO_PAUSE_S);
  app_stats_collect_end(slot);
}

// n counts source characters, so dst needs up to n + 1 bytes. Carriage returns, newlines and
// double quotes are dropped; a null src gives an empty string.
void app_text_copy_clean(char* dst, const char* src, size_t n) {
  if (!dst) return;
  size_t j = 0;
  for (size_t i = 0; src && i < n && src[i]; ++i)
    if (src[i] != '\r' && src[i] != '\n' && src[i] != '"') dst[j++] = src[i];
  dst[j] = '\0';
}

namespace {

uint32_t voltage_monitor(vos_thread_t*, void*) {
  APP_INFO("Thread %s created", "_voltage_monitor");
  uint32_t lost = 0;
  // Readings are a second apart and must be lost in a row: one that finds power starts the count
  // again.
  while (lost < APP_POWER_LOST_READINGS) {
    app_clock_sleep(1);
    lost = app_voltage_state() ? 0 : lost + 1;
  }
  app_modem_stop_tasks();
  APP_INFO("Low voltage detected => stop radio");
  app_modem_power_down_all();
  snmp_send_notification(APP_NOTIFY_POWER_LOST, "", "");
  app_clock_sleep(APP_POWER_RECHECK_SECONDS);
  // The radio is already down, so returning power leads to a reboot, not back to the loop. A
  // supply that cannot be read counts as present and takes this way too.
  if (app_voltage_state()) {
    APP_INFO("Low voltage detected => request reboot");
    const char* argv[] = {"reboot", nullptr};
    vos_util_system_argv(argv);
    return 0;
  }
  APP_INFO("Low voltage detected => request poweroff");
  // A fixed name in /tmp: the mark is made new and renamed there, never written through a link.
  static const char mark[] = "power lost\n";
  // Written before the halt is requested; a failure is logged and does not prevent the halt. The
  // terminator is not part of the file.
  if (atomicfile_write(APP_POWER_HALT_MARK, mark, sizeof mark - 1, 0644) != 0) {
    APP_WARNING("Can't open %s!", APP_POWER_HALT_MARK);
  }
  const char* argv[] = {"halt", nullptr};
  vos_util_system_argv(argv);
  return 0;
}

}  // namespace

void app_voltage_monitor_start() {
  static std::once_flag once;
  // One thread per process: later calls do nothing, also after a failed start.
  std::call_once(once, [] {
    if (!vos_os_create_thread_stack(voltage_monitor, 6, "_voltage_monitor", nullptr, kMonitorStack))
      APP_ERROR("Unable to start %s", "_voltage_monitor");
  });
}

int app_interface_ipv4(const char* name, char* out, size_t room) {
  if (!name || !out) return -1;
  // Nothing is sent; the socket is just the handle that the address request needs.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct ifreq request {};
  request.ifr_addr.sa_family = AF_INET;
  snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
  int r = ioctl(fd, SIOCGIFADDR, &request);
  close(fd);
  if (r != 0) return -1;
  const struct sockaddr_in* a = reinterpret_cast<const struct sockaddr_in*>(&request.ifr_addr);
  // inet_ntop fails when room is too small; INET_ADDRSTRLEN bytes are enough.
  return inet_ntop(AF_INET, &a->sin_addr, out, static_cast<socklen_t>(room)) ? 1 : -1;
}

int app_is_interface_up(const char* prefix, char* name, size_t room) {
  if (is_interface_up(prefix, name, room) != 0) return -1;
  APP_INFO("is_interface_up returns 0, VPN name=%s !", name);
  return 1;
}

void _app_itf_survey() {
  if (app_is_simulation()) return;
  char name[IFNAMSIZ] = "", address[INET_ADDRSTRLEN] = "";
  // While the interface is down the last address is kept, so a return with another address is
  // still seen as a change.
  if (app_is_interface_up(APP_VPN_PREFIX, name, sizeof name) != 1) return;
  if (app_interface_ipv4(name, address, sizeof address) != 1) return;
  if (strcmp(address, g_vpn_address) == 0) return;
  // The first address found is stored without a notification.
  if (g_vpn_address[0] != '\0') {
    APP_INFO("IP change detected %s=>%s", g_vpn_address, address);
    snmp_send_notification_async(APP_NOTIFY_NETWORK, nullptr, nullptr, 0);
  }
  snprintf(g_vpn_address, sizeof g_vpn_address, "%s", address);
}

void app_restart_snmpd() {
  int pid = pidof_first("snmpd");
  if (pid > 0) app_signal_named(pid, "snmpd", SIGTERM);
  // Leaves snmpd a second to end before SIGUSR1 wakes monit for an immediate check. A caller such
  // as the network thread is held up meanwhile.
  app_clock_sleep(1);
  pid = pidof_first("monit");
  if (pid > 0) app_signal_named(pid, "monit", SIGUSR1);
}

namespace {

bool is_vpn(const char* name) { return strncmp(name, APP_VPN_PREFIX, strlen(APP_VPN_PREFIX)) == 0; }

void network_event(const struct nlmsghdr* h) {
  if (h->nlmsg_type == RTM_NEWROUTE || h->nlmsg_type == RTM_DELROUTE) {
    ntrt_route_t route;
    if (ntrt_parse_route(h, &route) != 0) return;
    APP_DEBUG("Route change detected on interface %s (dest %s)", route.interface, route.destination_text);
    const struct rtmsg* rt = static_cast<const struct rtmsg*>(NLMSG_DATA(h));
    // A destination length of 0 is the default route. Adding and removing it both restart the VPN;
    // routes in other tables do not.
    if (rt->rtm_dst_len == 0 && rt->rtm_table == RT_TABLE_MAIN) {
      APP_INFO("Default route change detected, restart VPN to speed-up reconnect");
      app_vpn_restart_start();
    }
    return;
  }
  ntrt_link_t link;
  if (ntrt_parse_link(h, &link) != 0) return;
  APP_DEBUG("Interface change detected on interface %s (flags %02X)", link.name, link.flags);
  if (!is_vpn(link.name)) return;
  // Address messages are subscribed too, but match neither link type and change nothing. State 0
  // lights red; state 1 puts red out and runs green on its timer.
  if (h->nlmsg_type == RTM_DELLINK && !(link.flags & IFF_UP)) {
    set_led_state(0);
  } else if (h->nlmsg_type == RTM_NEWLINK && (link.flags & IFF_UP)) {
    APP_INFO("new VPN interface is up, restart snmpd to force reconnect");
    app_restart_snmpd();
    set_led_state(1);
  }
}

uint32_t network_monitor(vos_thread_t*, void*) {
  APP_INFO("Thread %s created", "_network_monitor");
  char name[IFNAMSIZ] = "";
  // Netlink reports changes only, so the state at the start has to be looked up once.
  if (is_interface_up(APP_VPN_PREFIX, name, sizeof name) == 0) {
    APP_INFO("VPN %s is up !", name);
    APP_INFO("VPN up: Restart snmpd process");
    app_restart_snmpd();
  } else {
    snmp_send_notification_async(APP_NOTIFY_NETWORK, nullptr, "vpn_down", 0);
  }
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    APP_ERROR("Failed to create netlink socket: %s", strerror(errno));
    g_network_running = false;
    return 0;
  }
  struct sockaddr_nl local {};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  local.nl_pid = 0;   // picked by the kernel, unique among the process's sockets
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
    APP_ERROR("Failed to bind netlink socket: %s", strerror(errno));
    close(fd);
    g_network_running = false;
    return 0;
  }
  // Headers are read in place, hence the alignment.
  alignas(struct nlmsghdr) char buffer[APP_NETLINK_BUFFER];
  while (!g_network_stop) {
    struct pollfd p {fd, POLLIN, 0};
    // The timeout lets the loop look at g_network_stop even when the network is quiet.
    if (poll(&p, 1, APP_NETLINK_POLL_MS) <= 0) continue;
    struct sockaddr_nl sender {};
    struct iovec io {buffer, sizeof buffer};
    struct msghdr m {};
    m.msg_name = &sender;
    m.msg_namelen = sizeof sender;
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    ssize_t n = recvmsg(fd, &m, 0);
    if (n < 0) {
      APP_WARNING("Failed to read netlink: %s", strerror(errno));
      continue;
    }
    if (m.msg_namelen != sizeof sender) {
      APP_WARNING("Invalid length of the sender address struct");
      continue;
    }
    // NLMSG_NEXT takes each message's aligned length off this, so it is a signed variable and the
    // loop ends at 0 or below.
    int length = static_cast<int>(n);
    for (struct nlmsghdr* h = reinterpret_cast<struct nlmsghdr*>(buffer); length > 0; h = NLMSG_NEXT(h, length)) {
      // Checked before the message is read or stepped over, since both rely on nlmsg_len. A bad
      // length drops the rest of the datagram.
      if (!ntrt_message_ok(h, length)) {
        APP_ERROR("Invalid message length: %i", static_cast<int>(h->nlmsg_len));
        break;
      }
      network_event(h);
    }
  }
  close(fd);
  g_network_running = false;
  return 0;
}

}  // namespace

void app_network_monitor_start() {
  bool expected = false;
  // The exchange lets one of several callers through, so two threads never run at once.
  if (!g_network_running.compare_exchange_strong(expected, true)) return;
  // Cleared before the thread exists; a stop request left from an earlier run would end it at
  // once.
  g_network_stop = false;
  if (!vos_os_create_thread_stack(network_monitor, 6, "_network_monitor", nullptr, kMonitorStack)) {
    APP_ERROR("Unable to start %s", "_network_monitor");
    g_network_running = false;
  }
}

void app_network_monitor_stop() {
  // Returns once the thread has left its loop, which can take a full poll timeout plus the event
  // in hand. It must not be called from the network thread, which would wait for itself.
  g_network_stop = true;
  while (g_network_running) vos_os_wait_delay(1);
}
