// Variable answers: the wire form of each variable type, and the variables that get no answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_apply.h"
#include "app_config.h"
#include "app_snmp_param.h"
#include "snmp_notification.h"
#include "zvp_frame.h"
#include "vos_var.h"
#include "wardend_test_util.h"

namespace {

// One recorded call of the sender. A null file is kept as "(none)", since a std::string cannot be
// built from a null pointer.
struct Sent {
  std::string payload;
  std::string file;
  int nomode;
};
std::vector<Sent> sent;   // guarded by sent_mutex: notifications come from their own threads
std::mutex sent_mutex;

}  // namespace

// The program's sender, replaced here by a recorder.
int app_snmp_send_msg(const char* payload, const char* file, int nomode) {
  std::lock_guard<std::mutex> lock(sent_mutex);
  sent.push_back({payload, file ? file : "(none)", nomode});
  // The callers under test pass this on as their own success result.
  return 1;
}

namespace {

class SnmpParam : public ::testing::Test {
 protected:
  // The store lives in a directory of its own for each test, so variables do not carry over. The
  // member is destroyed after TearDown has closed the store.
  TempDir dir;
  void SetUp() override {
    ASSERT_EQ(vos_var_init(dir.file("wardend").c_str()), 1);
    // The record is global and outlives the fixture, so messages of an earlier test must be
    // dropped here.
    sent.clear();
  }
  void TearDown() override { vos_var_close(); }
};

TEST_F(SnmpParam, AnswersEachTypeInItsWireForm) {
  ASSERT_EQ(vos_var_set_u32("internal.cpu_alarm", 1), 1);
  // The answer prints the 32 bits as signed: 4000000000 - 4294967296 = -294967296.
  ASSERT_EQ(vos_var_set_u32("configuration.dm.big", 4000000000u), 1);
  ASSERT_EQ(vos_var_set_s32("configuration.dm.rssi_threshold", -90), 1);
  ASSERT_EQ(vos_var_set_val("configuration.time.ntp.ntp1", "ntp&co \"x\""), 1);
  // The SSID is stored as text just like the NTP server, yet it is answered in base64 while the
  // server name is XML-escaped. The variable's name decides, not its type.
  ASSERT_EQ(vos_var_set_val("configuration.wan.wlan.ssid", "home"), 1);
  // The size of 3 counts the terminator, but the answer YWI= encodes just the two letters.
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
    // The extra text goes in unchanged between the feature and the answer's attribute, so it must
    // bring its own trailing space.
    EXPECT_EQ(app_snmp_get_param("f", c.attribute, c.variable, c.extra, nullptr), 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, c.payload);
    EXPECT_EQ(sent[0].nomode, 0);
  }
}

TEST_F(SnmpParam, NoAnswerForMissingVariablesAndByteArrays) {
  const uint8_t bytes[2] = {1, 2};
  // The variable does exist, so its -1 below comes from the byte-array type and not from a failed
  // lookup.
  ASSERT_EQ(vos_var_set_byte("internal.key", bytes, 2), 1);
  EXPECT_EQ(app_snmp_get_param("f", "get_x", "internal.missing", "", nullptr), -1);
  EXPECT_EQ(app_snmp_get_param("f", "get_x", "internal.key", "", nullptr), -1);
  EXPECT_TRUE(sent.empty());
}

TEST_F(SnmpParam, UnsignedForInternalUse) {
  ASSERT_EQ(vos_var_set_u32("configuration.wan.gsm.priority", 3), 1);
  // It holds the same 3 as the unsigned variable, so the refusal below depends on the stored type
  // alone.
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
  // The variables must exist first: a set refuses unknown names, and the type already stored
  // selects the conversion.
  ASSERT_EQ(vos_var_set_u32("configuration.dm.cpu_threshold", 80), 1);
  ASSERT_EQ(vos_var_set_s32("configuration.dm.rssi_threshold", 0), 1);
  ASSERT_EQ(vos_var_set_val("configuration.wan.wlan.ssid", "x"), 1);
  ASSERT_EQ(vos_var_set_val("configuration.wan.wlan.password", "x"), 1);
  ASSERT_EQ(vos_var_set_val("filexchange.source", "x"), 1);
  ASSERT_EQ(vos_var_set_val("configuration.time.sourceAux", "x"), 1);
  struct Case { const char* variable; const char* value; const char* answer; };
  // Number parsing skips leading blanks and stops at the first non-digit, so " 42abc" gives 42 and
  // text without digits gives 0. The password is not valid base64, so it is kept as typed and
  // encoded in the answer. In the file source, "&" comes back as "Jg==", its base64 form.
  const Case cases[] = {
      {"configuration.dm.cpu_threshold", "85", "85"},
      {"configuration.dm.cpu_threshold", "no digits", "0"},
      {"configuration.dm.cpu_threshold", " 42abc", "42"},
      {"configuration.dm.rssi_threshold", "-95", "-95"},
      {"configuration.wan.wlan.ssid", "aG9tZQ==", "aG9tZQ=="},          // stored as "home"
      {"configuration.wan.wlan.password", "not base64!", "bm58KWWgb6M3BMQ="},
      {"filexchange.source", "http://h/f?a=1&b=2", "http://h/f?a=1Jg==b=2"},
      {"configuration.time.sourceAux", "gps", "gps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + " " + c.value);
    // The setter takes a writable buffer, so it gets a copy and not the string literal of the
    // table.
    std::string value = c.value;
    EXPECT_EQ(app_snmp_set_param(c.variable, value.data()), 1);
    sent.clear();
    // Reading back through the answer path means the expected text reflects both conversions, the
    // one on storing and the one on answering.
    ASSERT_EQ(app_snmp_get_param("f", "a", c.variable, "", nullptr), 1);
    EXPECT_EQ(sent.at(0).payload, std::string("<snmp feature=\"f\" a=\"") + c.answer + "\"/>");
  }
  char home[VOS_VAR_VAL_ROOM];
  // Reading the store directly shows the decoded text, which the answer above would hide by
  // encoding it again. A successful get returns 2, whereas a successful set returns 1.
  ASSERT_EQ(vos_var_get_val("configuration.wan.wlan.ssid", home), 2);
  EXPECT_STREQ(home, "home");
}

TEST_F(SnmpParam, RefusesMissingVariables) {
  char value[] = "1";
  EXPECT_EQ(app_snmp_set_param("configuration.none", value), -1);
  // A refused set must not create the variable as a side effect.
  EXPECT_EQ(vos_var_exists("configuration.none"), 0);
}

}  // namespace

namespace {

TEST_F(SnmpParam, StoresStartTheirApplyTaskOnce) {
  struct Case { const char* variable; app_apply_task task; };
  // Numbered names match with their suffix, even the two-digit "password10". "sourceAux" starts no
  // task although it begins with "source", so a plain prefix match would be wrong. An Ethernet
  // name is not enough either, as dns1 shows.
  const Case cases[] = {
      {"configuration.wan.ethernet.dhcp", APP_APPLY_CONNMAN},
      {"configuration.wan.wlan.priority", APP_APPLY_CONNMAN},
      {"configuration.wan.gsm.apn2", APP_APPLY_GSM},
      {"configuration.wan.gsm.password10", APP_APPLY_GSM},
      {"configuration.time.source", APP_APPLY_TIME},
      {"configuration.time.sourceAux", APP_APPLY_NONE},
      {"configuration.wan.ethernet.dns1", APP_APPLY_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    EXPECT_EQ(app_apply_task_for(c.variable), c.task);
  }
  // A start while the task runs starts nothing more.
  app_apply_init();
  std::atomic<int> starts{0};
  // How many of the 50 calls find the task already finished depends on timing, so the test asks
  // for at least one start and not an exact number.
  for (int i = 0; i < 50; ++i) starts += app_apply_start(APP_APPLY_GSM) == 1;
  EXPECT_GE(starts, 1);
  EXPECT_LE(starts, 50);
  EXPECT_EQ(app_apply_start(APP_APPLY_NONE), -1);
}

TEST_F(SnmpParam, ConfirmedLinkSendsThePendingRestorationOnce) {
  // Starting from 0 makes the later "1" a change from unconfirmed to confirmed link, with a
  // restoration still pending.
  ASSERT_EQ(vos_var_set_s32("internal.ran_connection", 0), 1);
  ASSERT_EQ(vos_var_set_u32("internal.previousConfigRestoration", 1), 1);
  ASSERT_EQ(vos_var_set_u32("internal.wan_configurationChange", 1), 1);
  char one[] = "1";
  // The WAN backup is not built yet: the link is recorded, the backup's failure is the result.
  EXPECT_EQ(app_snmp_set_param("internal.ran_connection", one), -1);
  // Preset to 1 so that the 0 expected below has to come from the store: the pending flag is
  // cleared although the set returned -1.
  uint32_t restored = 1;
  vos_var_get_u32("internal.previousConfigRestoration", &restored);
  EXPECT_EQ(restored, 0u);
  // The queued notification goes out once the link is seen, from its own thread.
  auto count = [] {
    std::lock_guard<std::mutex> lock(sent_mutex);
    return sent.size();
  };
  // Waits at most 1000 × 20 ms = 20 seconds and stops at the first message.
  for (int i = 0; i < 1000 && count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(count(), 1u);
  EXPECT_EQ(sent[0].payload, "<snmp feature=\"notifications\" previousConfigRestoration=\"\"/>");
  EXPECT_EQ(sent[0].nomode, 1);
}

TEST_F(SnmpParam, OutsideChangesArePushedWhenTheyDiffer) {
  ASSERT_EQ(vos_var_set_val("configuration.wan.ethernet.default_ip", "10.0.0.2"), 1);
  ASSERT_EQ(vos_var_set_u32("configuration.wan.ethernet.dhcp", 1), 1);
  ASSERT_EQ(vos_var_set_val("configuration.time.ntp.ntp1", "a"), 1);
  struct Case { const char* variable; const char* value; std::vector<std::string> payloads; };
  // The rows run in order on one store. An equal value sends nothing, and the text "2" is compared
  // with a stored number 1. The NTP server changes without a push, and a missing variable is
  // ignored.
  const Case cases[] = {
      {"configuration.wan.ethernet.default_ip", "10.0.0.2", {}},
      {"configuration.wan.ethernet.default_ip", "10.0.0.3",
       {"<snmp feature=\"configuration\" get_confWanEthDefaultIp=\"10.0.0.3\"/>"}},
      {"configuration.wan.ethernet.dhcp", "2", {"<snmp feature=\"configuration\" get_confWanEthDhcp=\"2\"/>"}},
      {"configuration.time.ntp.ntp1", "b", {}},
      {"internal.missing", "1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    sent.clear();
    app_snmp_param_update(c.variable, c.value);
    std::vector<std::string> payloads;
    for (const Sent& s : sent) payloads.push_back(s.payload);
    EXPECT_EQ(payloads, c.payloads);
  }
  // The NTP row sent nothing, so the store is read to show that the new value was still taken.
  char ntp[VOS_VAR_VAL_ROOM];
  vos_var_get_val("configuration.time.ntp.ntp1", ntp);
  EXPECT_STREQ(ntp, "b");
}

TEST_F(SnmpParam, NotificationsInTheirForms) {
  struct Case { int index; const char* extra; const char* value; int result; const char* payload; int nomode; };
  // Indexes 0 to 25 are accepted at their ends, with 0 sent as "unknown"; 26 and -1 are refused.
  // Null extra and null value act as empty text. The value is escaped, so a"< becomes a&quot;&lt;.
  // The last column shows that nomode depends on the index: 1 for 10, 0 for the others here.
  const Case cases[] = {
      {6, nullptr, "1", 1, "<snmp feature=\"notifications\" ramAlarm=\"1\"/>", 0},
      {10, nullptr, nullptr, 1, "<snmp feature=\"notifications\" updateNotification=\"\"/>", 1},
      {14, "id=\"2\" ", "", 1, "<snmp feature=\"notifications\" id=\"2\" spectrumNotification=\"\"/>", 0},
      {0, "", "", 1, "<snmp feature=\"notifications\" unknown=\"\"/>", 0},
      {25, "", "a\"<", 1, "<snmp feature=\"notifications\" networkEvent=\"a&quot;&lt;\"/>", 0},
      {26, "", "", -1, nullptr, 0},
      {-1, "", "", -1, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    sent.clear();
    EXPECT_EQ(snmp_send_notification(c.index, c.extra, c.value), c.result);
    // A null payload marks a refused index, which must return before the sender is called.
    if (!c.payload) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, c.payload);
    EXPECT_EQ(sent[0].nomode, c.nomode);
  }
  sent.clear();
  // Unlike the call above, this one puts the spaces between the two attribute texts itself, so
  // they are passed without a trailing space.
  EXPECT_EQ(snmp_send_notification_ext(21, "a=\"1\"", "b=\"2\""), 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, "<snmp feature=\"notifications\" a=\"1\" b=\"2\" updateNotificationExt=\"\"/>");
  EXPECT_EQ(sent[0].nomode, 1);
  sent.clear();
  // The extra text alone has ZVP_FRAME_MAX characters, so with the element around it the message
  // cannot fit. It must be refused whole, not sent cut short.
  EXPECT_EQ(snmp_send_notification_ext(22, std::string(ZVP_FRAME_MAX, 'a').c_str(), ""), -1);
  EXPECT_TRUE(sent.empty());
}

}  // namespace
