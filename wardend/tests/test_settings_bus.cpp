// The settings-service client and the apply tasks against the settings-service stand-in on the
// private system bus of `inns --dbus`: which calls reach the service, in which order, and what a
// configuration-changed signal brings back into the store.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/mount.h>

#include <filesystem>

#include "app_apply.h"
#include "app_context.h"
#include "app_hw.h"
#include "app_stats.h"
#include "gwtest/inns.h"
#include "app_config.h"
#include "app_scheduler.h"
#include "dbus_netservices.h"
#include "dbus_tconf.h"
#include "vos_mem.h"
#include "vos_var.h"
#include "wardend_context.h"
#include "wardend_test_util.h"

extern char** environ;

namespace {
std::mutex sent_mutex;
std::vector<std::string> sent;
}  // namespace

// The program's sender, replaced by a recorder.
int app_snmp_send_msg(const char* payload, const char*, int) {
  std::lock_guard<std::mutex> lock(sent_mutex);
  sent.push_back(payload);
  return 1;
}

namespace {

constexpr const char* CALLS = "/tmp/settingsbus-calls";

template <typename F>
bool wait_for(F condition, int seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<std::string> calls() {
  std::vector<std::string> out;
  std::string all = read_file(CALLS), line;
  for (char c : all) {
    if (c == '\n') out.push_back(line), line.clear();
    else line += c;
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

// The stand-in service, started once for the program, and the client of the process.
class SettingsBus : public ::testing::Test {
 protected:
  static pid_t standin, netservices;
  static TempDir* dir;
  static app_connman* connman;
  static app_ofono* ofono;
  // Starts a stand-in of platform/ and waits for its "ready" line.
  static pid_t start(const std::string& relative, std::vector<const char*> args) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const std::string program = std::string(getenv("GW_BUILD_DIR")) + "/platform/" + relative;
    args.insert(args.begin(), program.c_str());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char**>(args.data()), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char ready[16] = "";
    FILE* out = fdopen(fds[0], "r");
    if (fgets(ready, sizeof ready, out) == nullptr) pid = -1;
    fclose(out);
    return pid;
  }
  static void SetUpTestSuite() {
    standin = start("settingsbus/settingsbus-standin", {"--calls", CALLS});
    ASSERT_GT(standin, 0) << "the settings-service stand-in did not come up";
    netservices = start("netservices/netservices-standin", {});
    ASSERT_GT(netservices, 0) << "the ConnMan and oFono stand-in did not come up";
    vos_os_init();
    dir = new TempDir;
    ASSERT_EQ(vos_var_init(dir->file("var").c_str()), 1);
    ASSERT_EQ(wardendDbusCommonInit(), 0);
    app_tconf* tconf = nullptr;
    ASSERT_EQ(wardendDbusTconfInit(&tconf), 0);
    app_config_set_hooks(wardend_config_hooks());
    app_ctx.features = wardend_features();
    _configuration_setup(dir->file("var").c_str(), tconf);
    ASSERT_EQ(wardendDbusConnmanInit(&connman), 0);
    ASSERT_EQ(wardendDbusOfonoInit(&ofono), 0);
  }
  static void TearDownTestSuite() {
    wardendDbusConnmanRelease(&connman);
    wardendDbusOfonoRelease(&ofono);
    for (pid_t p : {netservices, standin}) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
  }
  void SetUp() override {
    write_file(CALLS, "");
    std::lock_guard<std::mutex> lock(sent_mutex);
    sent.clear();
  }
};
pid_t SettingsBus::standin = -1;
pid_t SettingsBus::netservices = -1;
TempDir* SettingsBus::dir = nullptr;
app_connman* SettingsBus::connman = nullptr;
app_ofono* SettingsBus::ofono = nullptr;

std::string text_var(const char* name) {
  char value[VOS_VAR_VAL_ROOM] = "";
  vos_var_get_val(name, value);
  return value;
}

int control(const std::string& service, const std::string& call) {
  return system(("gdbus call --system -d " + service + " -o /standin -m com.varnex.standin." + call + " >/dev/null").c_str());
}

TEST_F(SettingsBus, ThreeEthernetSettingsWithinTheDebounceMakeOneSequence) {
  // What the SET handling does for each of three Ethernet settings: store, then start the task.
  const std::pair<const char*, const char*> settings[] = {
      {"configuration.wan.ethernet.default_ip", "10.0.0.2"},
      {"configuration.wan.ethernet.default_netmask", "255.255.255.0"},
      {"configuration.wan.ethernet.default_gw", "10.0.0.1"}};
  vos_var_set_u32("configuration.wan.ethernet.dhcp", 2);
  vos_var_set_val("configuration.wan.ethernet.dns1", "");
  vos_var_set_val("configuration.wan.ethernet.dns2", "");
  int started = 0;
  for (auto& s : settings) {
    vos_var_set_val(s.first, s.second);
    started += app_apply_start(app_apply_task_for(s.first)) == 1;
  }
  EXPECT_EQ(started, 1) << "the second and third settings find the task waiting";
  ASSERT_TRUE(wait_for([] { return !app_apply_running(APP_APPLY_CONNMAN); }));
  const auto lines = calls();
  printf("%s", joined(lines).c_str());
  std::vector<std::string> ethernet;
  for (auto& l : lines)
    if (l.rfind("GetConnmanEthernetServices", 0) == 0 || l.rfind("SetConnmanEthernetService", 0) == 0)
      ethernet.push_back(l.substr(0, l.find(' ')));
  EXPECT_EQ(ethernet, (std::vector<std::string>{"GetConnmanEthernetServices", "SetConnmanEthernetService"}));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "GetConnmanEthernetServices ()");
  EXPECT_EQ(lines[1].rfind("GetClientId", 0), 0u);
  EXPECT_NE(lines[2].find("'wardend', '10.0.0.2', '255.255.255.0', '10.0.0.1', '', [])"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3].rfind("ApplyModifications", 0), 0u);

  // The same settings again: the Ethernet part has nothing to change.
  write_file(CALLS, "");
  app_apply_start(APP_APPLY_CONNMAN);
  ASSERT_TRUE(wait_for([] { return !app_apply_running(APP_APPLY_CONNMAN); }));
  const auto again = calls();
  EXPECT_EQ(again[0], "GetConnmanEthernetServices ()");
  EXPECT_EQ(again[1].rfind("GetConnmanWifiServices", 0), 0u) << joined(again);
}

TEST_F(SettingsBus, BearerPrioritiesAndGsmContexts) {
  app_tconf* tconf = wardendDbusTconfContext();
  int changed = -1;
  ASSERT_EQ(wardendDbusTconfSetBearerPriority(tconf, 2, 2, 1, &changed), 0);
  EXPECT_EQ(changed, 1);
  int e = 0, w = 0, g = 0;
  ASSERT_EQ(wardendDbusTconfGetBearerPriority(tconf, &e, &w, &g), 0);
  EXPECT_EQ(std::make_tuple(e, w, g), std::make_tuple(2, 3, 1)) << "cellular, Ethernet, Wi-Fi";
  EXPECT_NE(joined(calls()).find("SetConnmanPreferredTechs (10"), std::string::npos);
  EXPECT_NE(joined(calls()).find("[0x02, 0x00, 0x01])"), std::string::npos) << joined(calls());

  // Contexts 1 and 3 filled, context 2 without APN: two records, in order.
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    vos_var_set_val(("configuration.wan.gsm.mcc" + n).c_str(), "208");
    vos_var_set_val(("configuration.wan.gsm.mnc" + n).c_str(), ("0" + n).c_str());
    vos_var_set_val(("configuration.wan.gsm.apn" + n).c_str(), i == 2 ? "" : ("apn" + n).c_str());
  }
  write_file(CALLS, "");
  app_apply_start(APP_APPLY_GSM);
  ASSERT_TRUE(wait_for([] { return !app_apply_running(APP_APPLY_GSM); }));
  std::vector<std::string> sets;
  for (auto& l : calls())
    if (l.rfind("SetOfonoContext", 0) == 0) sets.push_back(l.substr(l.find("'208'")));
  EXPECT_EQ(sets, (std::vector<std::string>{"'208', '01', 'apn1', '', '', 0x00, 0x00)",
                                            "'208', '03', 'apn3', '', '', 0x00, 0x00)"}));

  // NTP: with only the second server set, one server is sent.
  vos_var_set_val("configuration.time.ntp.ntp1", "");
  vos_var_set_val("configuration.time.ntp.ntp2", "ntp.example");
  vos_var_set_u32("configuration.time.ntp.period", 6);
  write_file(CALLS, "");
  app_apply_start(APP_APPLY_TIME);
  ASSERT_TRUE(wait_for([] { return !app_apply_running(APP_APPLY_TIME); }));
  EXPECT_NE(joined(calls()).find(", [('ntp.example', 6, 0)])"), std::string::npos) << joined(calls());
}

TEST_F(SettingsBus, ConfigurationChangedPushesOnlyChangedValues) {
  // The store agrees with the service on the Ethernet service but for what ConnMan reports
  // below. (The priority table is answered whole at every ConnMan change.)
  vos_var_set_u32("configuration.wan.ethernet.dhcp", 2);
  vos_var_set_val("configuration.wan.ethernet.default_ip", "10.0.0.2");
  vos_var_set_val("configuration.wan.ethernet.default_netmask", "255.255.255.0");
  vos_var_set_val("configuration.wan.ethernet.default_gw", "10.0.0.1");
  vos_var_set_val("configuration.wan.ethernet.dns1", "");
  vos_var_set_val("configuration.wan.ethernet.dns2", "");
  // ConnMan now reports another address and a name server; then the service signals the change.
  const std::string gdbus = "gdbus call --system -d com.varnex.trelim.conf -o /standin -m com.varnex.standin.";
  ASSERT_EQ(system((gdbus + "Ethernet \"[('wardend', '10.0.0.7', '255.255.255.0', '10.0.0.1', '', ['9.9.9.9'])]\" "
                            ">/dev/null").c_str()), 0);
  ASSERT_EQ(system((gdbus + "Emit 2 >/dev/null").c_str()), 0);
  ASSERT_TRUE(wait_for([] {
    std::lock_guard<std::mutex> lock(sent_mutex);
    for (auto& s : sent)
      if (s.find("get_confWanEthDns1") != std::string::npos) return true;
    return false;
  }));
  std::lock_guard<std::mutex> lock(sent_mutex);
  std::string all;
  for (auto& s : sent) all += s + "\n";
  printf("%s", all.c_str());
  EXPECT_NE(all.find("get_confWanEthDefaultIp=\"10.0.0.7\""), std::string::npos);
  EXPECT_NE(all.find("get_confWanEthDns1=\"9.9.9.9\""), std::string::npos);
  EXPECT_EQ(all.find("get_confWanEthDefaultNetmask"), std::string::npos) << "unchanged: not pushed";
  EXPECT_EQ(all.find("get_confWanEthDefaultGateway"), std::string::npos) << "unchanged: not pushed";
  EXPECT_EQ(all.find("get_confWanEthDhcp"), std::string::npos) << "unchanged: not pushed";
  char ip[VOS_VAR_VAL_ROOM];
  vos_var_get_val("configuration.wan.ethernet.default_ip", ip);
  EXPECT_STREQ(ip, "10.0.0.7");
}

// The stand-in lists a Wi-Fi service before the Ethernet one and signals from the Ethernet one:
// the changes reach the store only when the client follows the Ethernet service.
TEST_F(SettingsBus, ConnmanPropertyChangesReachTheStore) {
  char* name = nullptr;
  ASSERT_EQ(wardendDbusConnmanGetFullServiceName(connman, "WIFI", &name), 0);
  EXPECT_STREQ(name, "/net/connman/service/wifi_0a0b0c0d0e0f_686f6d65_managed_psk");
  free(name);
  EXPECT_EQ(wardendDbusConnmanGetFullServiceName(connman, "bluetooth", &name), 4);

  vos_var_set_u32("configuration.wan.ethernet.dhcp", 1);
  ASSERT_EQ(control("net.connman", "ConnmanProperty IPv4.Configuration \"<{'Method': <'manual'>, "
                                   "'Address': <'192.168.7.20'>, 'Netmask': <'255.255.255.0'>, "
                                   "'Gateway': <'192.168.7.1'>}>\""), 0);
  ASSERT_TRUE(wait_for([] { return text_var("configuration.wan.ethernet.default_gw") == "192.168.7.1"; }));
  EXPECT_EQ(text_var("configuration.wan.ethernet.default_ip"), "192.168.7.20");
  uint32_t dhcp = 0;
  vos_var_get_u32("configuration.wan.ethernet.dhcp", &dhcp);
  EXPECT_EQ(dhcp, 2u);
  // Three name servers: the third is left in dns2.
  ASSERT_EQ(control("net.connman", "ConnmanProperty Nameservers.Configuration \"<['1.1.1.1', '8.8.8.8', '9.9.9.9']>\""), 0);
  ASSERT_TRUE(wait_for([] { return text_var("configuration.wan.ethernet.dns2") == "9.9.9.9"; }));
  EXPECT_EQ(text_var("configuration.wan.ethernet.dns1"), "1.1.1.1");
}

TEST_F(SettingsBus, OfonoStrengthAndCell) {
  char value[64];
  ASSERT_EQ(wardendDbusOfonoGetNetworkRegistrationProperty(ofono, "Strength", value, sizeof value), 0);
  EXPECT_STREQ(value, "60");
  ASSERT_EQ(control("net.connman", "OfonoStrength 75"), 0);
  ASSERT_EQ(wardendDbusOfonoGetNetworkRegistrationProperty(ofono, "Strength", value, sizeof value), 0);
  EXPECT_STREQ(value, "75");
  EXPECT_EQ(app_scheduler_gsm_strength(), 75) << "the scheduler's reading of the process's client";
  ASSERT_EQ(wardendDbusOfonoGetNetworkRegistrationProperty(ofono, "CellId", value, sizeof value), 0);
  EXPECT_STREQ(value, "48879");
  ASSERT_EQ(wardendDbusOfonoGetNetworkRegistrationProperty(ofono, "Name", value, sizeof value), 0);
  EXPECT_STREQ(value, "Standin Mobile");
  EXPECT_EQ(wardendDbusOfonoGetNetworkRegistrationProperty(ofono, "Technology", value, sizeof value), 4);
  app_ofono* none = nullptr;
  EXPECT_EQ(wardendDbusOfonoGetNetworkRegistrationProperty(none, "Strength", value, sizeof value), 1);
  char cell[100] = "x";
  EXPECT_EQ(app_scheduler_gsm_cell(cell, sizeof cell), 0) << "the hourly sample's serving cell";
  EXPECT_STREQ(cell, "48879");
}

// The link-up counts the link and sets the light sensor's integration time for the door survey
// (a platform with the sensor, its files under a private /sys/bus).
TEST_F(SettingsBus, LinkUpSetsTheLightSensorUp) {
  GW_ASSERT_INSIDE_INNS();
  ASSERT_EQ(mount("tmpfs", "/sys/bus", "tmpfs", 0, "mode=755"), 0);
  std::filesystem::create_directories(HW_LIGHT_DIR);
  const std::string integration = std::string(HW_LIGHT_DIR) + "/in_illuminance_integration_time";
  write_file(integration, "0.400000\n");   // the attribute is there, as in sysfs
  write_file("/var/run/boardid", "platform=0\n");
  ASSERT_NE(hw_get_capabilities() & HW_CAP_LIGHT_SENSOR, 0u);
  static int running;   // a scheduler already runs: the link-up starts none
  app_ctx.scheduler = reinterpret_cast<vos_thread_t*>(&running);
  uint32_t links = 0;
  vos_var_get_u32("internal.applink", &links);
  app_itf_link_up(12);
  uint32_t after = 0;
  EXPECT_EQ(vos_var_get_u32("internal.applink", &after), 2);
  EXPECT_EQ(after, links + 1);
  EXPECT_EQ(app_ctx.link_znet.load(), 12);
  EXPECT_EQ(read_file(integration), "0.1000");
  app_ctx.scheduler = nullptr;
  umount("/sys/bus");
  unlink("/var/run/boardid");
}

// The stop's end: the statistics slots are freed and the context's D-Bus clients released (the
// process's oFono and settings-service clients are gone after it). Runs last: it ends the main
// loop of the D-Bus clients.
TEST_F(SettingsBus, ZzStopReleasesTheStatisticsAndTheClients) {
  app_init_stats_list(dir->file("stats.ser").c_str());
  ASSERT_NE(app_stats_slot_at(0), nullptr);
  app_dbus_start();
  char value[16];
  ASSERT_EQ(wardendDbusOfonoProcessProperty("Strength", value, sizeof value), 0) << "the process's oFono client";
  ASSERT_NE(wardendDbusTconfContext(), nullptr);
  app_stop_release();
  EXPECT_EQ(wardendDbusTconfContext(), nullptr);
  EXPECT_EQ(app_stats_slot_at(0), nullptr);
  EXPECT_EQ(wardendDbusOfonoProcessProperty("Strength", value, sizeof value), 1) << "released";
}

}  // namespace
