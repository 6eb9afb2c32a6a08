// Default settings and the settings-service synchronisation: the fresh store against the
// reviewed golden var.xml, what survives a restart, and what each change signal stores and pushes.
#include <expat.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>

#include "app_config.h"
#include "fake_tconf.h"
#include "vos_var.h"
#include "wardend_test_util.h"

namespace {

// The value of attribute in a pushed message ("send " and the markup), as the extension's XML
// reader sees it; "<not XML>" when that reader would refuse the message (and end its link).
std::string read_as_peer(const std::string& pushed, const char* attribute) {
  struct Seen { const char* attribute; std::string value; } seen{attribute, "<absent>"};
  XML_Parser parser = XML_ParserCreate("iso-8859-1");
  XML_SetUserData(parser, &seen);
  XML_SetStartElementHandler(parser, [](void* user, const XML_Char*, const XML_Char** a) {
    Seen* s = static_cast<Seen*>(user);
    for (; a[0]; a += 2)
      if (strcmp(a[0], s->attribute) == 0) s->value = a[1];
  });
  const std::string text = pushed.substr(pushed.find('<'));
  const bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok ? seen.value : "<not XML>";
}

class Defaults : public ::testing::Test {
 protected:
  TempDir dir;
  std::string store = dir.file("wardend");
  app_tconf tconf;
  void SetUp() override { app_config_set_hooks(fake_tconf_hooks()); }
  void TearDown() override { vos_var_close(); }
  void setup() {
    g_pushed.clear();
    _configuration_setup(store.c_str(), &tconf);
  }
  std::string val(const char* name) {
    char text[VOS_VAR_VAL_ROOM] = "";
    EXPECT_EQ(vos_var_get_val(name, text), 2) << name;
    return text;
  }
  uint32_t u32(const char* name) {
    uint32_t v = 12345;
    EXPECT_EQ(vos_var_get_u32(name, &v), 2) << name;
    return v;
  }
};

TEST_F(Defaults, FreshStoreWithoutTheServiceIsTheGoldenFile) {
  tconf.up = false;
  uint32_t before = static_cast<uint32_t>(time(nullptr));
  setup();
  uint32_t after = static_cast<uint32_t>(time(nullptr));
  std::string xml = read_file(store + "/var.xml");
  // The one value that depends on the clock: the time of the last GPS fix is "now".
  std::smatch m;
  const std::regex fix("<gps_last_fix u32=\"([0-9]+)\"/>");
  ASSERT_TRUE(std::regex_search(xml, m, fix));
  uint32_t now = static_cast<uint32_t>(std::stoul(m[1]));
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  xml = std::regex_replace(xml, fix, "<gps_last_fix u32=\"NOW\"/>");
  EXPECT_EQ(xml, read_file(WARDEND_GOLDEN_DIR "/fresh_var.xml"));
  EXPECT_EQ(app_config_previous_appstate(), 0u);
  EXPECT_EQ(u32("internal.appstate"), 1u);
  EXPECT_EQ(u32("internal.context_loaded"), 1u);
  EXPECT_EQ(vos_var_exists("configuration.wan.gsm.mcc1"), 0);
  EXPECT_EQ(vos_var_exists("internal.appstart"), 0);
  EXPECT_FALSE(app_simulation_mode());
  EXPECT_TRUE(g_pushed.empty());
}

TEST_F(Defaults, ServiceValuesWinOverStoredAndDefaults) {
  tconf.method = 2;
  tconf.address = "10.1.2.3";
  tconf.netmask = "255.255.0.0";
  tconf.gateway = "10.1.0.1";
  tconf.dns1 = "10.1.0.53";
  tconf.dns2 = "10.1.0.54";
  tconf.has_wifi = true;
  tconf.ssid = "site & <lab>";
  tconf.passphrase = "p\"w";
  tconf.gsm = {{"208", "01", "internet", "user", "secret"}};
  tconf.eth_prio = 2, tconf.wifi_prio = 3, tconf.gsm_prio = 1;
  tconf.ntp = {{"ntp.example.net", 24}};
  setup();
  EXPECT_EQ(u32("configuration.wan.ethernet.dhcp"), 2u);
  EXPECT_EQ(val("configuration.wan.ethernet.default_ip"), "10.1.2.3");
  EXPECT_EQ(val("configuration.wan.ethernet.dns2"), "10.1.0.54");
  EXPECT_EQ(val("configuration.wan.wlan.ssid"), "site & <lab>");
  EXPECT_EQ(val("configuration.wan.wlan.password"), "p\"w");
  EXPECT_EQ(val("configuration.wan.gsm.apn1"), "internet");
  EXPECT_EQ(val("configuration.wan.gsm.password10"), "");
  EXPECT_EQ(u32("configuration.wan.gsm.priority"), 1u);
  EXPECT_EQ(u32("configuration.wan.ethernet.priority"), 2u);
  EXPECT_EQ(val("configuration.time.ntp.ntp1"), "ntp.example.net");
  EXPECT_EQ(val("configuration.time.ntp.ntp2"), "");
  EXPECT_EQ(u32("configuration.time.ntp.period"), 24u);
  EXPECT_TRUE(g_pushed.empty());   // nothing is pushed at start-up
}

TEST_F(Defaults, RestartKeepsStoredValuesAndResetsIdleStatuses) {
  tconf.up = false;
  setup();
  vos_var_set_u32("update.status", 4);
  vos_var_set_u32("filexchange.status", 2);
  vos_var_set_u32("command.status", 3);
  vos_var_set_u32("spectrum.id-2.status", 2);
  vos_var_set_u32("internal.ram_alarm", 1);
  vos_var_set_val("internal.uidConfiguration", "");
  vos_var_delete("configuration.dm.cpu_threshold");
  vos_var_delete("configuration.dm.rssi_threshold");
  vos_var_set_u32("simulation.cpuCurrent", 50);
  vos_var_save();   // the previous run never closed: appstate stays 1
  vos_var_close();
  setup();
  EXPECT_EQ(app_config_previous_appstate(), 1u);
  EXPECT_EQ(u32("update.status"), 4u);
  EXPECT_EQ(u32("filexchange.status"), 1u);
  EXPECT_EQ(u32("command.status"), 1u);
  EXPECT_EQ(u32("spectrum.id-2.status"), 1u);
  EXPECT_TRUE(app_config_alarm_raised(1));
  EXPECT_FALSE(app_config_alarm_raised(0));
  EXPECT_EQ(val("internal.uidConfiguration"), "BADBADBADBAD");
  EXPECT_EQ(vos_var_exists("configuration.dm.cpu_threshold"), 0);   // the group is made whole only
  int32_t rssi = 0;
  EXPECT_EQ(vos_var_get_s32("configuration.dm.rssi_threshold", &rssi), 2);
  EXPECT_EQ(rssi, -90);
  EXPECT_TRUE(app_simulation_mode());

  _configuration_free();
  for (const char* gone : {"internal", "configuration", "filexchange", "update", "command", "spectrum"})
    EXPECT_EQ(vos_var_exists(gone), 0) << gone;
  EXPECT_EQ(vos_var_exists("simulation.cpuCurrent"), 2);
}

TEST_F(Defaults, GsmContextsBeyondTheServiceBecomeEmpty) {
  tconf.gsm = {{"1", "1", "a1", "l1", "p1"}, {"2", "2", "a2", "l2", "p2"}, {"3", "3", "a3", "l3", "p3"},
               {"4", "4", "a4", "l4", "p4"}, {"5", "5", "a5", "l5", "p5"}};
  setup();
  vos_var_close();
  tconf.gsm.resize(2);
  tconf.gsm[1][2] = "changed";
  setup();
  EXPECT_EQ(val("configuration.wan.gsm.apn1"), "a1");
  EXPECT_EQ(val("configuration.wan.gsm.apn2"), "changed");
  for (int i = 3; i <= 10; i++)
    for (const char* f : {"mcc", "mnc", "apn", "login", "password"})
      EXPECT_EQ(val(("configuration.wan.gsm." + std::string(f) + std::to_string(i)).c_str()), "");

  // A change signal pushes exactly what changed, with the context number.
  tconf.gsm[0][4] = "new & secret";
  g_pushed.clear();
  app_ofono_configuration_changed();
  // The value travels escaped: a raw & is no XML, and the extension ends its link on it.
  EXPECT_EQ(g_pushed, (std::vector<std::string>{
                          "send <snmp feature=\"configuration\" id=\"1\" get_confWanOperatorTablePassword=\"new &amp; secret\"/>"}));
  ASSERT_EQ(g_pushed.size(), 1u);
  EXPECT_EQ(read_as_peer(g_pushed[0], "get_confWanOperatorTablePassword"), "new & secret");
  vos_var_close();
  ASSERT_EQ(vos_var_init(store.c_str()), 1);   // and it was saved
  EXPECT_EQ(val("configuration.wan.gsm.password1"), "new & secret");
}

TEST_F(Defaults, ConnmanAndNtpSignalsPushTheirRows) {
  tconf.method = 1;
  tconf.has_wifi = true;
  tconf.ssid = "lab";
  tconf.passphrase = "pw";
  setup();
  app_connman_configuration_changed();   // nothing changed in the service
  EXPECT_EQ(g_pushed, (std::vector<std::string>{
                          "send <snmp feature=\"configuration\" id=\"3\" get_confWanInterfacesPriorityTable=\"1\"/>",
                          "send <snmp feature=\"configuration\" id=\"1\" get_confWanInterfacesPriorityTable=\"2\"/>",
                          "send <snmp feature=\"configuration\" id=\"2\" get_confWanInterfacesPriorityTable=\"3\"/>"}));
  g_pushed.clear();
  tconf.method = 2;
  tconf.address = "10.0.0.2";
  tconf.passphrase = "another";   // the SSID stays: no push for it
  app_connman_configuration_changed();
  const std::vector<std::string> want = {
      "send <snmp feature=\"configuration\" id=\"3\" get_confWanInterfacesPriorityTable=\"1\"/>",
      "send <snmp feature=\"configuration\" id=\"1\" get_confWanInterfacesPriorityTable=\"2\"/>",
      "send <snmp feature=\"configuration\" id=\"2\" get_confWanInterfacesPriorityTable=\"3\"/>",
      "get get_confWanEthDhcp configuration.wan.ethernet.dhcp",
      "get get_confWanEthDefaultIp configuration.wan.ethernet.default_ip",
      "get get_confWanEthDefaultNetmask configuration.wan.ethernet.default_netmask",
      "get get_confWanEthDefaultGateway configuration.wan.ethernet.default_gw",
      "get get_confWanEthDns1 configuration.wan.ethernet.dns1",
      "get get_confWanEthDns2 configuration.wan.ethernet.dns2",
      "get get_confWanWlanPassword configuration.wan.wlan.password"};
  EXPECT_EQ(g_pushed, want);

  g_pushed.clear();
  tconf.ntp = {{"a.example", 6}, {"b.example", 7}};
  app_ntp_configuration_changed();
  EXPECT_EQ(g_pushed, (std::vector<std::string>{"get get_confTimeNtp1 configuration.time.ntp.ntp1",
                                                "get get_confTimeNtp2 configuration.time.ntp.ntp2",
                                                "get get_confTimePeriodRes configuration.time.ntp.period"}));
  EXPECT_EQ(val("configuration.time.ntp.ntp2"), "b.example");
  EXPECT_EQ(u32("configuration.time.ntp.period"), 6u);

  tconf.up = false;   // a failing service leaves the values as they were
  g_pushed.clear();
  app_ntp_configuration_changed();
  EXPECT_TRUE(g_pushed.empty());
  EXPECT_EQ(val("configuration.time.ntp.ntp1"), "a.example");
}

}  // namespace
