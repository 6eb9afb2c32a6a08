/*
 * Runs wardend's periodic duties on one thread, which waits on its message queue and does a round
 * of surveys when a wait ends without a message. Start-up classifies the previous exit, starts the
 * background work and creates the connect timer last; then the loop handles either a message or a
 * tick. The timer sends no signal: app_scheduler_connect_remaining polls it and the link-confirmed
 * message sets it back, both under g_mutex. g_ticks is atomic because GPS reports on another
 * thread read it too.
 */
#include "app_scheduler.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "app_clock.h"
#include "app_config.h"
#include "app_context.h"
#include "app_hw.h"
#include "app_log.h"
#include "app_monitor.h"
#include "app_program.h"
#include "app_stats.h"
#include "app_sys.h"
#include "app_update.h"
#include "app_watchdog.h"
#include "vbs_gps.h"
#include "vos_thread.h"
#include "vos_var.h"

namespace {

std::mutex g_mutex;   // the timer
timer_t g_timer;
bool g_has_timer = false;
std::atomic<bool> g_started{false};
app_scheduler_start_fn g_starts[APP_SCHEDULER_STARTS];
std::atomic<int> g_start_count{0};
std::atomic<uint32_t> g_ticks{0};

uint32_t u32_or_zero(const char* name) {
  uint32_t v = 0;
  vos_var_get_u32(name, &v);
  return v;
}

// Sets the full timeout again, whatever time was left; the caller holds g_mutex. it_interval stays
// zero, so the timer runs out once and then reads 0 until it is set again. Milliseconds are split
// because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
bool arm_timer() {
  uint64_t ms = uint64_t{APP_LINK_TIMEOUT} * APP_SECOND_MS;
  struct itimerspec spec {};
  spec.it_value.tv_sec = static_cast<time_t>(ms / 1000);
  spec.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  return timer_settime(g_timer, 0, &spec, nullptr) == 0;
}

void create_timer() {
  std::lock_guard<std::mutex> lock(g_mutex);
  struct sigevent none {};
  none.sigev_notify = SIGEV_NONE;
  if (timer_create(CLOCK_MONOTONIC, &none, &g_timer) != 0) {
    APP_ERROR("Unable to create connect timer (\"%s\")!!!!", strerror(errno));
    return;
  }
  if (!arm_timer()) {
    APP_ERROR("Unable to start connect timer (\"%s\")", strerror(errno));
    timer_delete(g_timer);
    return;
  }
  // Set only once the timer exists and runs; after either failure above, readers get ENOENT
  // instead of a time.
  g_has_timer = true;
  APP_DEBUG("Connect timer created with timeout=%ld", APP_LINK_TIMEOUT);
}

void rearm_timer() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_has_timer) return;
  if (!arm_timer()) {
    APP_ERROR("Unable to update timer (\"%s\")", strerror(errno));
    timer_delete(g_timer);
    g_has_timer = false;
  }
}

// Counts every start in internal.appstart, and one that follows state 1 also as a reboot or an
// abort, by uptime. With the limit at 60 s, state 1 with an uptime of 30 raises
// internal.appreboot, with 60 or more internal.appabort; states 2 and 3 raise neither.
void classify_start() {
  uint32_t uptime = get_uptime();
  uint32_t aborts = u32_or_zero("internal.appabort");
  uint32_t reboots = u32_or_zero("internal.appreboot");
  vos_var_set_u32("internal.appstart", u32_or_zero("internal.appstart") + 1);
  const uint32_t znetid = static_cast<uint32_t>(app_ctx.link_znet.load());
  APP_INFO("application started (znetid %u, 0x%x) ", znetid, znetid);
  uint32_t previous = app_config_previous_appstate();
  if (previous == 2) {
    APP_INFO("Start after REBOOT ");
  } else if (previous == 3) {
    APP_INFO("Start after manual exit ");
  } else if (previous == 1 && uptime < APP_SCHEDULER_STARTUP_UPTIME) {
    APP_INFO("Suspicious (re)boot (uptime=%d) ", static_cast<int>(uptime));
    vos_var_set_u32("internal.appreboot", reboots + 1);
  } else if (previous == 1) {
    APP_INFO("Suspicious app (re)start (uptime=%d) ", static_cast<int>(uptime));
    vos_var_set_u32("internal.appabort", aborts + 1);
  } else {
    APP_INFO("App start normally ");
  }
  vos_var_save();
}

void tick(uint32_t capabilities, int* previous_minute) {
  time_t now = time(nullptr);
  int minute = utc_minute_of_day(now);
  // The surveys before the increment get the old count, GPS and GSM the new one: 0 and 1 in the
  // first round. In simulation the count stands still.
  uint32_t t = g_ticks;
  _app_treat_mem(t);
  _app_treat_cpu(t);
  _app_treat_disksystem(t);
  _app_treat_diskuser(t);
  _app_itf_survey();
  app_link_watchdog();
  if (capabilities & HW_CAP_LIGHT_SENSOR) _app_door_survey(now);
  _app_temperature_survey(t);
  bool simulation = app_is_simulation();
  if (!simulation) t = ++g_ticks;
  if (capabilities & HW_CAP_GPS) {
    vbs_gps_position_t p;
    vbs_gps_read_position(&p);
    app_gps_survey(p.quality, p.latitude, p.longitude, static_cast<int16_t>(p.altitude), p.satellites, t);
  }
  int strength = -1;
  if (app_ctx.features.gsm_strength(&strength) != APP_RESULT_OK) strength = -1;
  app_gsm_rssi_survey(strength, t);
  // Acts on the step into a full hour: minute 60 after 59 swaps the slot, while the next round,
  // with 60 after 60, does not.
  if (minute % 60 == 0 && *previous_minute % 60 != 0 && !simulation) app_swap_stats(static_cast<uint32_t>(now));
  *previous_minute = minute;
}

}  // namespace

uint32_t _start_action(vos_thread_t* self, void*) {
  APP_INFO("Thread %s created", "_start_action");
  set_led_state(1);
  classify_start();
  app_voltage_monitor_start();
  uint32_t capabilities = hw_get_capabilities();
  if (capabilities & HW_CAP_GPS) vbs_gps_start(VBS_GPS_PORT);
  for (int i = 0; i < g_start_count; ++i) g_starts[i]();
  app_snmp_firmware_check();
  app_snmp_update_resume();
  APP_INFO("application is started ");
  create_timer();
  g_started = true;
  int previous_minute = app_ctx.start_minute;
  for (;;) {
    void* message = nullptr;
    if (vos_os_wait_msg_to_thread_timeout_ms(self, &message, APP_SCHEDULER_PERIOD * APP_SECOND_MS) == 1) {
      // The code is copied out before the message is freed here; an empty message becomes 0xff,
      // which matches neither command.
      uint8_t code = message ? *static_cast<uint8_t*>(message) : 0xff;
      vos_os_free(&message);
      APP_DEBUG("scheduler message %d\n", code);
      if (code == APP_SCHEDULER_STOP) break;
      if (code == APP_SCHEDULER_LINK_CONFIRMED) rearm_timer();
      continue;
    }
    tick(capabilities, &previous_minute);
  }
  // Stopped: a later start (a new run of the program's start-up) begins afresh.
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_has_timer) timer_delete(g_timer);
  g_has_timer = false;
  g_started = false;
  g_ticks = 0;
  return 0;
}

int app_scheduler_add_start(app_scheduler_start_fn start) {
  if (g_start_count >= APP_SCHEDULER_STARTS) {
    APP_ERROR("scheduler start-up table full, a background task is not started\n");
    return 0;
  }
  g_starts[g_start_count] = start;
  // Raised after the slot is filled, so the start-up loop does not call an empty entry.
  ++g_start_count;
  return 1;
}

int app_scheduler_started() { return g_started ? 1 : 0; }

uint32_t app_scheduler_ticks() { return g_ticks; }

// 0 with the seconds left, or -1 with errno set. With APP_SECOND_MS at 1000, 2001 ms left reads as
// 3 and 1 ms as 1.
int app_scheduler_connect_remaining(long* seconds) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_has_timer) {
    errno = ENOENT;
    return -1;
  }
  struct itimerspec spec;
  if (timer_gettime(g_timer, &spec) != 0) return -1;
  uint64_t ms = static_cast<uint64_t>(spec.it_value.tv_sec) * 1000 + static_cast<uint64_t>(spec.it_value.tv_nsec) / 1000000;
  // Rounded up: the timer reads 0 only once it has run out.
  *seconds = static_cast<long>((ms + APP_SECOND_MS - 1) / APP_SECOND_MS);
  return 0;
}

void app_gps_survey(int fix, int32_t latitude, int32_t longitude, int16_t altitude, uint8_t satellites) {
  app_gps_survey(fix, latitude, longitude, altitude, satellites, g_ticks);
}
