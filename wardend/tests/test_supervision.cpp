// The supervision duties on a short clock (wardend_ops_fastclock: one second lasts 2 ms), inside
// testing/inns with stub reboot, halt and python3 (the WAN backup script): the link watchdog
// and its rollback, the power monitor, alarms with hysteresis, the backhaul LEDs. The sensors,
// LEDs, GPIOs and thermal zone are files of a private /sys/class (a tmpfs of the test's own
// mount namespace); the platform is the boardid file.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app_apply_tasks.h"
#include "app_config.h"
#include "app_context.h"
#include "vos_thread.h"
#include "app_snmp_param.h"
#include "app_stats.h"
#include "app_hw.h"
#include "app_monitor.h"
#include "app_notify.h"
#include "app_scheduler.h"
#include "app_sys.h"
#include "app_watchdog.h"
#include "ntrt.h"
#include "fake_program.h"
#include "gwtest/inns_stubs.h"
#include "gwtest/inns.h"
#include "app_log_capture.h"
#include "vos_var.h"
#include "wardend_test_util.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kBackup = "python3 /usr/libexec/wardend/cfg_backup_restore.py -b";
const std::string kRestore = "python3 /usr/libexec/wardend/cfg_backup_restore.py -r";

class Supervision : public ::testing::Test {
 protected:
  TempDir dir;
  AppLogCapture log;

  static void SetUpTestSuite() {
    GW_ASSERT_INSIDE_INNS();
    ASSERT_EQ(mount("tmpfs", "/sys/class", "tmpfs", 0, "mode=755"), 0) << "runs inside testing/inns as root";
    // The network monitor's reaction to a new default route: the program's VPN restart task.
    app_ctx.features.apply_vpn_restart = [](int after_set) { app_apply_vpn_restart_task(&after_set); };
  }
  void SetUp() override {
    ASSERT_NE(getenv("GW_INNS_STUB_CALLS"), nullptr) << "runs inside testing/inns --stubs";
    for (const auto& e : fs::directory_iterator("/sys/class")) fs::remove_all(e.path());
    ASSERT_EQ(vos_var_init(dir.file("wardend").c_str()), 1);
    fake::clear();
    app_ctx.simulation = 0;
    platform(1);
    app_monitor_init();
  }
  void TearDown() override {
    vos_var_close();
    gwtest::clear_stub_calls();
  }
  // Replaced in one step: the voltage monitor, once a test started it, keeps reading this file,
  // and an empty read would be an unknown platform (logged once per process).
  static void platform(int p) {
    write_file("/var/run/boardid.new", "platform=" + std::to_string(p) + "\n");
    fs::rename("/var/run/boardid.new", "/var/run/boardid");
  }
  static void sys_file(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path("/sys/class/" + path).parent_path());
    write_file("/sys/class/" + path, content);
  }
  static void sensor(const char* label, int millivolts) {
    sys_file("hwmon/hwmon0/name", "board\n");
    sys_file("hwmon/hwmon0/in0_label", std::string(label) + "\n");
    sys_file("hwmon/hwmon0/in0_input", std::to_string(millivolts) + "\n");
  }
  size_t count_lines(const std::string& text) const {
    size_t n = 0;
    for (const std::string& l : log.lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  // As the program's link-up does.
  static void start_scheduler() {
    app_ctx.scheduler = vos_os_create_thread_stack(_start_action, 6, "_start_action", nullptr, APP_SCHEDULER_STACK);
    ASSERT_NE(app_ctx.scheduler.load(), nullptr);
  }
  void stop_scheduler() {
    app_scheduler_send_msg(APP_SCHEDULER_STOP);
    ASSERT_TRUE(fake::wait_until([] { return !app_scheduler_started(); }));
    app_ctx.scheduler = nullptr;
  }
};

TEST_F(Supervision, SilenceOfTheLinkRebootsRestoringAPendingWanChangeFirst) {
  struct Case {
    uint32_t wan_change;
    uint32_t rollback_minutes;
    std::vector<std::string> first_calls;
  } cases[] = {
      {1, 2, {kRestore, "reboot"}},   // 5 minutes at least
      {0, 30, {"reboot"}},
  };
  for (const Case& c : cases) {
    fake::clear();
    gwtest::clear_stub_calls();
    vos_var_set_u32("internal.wan_configurationChange", c.wan_change);
    vos_var_set_u32("internal.ran_ts_connection", 1234);
    vos_var_set_u32("configuration.dm.config_rollback_tmo_mn", c.rollback_minutes);
    start_scheduler();
    ASSERT_TRUE(fake::wait_until([&] { return gwtest::stub_calls().size() >= c.first_calls.size(); }));
    stop_scheduler();
    std::vector<std::string> all = gwtest::stub_calls();
    std::vector<std::string> first(all.begin(), all.begin() + static_cast<long>(c.first_calls.size()));
    EXPECT_EQ(first, c.first_calls);
    EXPECT_TRUE(log.contains("context closed (2)!"));
    if (c.wan_change) {
      EXPECT_TRUE(log.contains("Restore WAN configuration ("));
      EXPECT_TRUE(log.contains("Previous wan configuration was restored"));
    } else {
      EXPECT_TRUE(log.contains("No HLX packet since"));
      EXPECT_TRUE(log.contains("No HLX connection since 3600 seconds. Reboot the gateway !"));
    }
  }
}

TEST_F(Supervision, StartClassifiedByThePreviousRun) {
  // The machine has been up for more than a minute by the time the tests run.
  ASSERT_GE(get_uptime(), APP_SCHEDULER_STARTUP_UPTIME);
  struct Case {
    int appstate;   // left by the previous run; -1 none
    const char* line;
    const char* counter;
  } cases[] = {
      {2, "Start after REBOOT ", nullptr},
      {3, "Start after manual exit ", nullptr},
      {1, "Suspicious app (re)start (uptime=", "internal.appabort"},
      {-1, "App start normally ", nullptr},
  };
  for (const Case& c : cases) {
    vos_var_close();
    fs::remove_all(dir.file("wardend"));
    ASSERT_EQ(vos_var_init(dir.file("wardend").c_str()), 1);
    if (c.appstate >= 0) vos_var_set_u32("internal.appstate", static_cast<uint32_t>(c.appstate));
    vos_var_save();
    vos_var_close();
    _configuration_setup(dir.file("wardend").c_str(), nullptr);
    log.clear();
    start_scheduler();
    ASSERT_TRUE(fake::wait_until([] { return app_scheduler_started() == 1; }));
    stop_scheduler();
    EXPECT_TRUE(log.contains(c.line)) << c.appstate;
    uint32_t starts = 0, counted = 0;
    vos_var_get_u32("internal.appstart", &starts);
    EXPECT_GE(starts, 1u);
    if (c.counter) {
      EXPECT_EQ(vos_var_get_u32(c.counter, &counted), 2) << c.appstate;
      EXPECT_EQ(counted, 1u);
    }
  }
}

TEST_F(Supervision, AcknowledgedInformsKeepTheGatewayUp) {
  vos_var_set_u32("internal.wan_configurationChange", 1);
  vos_var_set_u32("configuration.dm.config_rollback_tmo_mn", 30);
  vos_var_set_u32("internal.previousConfigRestoration", 1);
  vos_var_set_s32("internal.ran_connection", 0);
  start_scheduler();
  ASSERT_TRUE(fake::wait_until([] { return app_scheduler_started() == 1; }));
  // An INFORM acknowledged every 900 s, until more than the link time-out has passed.
  uint32_t acks = 0;
  ASSERT_TRUE(fake::wait_until([&] {
    long remaining = APP_LINK_TIMEOUT;
    if (app_scheduler_connect_remaining(&remaining) == 0 && APP_LINK_TIMEOUT - remaining >= 900) {
      char one[] = "1";   // the extension reports an acknowledged INFORM
      EXPECT_EQ(app_snmp_set_param("internal.ran_connection", one), 1);
      ++acks;
    }
    return acks >= 5;   // 4500 s in all
  }));
  stop_scheduler();
  EXPECT_FALSE(gwtest::stub_called("reboot"));
  EXPECT_FALSE(log.contains("No HLX packet since"));
  EXPECT_TRUE(gwtest::stub_called(kBackup));
  uint32_t change = 9;
  vos_var_get_u32("internal.wan_configurationChange", &change);
  EXPECT_EQ(change, 0u);
  EXPECT_EQ(fake::count_notifications(APP_NOTIFY_CONFIG_RESTORED), 1);
}

TEST_F(Supervision, PowerState) {
  struct Case {
    int platform;
    const char* label;   // null: no sensor
    int millivolts;
    const char* gpio;    // value of the power GPIO, null: none
    int state;
  } cases[] = {
      {2, "12V_POE", 10800, nullptr, 1},
      {2, "12V_POE", 10790, nullptr, 0},
      {2, nullptr, 0, nullptr, 1},        // unreadable: unknown, taken as present
      {1, "VIN_9V", 0, nullptr, 1},
      {0, "VPORT_MEAS", 40000, nullptr, 1},
      {0, "VPORT_MEAS", 12000, "1", 1},
      {0, "VPORT_MEAS", 12000, "0", 0},
      {0, "VPORT_MEAS", 12000, nullptr, 1},   // no GPIO: unknown
      {9, nullptr, 0, nullptr, 1},
  };
  for (const Case& c : cases) {
    for (const auto& e : fs::directory_iterator("/sys/class")) fs::remove_all(e.path());
    platform(c.platform);
    if (c.label) sensor(c.label, c.millivolts);
    if (c.gpio) sys_file("gpio/gpio116/value", std::string(c.gpio) + "\n");
    EXPECT_EQ(app_voltage_state(), c.state) << c.platform << " " << (c.label ? c.label : "-") << " " << c.millivolts;
  }
  EXPECT_EQ(count_lines("power state unknown"), 1u);   // logged once
}

TEST_F(Supervision, PowerMonitorHaltsOnALowSupplyNotOnAMissingSensor) {
  platform(2);
  // A link planted where the mark goes (/tmp is anyone's): replaced, never written through.
  write_file("/tmp/victim", "victim");
  unlink(APP_POWER_HALT_MARK);
  ASSERT_EQ(symlink("/tmp/victim", APP_POWER_HALT_MARK), 0);
  app_voltage_monitor_start();
  // Without the sensor the monitor keeps watching.
  ASSERT_TRUE(fake::wait_until([&] { return count_lines("error while reading sensor 12V_POE") >= 20; }));
  EXPECT_FALSE(gwtest::stub_called("halt"));
  EXPECT_EQ(fake::count_notifications(APP_NOTIFY_POWER_LOST), 0);
  sensor("12V_POE", 10500);
  ASSERT_TRUE(fake::wait_until([&] { return gwtest::stub_called("halt"); }));
  EXPECT_FALSE(gwtest::stub_called("reboot"));
  EXPECT_EQ(fake::count_notifications(APP_NOTIFY_POWER_LOST), 1);
  EXPECT_EQ(read_file(APP_POWER_HALT_MARK), "power lost\n");
  EXPECT_EQ(read_file("/tmp/victim"), "victim");
  EXPECT_TRUE(log.contains("Low voltage detected => request poweroff"));
}

TEST_F(Supervision, UserDiskAlarmRaisesAndClears) {
  std::string user = "/user";
  GW_ASSERT_INSIDE_INNS();
  ASSERT_EQ(mount("tmpfs", user.c_str(), "tmpfs", 0, "size=1m"), 0);
  vos_var_set_u32("configuration.dm.diskUser_threshold", 50);
  vos_var_set_u32("configuration.dm.diskUser_hysteresis", 10);
  vos_var_set_u32("internal.diskUser_alarm", 0);
  struct Step {
    size_t kilobytes;   // file size on /user
    uint32_t alarm;
    std::vector<int> notifications;
  } steps[] = {
      {100, 0, {}},
      {800, 1, {APP_NOTIFY_DISK_USER}},
      {900, 1, {}},
      {450, 1, {}},   // between 40 and 50 %: stays raised
      {0, 0, {APP_NOTIFY_DISK_USER}},
  };
  uint32_t tick = 1;
  for (const Step& s : steps) {
    fake::clear();
    write_file(user + "/fill", std::string(s.kilobytes * 1024, 'x'));
    _app_treat_diskuser(tick++);
    uint32_t alarm = 9;
    vos_var_get_u32("internal.diskUser_alarm", &alarm);
    EXPECT_EQ(alarm, s.alarm) << s.kilobytes;
    EXPECT_EQ(fake::notifications(), s.notifications) << s.kilobytes;
  }
  fake::clear();
  _app_treat_diskuser(APP_MONITOR_PUSH_TICKS);   // the periodic push
  ASSERT_EQ(fake::sent().size(), 1u);
  EXPECT_EQ(fake::sent()[0].payload, "<snmp feature=\"system\" get_diskVolumeUser=\"0\"/>");
  // Unlike the other measures, the disks keep their alarms in simulation mode.
  app_ctx.simulation = 1;
  fake::clear();
  write_file(user + "/fill", std::string(800 * 1024, 'x'));
  _app_treat_diskuser(tick++);
  app_ctx.simulation = 0;
  EXPECT_EQ(fake::notifications(), (std::vector<int>{APP_NOTIFY_DISK_USER}));
  umount(user.c_str());
}

// Memory and CPU: the measures come from files bound over /proc/meminfo and /proc/stat in the
// test's own mount namespace. An alarm rises on the 4th tick in a row over the threshold, falls
// below |threshold - hysteresis|; an incoherent setting is reported once; the measure is pushed
// every 6th tick unless it counts towards a raise; simulation mode silences both.
TEST_F(Supervision, MemoryAndCpuAlarmsRiseOnTheFourthTickInARow) {
  const std::string meminfo = dir.file("meminfo"), stat = dir.file("stat");
  unsigned long busy = 0, idle = 0;
  struct Measure {
    const char* name;
    std::function<void(int)> set;
    void (*survey)(uint32_t);
    const char* threshold;
    const char* hysteresis;
    const char* alarm;
    const char* push;
    int notification;
    const char* label;
  } measures[] = {
      {"ram",
       [&](int percent) {
         write_file(meminfo, "MemTotal: 1000 kB\nMemFree: " + std::to_string(1000 - 10 * percent) +
                                 " kB\nMemAvailable: 0 kB\nBuffers: 0 kB\nCached: 0 kB\n");
       },
       _app_treat_mem, "configuration.dm.ram_threshold", "configuration.dm.ram_hysteresis", "internal.ram_alarm",
       "get_ram=", APP_NOTIFY_RAM, "Memory Alarm"},
      {"cpu",
       [&](int percent) {
         busy += static_cast<unsigned long>(10 * percent);
         idle += static_cast<unsigned long>(1000 - 10 * percent);
         write_file(stat, "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\n");
       },
       _app_treat_cpu, "configuration.dm.cpu_threshold", "configuration.dm.cpu_hysteresis", "internal.cpu_alarm",
       "get_cpu=", APP_NOTIFY_CPU, "CPU Alarm"},
  };
  write_file(meminfo, "");
  write_file(stat, "cpu  0 0 0 0 0 0 0 0 0 0\n");
  GW_ASSERT_INSIDE_INNS();
  ASSERT_EQ(mount(meminfo.c_str(), "/proc/meminfo", nullptr, MS_BIND, nullptr), 0) << "runs inside testing/inns --pid";
  ASSERT_EQ(mount(stat.c_str(), "/proc/stat", nullptr, MS_BIND, nullptr), 0);
  int primed = 0;
  app_cpu_load(&primed);   // the load counts from the previous call

  struct Step {
    int value;
    uint32_t tick;
    uint32_t alarm;                   // after the step
    std::vector<std::string> values;  // of the notifications
    bool pushed;                      // the measure went to the SNMP side
  };
  struct Case {
    const char* what;
    uint32_t threshold, hysteresis;
    bool simulation;
    std::vector<Step> steps;
  } cases[] = {
      {"a lower value restarts the count", 90, 10, false,
       {{95, 1, 0, {}, false}, {95, 2, 0, {}, false}, {80, 3, 0, {}, false}, {95, 4, 0, {}, false},
        {95, 5, 0, {}, false}, {95, 6, 0, {}, false}, {95, 7, 1, {"1"}, true}, {95, 12, 1, {}, true},
        {80, 13, 1, {}, false}, {79, 14, 0, {"0"}, true}, {50, 18, 0, {}, true}}},
      {"the 4th tick over raises even at a push tick", 90, 10, false,
       {{91, 3, 0, {}, false}, {91, 4, 0, {}, false}, {91, 5, 0, {}, false}, {91, 6, 1, {"1"}, true}}},
      {"hysteresis above the threshold: clear level |T - H|", 5, 10, false,
       {{50, 1, 0, {}, false}, {50, 2, 0, {}, false}, {50, 3, 0, {}, false}, {50, 4, 1, {"1"}, true},
        {5, 5, 1, {}, false}, {4, 7, 0, {"0"}, true}}},
      {"simulation mode: no alarm, no push", 90, 10, true,
       {{99, 1, 0, {}, false}, {99, 2, 0, {}, false}, {99, 3, 0, {}, false}, {99, 4, 0, {}, false},
        {99, 5, 0, {}, false}, {99, 6, 0, {}, false}}},
  };
  for (const Measure& m : measures) {
    for (const Case& c : cases) {
      vos_var_set_u32(m.threshold, c.threshold);
      vos_var_set_u32(m.hysteresis, c.hysteresis);
      vos_var_set_u32(m.alarm, 0);
      app_monitor_init();
      app_ctx.simulation = c.simulation ? 1 : 0;
      for (const Step& s : c.steps) {
        fake::clear();
        m.set(s.value);
        m.survey(s.tick);
        uint32_t alarm = 9;
        vos_var_get_u32(m.alarm, &alarm);
        std::string where = std::string(m.name) + ", " + c.what + ", tick " + std::to_string(s.tick);
        EXPECT_EQ(alarm, s.alarm) << where;
        EXPECT_EQ(fake::notification_values(), s.values) << where;
        for (int n : fake::notifications()) EXPECT_EQ(n, m.notification) << where;
        bool pushed = false;
        for (const fake::Sent& sent : fake::sent())
          pushed |= sent.payload == "<snmp feature=\"system\" " + std::string(m.push) + "\"" +
                                        std::to_string(s.value) + "\"/>";
        EXPECT_EQ(pushed, s.pushed) << where;
      }
    }
    EXPECT_EQ(count_lines(std::string("configuration of ") + m.label + " threshold (5) and hysteresis (10) seems incoherent"),
              1u) << m.name;
  }
  app_ctx.simulation = 0;
  umount("/proc/stat");
  umount("/proc/meminfo");
}

// The door: the light sensor of the multi-slot base station under a private /sys/bus. Each
// change of state is one event with its time; the same state again is none; no reading, or a
// platform without the sensor, changes nothing.
TEST_F(Supervision, DoorEventsOnChangesOnly) {
  GW_ASSERT_INSIDE_INNS();
  ASSERT_EQ(mount("tmpfs", "/sys/bus", "tmpfs", 0, "mode=755"), 0);
  const std::string input = std::string(HW_LIGHT_DIR) + "/in_illuminance_input";
  fs::create_directories(HW_LIGHT_DIR);
  platform(0);
  vos_var_set_u32("configuration.dm.door_threshold", 5);
  for (const char* v : {"internal.door_opened", "internal.door_last_open", "internal.door_last_close"})
    vos_var_set_u32(v, 0);
  struct Step {
    int platform;
    const char* reading;   // file content; nullptr: no file
    time_t now;
    int state;
    std::vector<std::string> values;   // of doorEvent
    uint32_t last_open, last_close;
  } steps[] = {
      {0, "3\n", 1000, 1, {"1"}, 0, 1000},      // the first closed reading is an event
      {0, "4\n", 1010, 1, {}, 0, 1000},
      {0, "5\n", 1020, 2, {"2"}, 1020, 1000},   // at the threshold: open
      {0, "900\n", 1030, 2, {}, 1020, 1000},
      {1, "0\n", 1040, 0, {}, 1020, 1000},      // no light sensor on this platform
      {0, "0\n", 1050, 1, {"1"}, 1020, 1050},
      {0, nullptr, 1060, 1, {}, 1020, 1050},    // unreadable: reads as 0, closed
      {0, "", 1065, 1, {}, 1020, 1050},         // empty at every retry: 0 as well
      {0, "7\n", 1070, 2, {"2"}, 1070, 1050},
  };
  for (const Step& s : steps) {
    fake::clear();
    log.clear();
    platform(s.platform);
    if (s.reading) {
      write_file(input, s.reading);
    } else {
      unlink(input.c_str());
    }
    EXPECT_EQ(app_door_state(), s.state) << s.now;
    _app_door_survey(s.now);
    EXPECT_EQ(fake::notification_values(), s.values) << s.now;
    for (int n : fake::notifications()) EXPECT_EQ(n, APP_NOTIFY_DOOR) << s.now;
    uint32_t last_open = 9, last_close = 9, opened = 9;
    vos_var_get_u32("internal.door_last_open", &last_open);
    vos_var_get_u32("internal.door_last_close", &last_close);
    vos_var_get_u32("internal.door_opened", &opened);
    EXPECT_EQ(last_open, s.last_open) << s.now;
    EXPECT_EQ(last_close, s.last_close) << s.now;
    if (!s.values.empty()) {
      bool open = s.values[0] == "2";
      EXPECT_EQ(opened, open ? 1u : 0u) << s.now;
      EXPECT_TRUE(log.contains(open ? "DOOR OPENING DETECTED" : "DOOR CLOSURE DETECTED")) << s.now;
      ASSERT_FALSE(fake::sent().empty()) << s.now;
      EXPECT_EQ(fake::sent().back().payload, "<snmp feature=\"system\" get_doorState=\"" + s.values[0] + "\"/>");
    }
  }
  umount("/sys/bus");
}

TEST_F(Supervision, TemperatureAlarmWithHysteresis) {
  vos_var_set_s32("configuration.dm.temp_threshold", 80);
  vos_var_set_s32("configuration.dm.temp_hysteresis", 5);
  struct Step {
    int millidegrees;
    std::vector<std::string> values;   // of the notifications
  } steps[] = {{70000, {}}, {85000, {"1"}}, {76000, {}}, {74999, {"0"}}, {81000, {"1"}}};
  for (const Step& s : steps) {
    fake::clear();
    sys_file("thermal/thermal_zone0/temp", std::to_string(s.millidegrees) + "\n");
    _app_temperature_survey(1);
    EXPECT_EQ(fake::notification_values(), s.values) << s.millidegrees;
  }
  int lo = 0, avg = 0, hi = 0;
  app_temperature_info(&lo, &avg, &hi);
  EXPECT_EQ(lo, 70);
  EXPECT_EQ(hi, 85);
}

// The hour's minimum, mean and maximum of the temperature, whatever the signs: a sample of 0 or
// below is a sample like any other.
TEST_F(Supervision, HourlyTemperatureBounds) {
  struct Case {
    std::vector<int> degrees;
    int min, avg, max;
  } cases[] = {
      {{-3, 0, -5}, -5, -2, 0},
      {{0, 7}, 0, 3, 7},
      {{-3, -1, -7}, -7, -3, -1},
      {{0, 0}, 0, 0, 0},
      {{5, -5}, -5, 0, 5},
      {{}, 0, 0, 0},
  };
  int lo = 0, avg = 0, hi = 0;
  app_temperature_info(&lo, &avg, &hi);   // whatever the tests before left
  for (const Case& c : cases) {
    for (int d : c.degrees) {
      sys_file("thermal/thermal_zone0/temp", std::to_string(d * 1000) + "\n");
      _app_temperature_survey(1);
    }
    app_temperature_info(&lo, &avg, &hi);
    EXPECT_EQ((std::vector<int>{lo, avg, hi}), (std::vector<int>{c.min, c.avg, c.max}))
        << testing::PrintToString(c.degrees);
  }
}

TEST_F(Supervision, GsmSignalAndGpsFix) {
  vos_var_set_s32("configuration.dm.rssi_threshold", -100);
  vos_var_set_s32("configuration.dm.rssi_hysteresis", 3);
  struct Step {
    int strength;
    int rssi;
    std::vector<std::string> values;
  } steps[] = {{100, -47, {}}, {0, -112, {"1"}}, {50, -79, {"0"}}, {10, -105, {"1"}}, {-1, 0, {"0"}}, {-1, 0, {}}};
  for (const Step& s : steps) {
    fake::clear();
    app_gsm_rssi_survey(s.strength, 1);
    EXPECT_EQ(app_last_rssi(), s.rssi) << s.strength;
    EXPECT_EQ(fake::notification_values(), s.values) << s.strength;
  }
  vos_var_set_u32("internal.gps_last_fix", static_cast<uint32_t>(time(nullptr) - 400));
  fake::clear();
  app_gps_survey(0, 0, 0, 0, 0, 1);
  app_gps_survey(0, 0, 0, 0, 0, 1);
  app_gps_survey(1, 4512345, 512345, 120, 7, 1);
  EXPECT_EQ(fake::notification_values(), (std::vector<std::string>{"1", "2"}));   // the GPS status
  EXPECT_EQ(app_gps_status(), 2);
}

// The hourly sample: the hour's accumulators (emptied by it), the start counters (reset), the
// disks, GPS and door; the radio part follows after its pause.
TEST_F(Supervision, HourlySampleTakesTheHourAndStartsANewOne) {
  vos_var_set_u32("internal.appstart", 3);
  vos_var_set_u32("internal.appabort", 1);
  vos_var_set_u32("internal.door_last_open", 1797500000);
  for (int i = 0; i < 3; ++i) {
    _app_treat_mem(1);
    _app_treat_cpu(1);
  }
  app_gsm_rssi_survey(50, 1);
  app_gsm_rssi_survey(10, 1);
  app_gps_survey(1, 4512345, 512345, 120, 7, 1);
  static app_stats_slot slot;
  for (int hour = 0; hour < 2; ++hour) {
    SCOPED_TRACE(hour == 0 ? "first hour" : "second hour");
    memset(&slot, 0, sizeof slot);
    app_stats_sample(&slot, 1797526800 + 3600 * hour);   // 2026-12-17 17:00 UTC
    EXPECT_EQ(slot.version, APP_STATS_VERSION);
    EXPECT_EQ(slot.instant, hour == 0 ? 2026121717u : 2026121718u);
    EXPECT_EQ(slot.startNumber, hour == 0 ? 3u : 0u);
    EXPECT_EQ(slot.abortCrash, hour == 0 ? 1u : 0u);
    EXPECT_EQ(slot.doorLastOpen, 1797500000u);
    EXPECT_EQ(slot.gpsLatitude, 4512345);
    EXPECT_STREQ(slot.gsmServingCell, fake::kServingCell);
    if (hour == 0) {
      EXPECT_GT(slot.ramMax, 0);
      EXPECT_LE(slot.ramMin, slot.ramAvg);
      EXPECT_LE(slot.ramAvg, slot.ramMax);
      EXPECT_LE(slot.cpuMin, slot.cpuMax);
      EXPECT_EQ(slot.gsmMinRssi, -105);
      EXPECT_EQ(slot.gsmMaxRssi, -79);
    } else {
      EXPECT_EQ(slot.ramMax, 0) << "the accumulators start empty after a sample";
      EXPECT_EQ(slot.gsmMaxRssi, 0);
    }
  }
  uint32_t start = 9;
  EXPECT_EQ(vos_var_get_u32("internal.appstart", &start), 2);
  EXPECT_EQ(start, 0u);
}

TEST_F(Supervision, BackhaulLeds) {
  struct Case {
    int state;
    const char* red;     // trigger text written, "" untouched
    const char* green;
  } cases[] = {{0, "oneshot", "none"}, {1, "none", "timer"}, {2, "none", "oneshot"}, {3, "none", "none"}};
  for (const Case& c : cases) {
    for (const char* colour : {"red", "green"}) {
      std::string d = std::string("leds/led2:") + colour + ":backhaul/";
      for (const char* f : {"trigger", "invert", "shot"}) sys_file(d + f, "");
    }
    ASSERT_EQ(set_led_state(c.state), 0);
    EXPECT_EQ(read_file(std::string(HW_LED_RED) + "/trigger"), std::string(c.red) + '\0') << c.state;
    EXPECT_EQ(read_file(std::string(HW_LED_GREEN) + "/trigger"), std::string(c.green) + '\0') << c.state;
  }
  ASSERT_EQ(set_led_state(2), 0);
  EXPECT_EQ(read_file(std::string(HW_LED_GREEN) + "/invert"), "1");
  EXPECT_EQ(read_file(std::string(HW_LED_GREEN) + "/shot"), "1");
  EXPECT_EQ(set_led_state(4), -1);
  platform(2);   // no backhaul LED: nothing touched
  EXPECT_EQ(set_hwled_state(1, 1), 0);
}

int sh(const std::string& command) { return system(command.c_str()); }

// The network tests run in the private network namespace of testing/inns: a veth pair
// vpn0/peer0 stands for the VPN interface.
TEST_F(Supervision, InterfaceUpByPrefix) {
  ASSERT_EQ(sh("ip link add vpn0 type veth peer name peer0"), 0);
  struct Case {
    const char* command;
    int result;
  } cases[] = {{"ip link set peer0 up && ip link set vpn0 up", 0}, {"ip link set vpn0 down", -1}};
  for (const Case& c : cases) {
    ASSERT_EQ(sh(c.command), 0);
    // The kernel's link watch sets the carrier (and so RUNNING) of a veth up to a second after
    // the link comes up.
    char name[16] = "";
    int result = 1;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         (result = is_interface_up("vpn", name, sizeof name)) != c.result && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(result, c.result) << c.command;
    if (c.result == 0) {
      EXPECT_STREQ(name, "vpn0");
    }
  }
  EXPECT_EQ(is_interface_up("vpn", nullptr, 0), -2);
  sh("ip link del vpn0");
  ntrt_route_t route;
  ASSERT_EQ(ntrt_get_route_to_host("127.0.0.1", &route), 0);
  EXPECT_STREQ(route.interface, "lo");
  EXPECT_STREQ(route.destination_text, "127.0.0.1");
}

TEST_F(Supervision, NetworkEventsTriggerTheReactions) {
  for (const char* colour : {"red", "green"})
    for (const char* f : {"trigger", "invert", "shot"}) sys_file(std::string("leds/led2:") + colour + ":backhaul/" + f, "");
  app_network_monitor_start();
  ASSERT_TRUE(fake::wait_until([] { return fake::count_notifications(APP_NOTIFY_NETWORK) == 1; }));   // vpn_down
  ASSERT_TRUE(fake::wait_until([&] { return log.contains("Thread _network_monitor created"); }));
  struct Step {
    const char* command;
    const char* log_line;
    std::string green, red;   // trigger texts once it is seen
    bool vpn_restart;
  } steps[] = {
      {"ip link add vpn0 type veth peer name peer0 && ip link set peer0 up && ip link set vpn0 up",
       "new VPN interface is up, restart snmpd to force reconnect", std::string("timer") + '\0',
       std::string("none") + '\0', false},
      {"ip addr add 10.8.0.2/24 dev vpn0 && ip route add default via 10.8.0.1 dev vpn0",
       "Default route change detected, restart VPN to speed-up reconnect", "", "", true},
      {"ip link del vpn0", "Interface change detected on interface vpn0", std::string("none") + '\0',
       std::string("oneshot") + '\0', false},
  };
  for (const Step& s : steps) {
    log.clear();
    ASSERT_EQ(sh(s.command), 0) << s.command;
    ASSERT_TRUE(fake::wait_until([&] { return log.contains(s.log_line); })) << s.command;
    if (!s.green.empty()) {
      EXPECT_TRUE(fake::wait_until([&] { return read_file(std::string(HW_LED_GREEN) + "/trigger") == s.green; }))
          << s.command;
      EXPECT_EQ(read_file(std::string(HW_LED_RED) + "/trigger"), s.red) << s.command;
    }
    const char* restart = "Thread _app_restart_vpn_task created";
    if (s.vpn_restart) {
      EXPECT_TRUE(fake::wait_until([&] { return log.contains(restart); })) << s.command;
    } else {
      EXPECT_FALSE(log.contains(restart)) << s.command;
    }
  }
  app_network_monitor_stop();
}

TEST_F(Supervision, VpnAddressChangeAnnounced) {
  ASSERT_EQ(sh("ip link add vpn0 type veth peer name peer0 && ip link set peer0 up && ip link set vpn0 up && "
               "ip addr add 10.8.0.2/24 dev vpn0"), 0);
  _app_itf_survey();   // remembered
  EXPECT_EQ(fake::count_notifications(APP_NOTIFY_NETWORK), 0);
  ASSERT_EQ(sh("ip addr flush dev vpn0 && ip addr add 10.8.0.3/24 dev vpn0"), 0);
  _app_itf_survey();
  EXPECT_EQ(fake::count_notifications(APP_NOTIFY_NETWORK), 1);
  EXPECT_TRUE(log.contains("IP change detected 10.8.0.2=>10.8.0.3"));
  sh("ip link del vpn0");
}

TEST_F(Supervision, SignalsOnlyTheNamedProgram) {
  // A program named snmpd (a link to sleep) gets the restart signal; the same process id stored
  // as another program's is left alone.
  fs::create_symlink(fs::path("/bin/sleep"), dir.file("snmpd"));
  std::string path = dir.file("snmpd");
  const char* argv[] = {path.c_str(), "60", nullptr};
  pid_t child;
  ASSERT_EQ(posix_spawn(&child, path.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  ASSERT_TRUE(fake::wait_until([&] { return read_file("/proc/" + std::to_string(child) + "/comm") == "snmpd\n"; }));
  write_file(dir.file("radiod.pid"), std::to_string(child) + "\n");
  EXPECT_EQ(app_signal_pidfile(dir.file("radiod.pid").c_str(), "radiod", SIGTERM), -1);
  EXPECT_EQ(kill(child, 0), 0);
  app_restart_snmpd();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

}  // namespace
