// The snmp dispatcher: which attributes are answered, stored and echoed, in which order, with
// which row index; and what gets no answer.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "app_config.h"
#include "app_snmp_xml.h"
#include "vos_var.h"
#include "wardend_test_util.h"

namespace {
std::vector<std::string> sent;
}  // namespace

// The program's sender, replaced here by a recorder. A fresh configuration identifier is random:
// it is recorded as UID.
int app_snmp_send_msg(const char* payload, const char*, int) {
  static const std::regex uid("get_confUid=\"[0-9A-Fa-f]{16}\"");
  sent.emplace_back(std::regex_replace(payload, uid, "get_confUid=\"UID\""));
  return 1;
}

namespace {

class SnmpXml : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override {
    ASSERT_EQ(vos_var_init(dir.file("wardend").c_str()), 1);
    vos_var_set_u32("configuration.dm.cpu_threshold", 80);
    vos_var_set_u32("configuration.dm.cpu_hysteresis", 5);
    vos_var_set_u32("configuration.dm.diskSystem_hysteresis", 5);
    vos_var_set_u32("configuration.wan.gsm.priority", 1);
    vos_var_set_u32("configuration.wan.ethernet.priority", 2);
    vos_var_set_u32("configuration.wan.wlan.priority", 3);
    vos_var_set_u32("internal.wan_configurationChange", 0);
    vos_var_set_u32("internal.cpu_alarm", 1);
    vos_var_set_val("configuration.wan.gsm.apn0", "apn-zero");
    vos_var_set_val("configuration.wan.gsm.apn2", "apn-two");
    vos_var_set_u32("configuration.dm.ram_threshold", 80);
    vos_var_set_u32("update.status", 1);
    vos_var_set_val("update.installdate", "");
    vos_var_set_u32("filexchange.direction", 1);
    vos_var_set_u32("filexchange.status", 2);   // a transfer runs: its parameters are refused
    vos_var_set_u32("command.status", 1);
    vos_var_set_val("internal.uidVersions", "v-1");
    sent.clear();
  }
  void TearDown() override { vos_var_close(); }
  void dispatch(std::vector<const char*> attributes) {
    attributes.push_back(nullptr);
    app_snmp_xml_rx_event_start(nullptr, attributes.data(), nullptr);
  }
  uint32_t u32(const char* name) {
    uint32_t v = 0;
    vos_var_get_u32(name, &v);
    return v;
  }
};

TEST_F(SnmpXml, AnswersAndEchoes) {
  struct Case { const char* name; std::vector<const char*> attributes; std::vector<std::string> answers; };
  const Case cases[] = {
      {"set stores, echoes and makes a new identifier", {"feature", "configuration", "set_confDmCpuThreshold", "85"},
       {"<snmp feature=\"configuration\" set_confDmCpuThreshold=\"85\"/>",
        "<snmp feature=\"configuration\" get_confUid=\"UID\"/>"}},
      {"the disk hysteresis keeps the identifier",
       {"feature", "configuration", "set_confDmDiskSystemHysteresis", "7"},
       {"<snmp feature=\"configuration\" set_confDmDiskSystemHysteresis=\"7\"/>"}},
      {"one identifier per element", {"feature", "configuration", "set_confDmCpuHysteresis", "5",
                                      "set_confDmRamThreshold", "90"},
       {"<snmp feature=\"configuration\" set_confDmCpuHysteresis=\"5\"/>",
        "<snmp feature=\"configuration\" set_confDmRamThreshold=\"90\"/>",
        "<snmp feature=\"configuration\" get_confUid=\"UID\"/>"}},
      {"update get", {"feature", "update", "get_updStatus", ""}, {"<snmp feature=\"update\" get_updStatus=\"1\"/>"}},
      {"update set without a check", {"feature", "update", "set_updInstallDate", "2026-12-24"},
       {"<snmp feature=\"update\" set_updInstallDate=\"2026-12-24\"/>"}},
      {"refused set echoes the value kept", {"feature", "filexchange", "set_copyDirection", "2"},
       {"<snmp feature=\"filexchange\" set_copyDirection=\"1\"/>"}},
      {"a status is not settable", {"feature", "command", "set_commandStatus", "3"}, {}},
      {"spectrum row of no modem", {"feature", "spectrum", "id", "1", "get_spectrumsTableStatus", ""}, {}},
      {"notification handed back", {"feature", "notifications", "cpuAlarm", "1"},
       {"<snmp feature=\"notifications\" cpuAlarm=\"1\"/>"}},
      {"spectrum notification carries its row", {"feature", "notifications", "id", "3", "spectrumNotification", ""},
       {"<snmp feature=\"notifications\" id=\"3\" spectrumNotification=\"\"/>"}},
      {"versions identifier", {"feature", "version", "get_versionsUid", ""},
       {"<snmp feature=\"version\" get_versionsUid=\"v-1\"/>"}},
      {"two gets in attribute order",
       {"feature", "configuration", "get_confDmCpuHysteresis", "", "get_confDmCpuThreshold", ""},
       {"<snmp feature=\"configuration\" get_confDmCpuHysteresis=\"5\"/>",
        "<snmp feature=\"configuration\" get_confDmCpuThreshold=\"85\"/>"}},
      {"id after a table get does not affect it",
       {"feature", "configuration", "get_confWanOperatorTableAPN", "", "id", "2", "get_confWanOperatorTableAPN", ""},
       {"<snmp feature=\"configuration\" id=\"0\" get_confWanOperatorTableAPN=\"apn-zero\"/>",
        "<snmp feature=\"configuration\" id=\"2\" get_confWanOperatorTableAPN=\"apn-two\"/>"}},
      {"missing variable", {"feature", "configuration", "get_confDmWhitelist", ""}, {}},
      {"unknown feature", {"feature", "nosuch", "get_cpu", ""}, {}},
      {"no feature", {"get_cpuAlarm", ""}, {}},
      {"keyword of another feature", {"feature", "configuration", "get_cpuAlarm", ""}, {}},
      {"unknown keyword", {"feature", "system", "get_nothing", "", "get_cpuAlarm", ""},
       {"<snmp feature=\"system\" get_cpuAlarm=\"1\"/>"}},
      {"priority table get", {"feature", "configuration", "id", "3", "get_confWanInterfacesPriorityTable", ""},
       {"<snmp feature=\"configuration\" id=\"3\" get_confWanInterfacesPriorityTable=\"3\"/>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    dispatch(c.attributes);
    EXPECT_EQ(sent, c.answers);
  }
  EXPECT_EQ(u32("configuration.dm.cpu_threshold"), 85u);
}

TEST_F(SnmpXml, PriorityTableSetStoresTheRowAndLeavesAWanChangePending) {
  dispatch({"feature", "configuration", "id", "1", "set_confWanInterfacesPriorityTable", "2"});
  EXPECT_EQ(u32("configuration.wan.ethernet.priority"), 1u);
  EXPECT_EQ(u32("internal.wan_configurationChange"), 1u);
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "<snmp feature=\"configuration\" id=\"1\" set_confWanInterfacesPriorityTable=\"2\"/>",
                      "<snmp feature=\"configuration\" get_confUid=\"UID\"/>"}));
}

TEST_F(SnmpXml, OperatorTableSetEchoesTheReceivedValueEscaped) {
  dispatch({"feature", "configuration", "id", "2", "set_confWanOperatorTableAPN", "a&b"});
  char apn[VOS_VAR_VAL_ROOM];
  ASSERT_EQ(vos_var_get_val("configuration.wan.gsm.apn2", apn), 2);
  EXPECT_STREQ(apn, "a&b");
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "<snmp feature=\"configuration\" id=\"2\" set_confWanOperatorTableAPN=\"a&amp;b\"/>",
                      "<snmp feature=\"configuration\" get_confUid=\"UID\"/>"}));
  EXPECT_EQ(u32("internal.wan_configurationChange"), 1u);
}

}  // namespace
