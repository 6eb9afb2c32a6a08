// Variable answers: the wire form of each variable type, and the variables that get no answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_config.h"
#include "app_snmp_param.h"
#include "vos_var.h"
#include "wardend_test_util.h"

namespace {

struct Sent {
  std::string payload;
  std::string file;
  int nomode;
};
std::vector<Sent> sent;

}  // namespace

// The program's sender, replaced here by a recorder.
int app_snmp_send_msg(const char* payload, const char* file, int nomode) {
  sent.push_back({payload, file ? file : "(none)", nomode});
  return 1;
}

namespace {

class SnmpParam : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override {
    ASSERT_EQ(vos_var_init(dir.file("wardend").c_str()), 1);
    sent.clear();
  }
  void TearDown() override { vos_var_close(); }
};

TEST_F(SnmpParam, AnswersEachTypeInItsWireForm) {
  ASSERT_EQ(vos_var_set_u32("internal.cpu_alarm", 1), 1);
  ASSERT_EQ(vos_var_set_u32("configuration.dm.big", 4000000000u), 1);
  ASSERT_EQ(vos_var_set_s32("configuration.dm.rssi_threshold", -90), 1);
  ASSERT_EQ(vos_var_set_val("configuration.time.ntp.ntp1", "ntp&co \"x\""), 1);
  ASSERT_EQ(vos_var_set_val("configuration.wan.wlan.ssid", "home"), 1);
  ASSERT_EQ(vos_var_set_char("internal.blob", "ab", 3), 1);
  struct Case { const char* attribute; const char* variable; const char* extra; const char* payload; };
  const Case cases[] = {
      {"get_cpuAlarm", "internal.cpu_alarm", "", "<snmp feature=\"f\" get_cpuAlarm=\"1\"/>"},
      {"get_big", "configuration.dm.big", "", "<snmp feature=\"f\" get_big=\"-294967296\"/>"},
      {"get_rssi", "configuration.dm.rssi_threshold", "id=\"2\" ", "<snmp feature=\"f\" id=\"2\" get_rssi=\"-90\"/>"},
      {"get_ntp", "configuration.time.ntp.ntp1", "", "<snmp feature=\"f\" get_ntp=\"ntp&amp;co &quot;x&quot;\"/>"},
      {"get_ssid", "configuration.wan.wlan.ssid", "", "<snmp feature=\"f\" get_ssid=\"aG9tZQ==\"/>"},
      {"get_blob", "internal.blob", "", "<snmp feature=\"f\" get_blob=\"YWI=\"/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    sent.clear();
    EXPECT_EQ(app_snmp_get_param("f", c.attribute, c.variable, c.extra, nullptr), 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, c.payload);
    EXPECT_EQ(sent[0].nomode, 0);
  }
}

TEST_F(SnmpParam, NoAnswerForMissingVariablesAndByteArrays) {
  const uint8_t bytes[2] = {1, 2};
  ASSERT_EQ(vos_var_set_byte("internal.key", bytes, 2), 1);
  EXPECT_EQ(app_snmp_get_param("f", "get_x", "internal.missing", "", nullptr), -1);
  EXPECT_EQ(app_snmp_get_param("f", "get_x", "internal.key", "", nullptr), -1);
  EXPECT_TRUE(sent.empty());
}

TEST_F(SnmpParam, UnsignedForInternalUse) {
  ASSERT_EQ(vos_var_set_u32("configuration.wan.gsm.priority", 3), 1);
  ASSERT_EQ(vos_var_set_s32("configuration.wan.signed", 3), 1);
  uint32_t v = 0;
  EXPECT_EQ(app_snmp_get_param_u32_ext("configuration.wan.gsm.priority", &v), 1);
  EXPECT_EQ(v, 3u);
  EXPECT_EQ(app_snmp_get_param_u32_ext("configuration.wan.gsm.priority", nullptr), -1);
  EXPECT_EQ(app_snmp_get_param_u32_ext("configuration.wan.signed", &v), -1);
  EXPECT_EQ(app_snmp_get_param_u32_ext("configuration.wan.none", &v), -1);
}

}  // namespace

namespace {

TEST_F(SnmpParam, StoresWithTheConversionOfEachType) {
  ASSERT_EQ(vos_var_set_u32("configuration.dm.cpu_threshold", 80), 1);
  ASSERT_EQ(vos_var_set_s32("configuration.dm.rssi_threshold", 0), 1);
  ASSERT_EQ(vos_var_set_val("configuration.wan.wlan.ssid", "x"), 1);
  ASSERT_EQ(vos_var_set_val("configuration.wan.wlan.password", "x"), 1);
  ASSERT_EQ(vos_var_set_val("filexchange.source", "x"), 1);
  ASSERT_EQ(vos_var_set_val("configuration.time.sourceAux", "x"), 1);
  struct Case { const char* variable; const char* value; const char* answer; };
  const Case cases[] = {
      {"configuration.dm.cpu_threshold", "85", "85"},
      {"configuration.dm.cpu_threshold", "no digits", "0"},
      {"configuration.dm.cpu_threshold", " 42abc", "42"},
      {"configuration.dm.rssi_threshold", "-95", "-95"},
      {"configuration.wan.wlan.ssid", "aG9tZQ==", "aG9tZQ=="},          // stored as "home"
      {"configuration.wan.wlan.password", "not base64!", "bm90IGJhc2U2NCE="},
      {"filexchange.source", "http://h/f?a=1&b=2", "http://h/f?a=1Jg==b=2"},
      {"configuration.time.sourceAux", "gps", "gps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + " " + c.value);
    std::string value = c.value;
    EXPECT_EQ(app_snmp_set_param(c.variable, value.data()), 1);
    sent.clear();
    ASSERT_EQ(app_snmp_get_param("f", "a", c.variable, "", nullptr), 1);
    EXPECT_EQ(sent.at(0).payload, std::string("<snmp feature=\"f\" a=\"") + c.answer + "\"/>");
  }
  char home[VOS_VAR_VAL_ROOM];
  ASSERT_EQ(vos_var_get_val("configuration.wan.wlan.ssid", home), 2);
  EXPECT_STREQ(home, "home");
}

TEST_F(SnmpParam, RefusesMissingVariables) {
  char value[] = "1";
  EXPECT_EQ(app_snmp_set_param("configuration.none", value), -1);
  EXPECT_EQ(vos_var_exists("configuration.none"), 0);
}

}  // namespace
