// The snmp dispatcher: which attributes are answered, stored and echoed, in which order, with
// which row index; and what gets no answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_config.h"
#include "app_snmp_xml.h"
#include "vos_var.h"
#include "wardend_test_util.h"

namespace {
std::vector<std::string> sent;
}  // namespace

// The program's sender, replaced here by a recorder.
int app_snmp_send_msg(const char* payload, const char*, int) {
  sent.emplace_back(payload);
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
      {"set stores and echoes", {"feature", "configuration", "set_confDmCpuThreshold", "85"},
       {"<snmp feature=\"configuration\" set_confDmCpuThreshold=\"85\"/>"}},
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
                      "<snmp feature=\"configuration\" id=\"1\" set_confWanInterfacesPriorityTable=\"2\"/>"}));
}

TEST_F(SnmpXml, OperatorTableSetEchoesTheReceivedValueEscaped) {
  dispatch({"feature", "configuration", "id", "2", "set_confWanOperatorTableAPN", "a&b"});
  char apn[VOS_VAR_VAL_ROOM];
  ASSERT_EQ(vos_var_get_val("configuration.wan.gsm.apn2", apn), 2);
  EXPECT_STREQ(apn, "a&b");
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "<snmp feature=\"configuration\" id=\"2\" set_confWanOperatorTableAPN=\"a&amp;b\"/>"}));
  EXPECT_EQ(u32("internal.wan_configurationChange"), 1u);
}

}  // namespace
