// The snmp dispatcher: which attributes are answered, stored and echoed, in which order, with
// which row index; and what gets no answer.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_config.h"
#include "app_context.h"
#include "app_info.h"
#include "app_modem.h"
#include "app_program.h"
#include "app_snmp_xml.h"
#include "vos_var.h"
#include "wardend_context.h"
#include "wardend_test_util.h"

namespace {
// The messages in the order they were sent, one whole element each. The tests compare the complete
// list, so an extra, missing or reordered message fails them.
std::vector<std::string> sent;
}  // namespace

// The program's sender, replaced here by a recorder. A fresh configuration identifier is random:
// it is recorded as UID.
int app_snmp_send_msg(const char* payload, const char*, int) {
  // Matches exactly 16 hexadecimal digits. An identifier of another length or with other
  // characters stays as it is, and the comparison with UID then fails.
  static const std::regex uid("get_confUid=\"[0-9A-Fa-f]{16}\"");
  sent.emplace_back(std::regex_replace(payload, uid, "get_confUid=\"UID\""));
  return 1;
}

namespace {

// The program's table, filled once before the first test, as the program does before its first
// thread: the apply tasks that the sets start read it from their own threads.
class ProgramFeatures : public ::testing::Environment {
 public:
  void SetUp() override { app_ctx.features = wardend_features(); }
};
::testing::Environment* const program_features = ::testing::AddGlobalTestEnvironment(new ProgramFeatures);

// Each test gets its own variable store in a temporary folder, filled with the values that the
// expected answers below rely on.
class SnmpXml : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override {
    // A failed assertion here ends the set-up, and GoogleTest then skips the test body, so no test
    // runs against a store that did not open.
    ASSERT_EQ(vos_var_init(dir.file("wardend").c_str()), 1);
    vos_var_set_u32("configuration.dm.cpu_threshold", 80);
    vos_var_set_u32("configuration.dm.cpu_hysteresis", 5);
    vos_var_set_u32("configuration.dm.diskSystem_hysteresis", 5);
    // Three different priorities, so that a table row leads to exactly one interface: row 3, for
    // instance, to WLAN.
    vos_var_set_u32("configuration.wan.gsm.priority", 1);
    vos_var_set_u32("configuration.wan.ethernet.priority", 2);
    vos_var_set_u32("configuration.wan.wlan.priority", 3);
    // Starts at 0 so that the tests can see a WAN setting raise it to 1.
    vos_var_set_u32("internal.wan_configurationChange", 0);
    vos_var_set_u32("internal.cpu_alarm", 1);
    // Rows 0 and 2 hold different names, so an answer taken from the wrong row shows up.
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
  // Closes the store before the folder that holds it goes away with the fixture.
  void TearDown() override { vos_var_close(); }
  // Takes names and values in turn, as an XML reader passes attributes to its start handler, and
  // adds the null pointer that ends the array. The vector is a copy, so a table of cases stays
  // unchanged and can be used again.
  void dispatch(std::vector<const char*> attributes) {
    attributes.push_back(nullptr);
    app_snmp_xml_rx_event_start(nullptr, attributes.data(), nullptr);
  }
  uint32_t u32(const char* name) {
    // Starts from 0 so that a variable that cannot be read does not yield an undefined value.
    uint32_t v = 0;
    vos_var_get_u32(name, &v);
    return v;
  }
};

// The cases share one store and run in order, so their order matters: the first sets the CPU
// threshold to 85, and the later case with two gets expects 85 instead of the 80 from the set-up.
TEST_F(SnmpXml, AnswersAndEchoes) {
  // An empty answer list means that silence is the expected result, as for an unknown feature, a
  // keyword of another feature or a variable that is not stored. Attributes are handled from left
  // to right, and an id counts only for what comes after it: in the operator table case the first
  // get uses row 0 and answers apn-zero, then id 2 makes the same keyword answer apn-two. An
  // unknown keyword is passed over and does not stop the ones behind it. The new identifier is
  // sent once, after the echoes of all sets in the element.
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
    // All cases fail at the same comparison, so the trace adds the name of the case to the
    // message.
    SCOPED_TRACE(c.name);
    sent.clear();
    dispatch(c.attributes);
    EXPECT_EQ(sent, c.answers);
  }
  // The echo alone does not prove that the value was stored, so the store is read as well.
  EXPECT_EQ(u32("configuration.dm.cpu_threshold"), 85u);
}

// The row is the priority and the value is the interface: id 1 with value 2 puts Ethernet,
// interface 2, at priority 1. The variable written is therefore Ethernet's, which changes from 2
// to 1.
TEST_F(SnmpXml, PriorityTableSetStoresTheRowAndLeavesAWanChangePending) {
  dispatch({"feature", "configuration", "id", "1", "set_confWanInterfacesPriorityTable", "2"});
  EXPECT_EQ(u32("configuration.wan.ethernet.priority"), 1u);
  EXPECT_EQ(u32("internal.wan_configurationChange"), 1u);
  // The echo repeats the row and value as received, 1 and 2, not the priority that was stored.
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "<snmp feature=\"configuration\" id=\"1\" set_confWanInterfacesPriorityTable=\"2\"/>",
                      "<snmp feature=\"configuration\" get_confUid=\"UID\"/>"}));
}

// Escaping belongs to the message, not to the store: a&b is kept as it came, and only the echo
// carries a&amp;b. Escaping before storing would escape the value again with every later answer.
TEST_F(SnmpXml, OperatorTableSetEchoesTheReceivedValueEscaped) {
  dispatch({"feature", "configuration", "id", "2", "set_confWanOperatorTableAPN", "a&b"});
  // The getter is given no length, so the buffer must have the full room that the store's header
  // defines for a value.
  char apn[VOS_VAR_VAL_ROOM];
  ASSERT_EQ(vos_var_get_val("configuration.wan.gsm.apn2", apn), 2);
  EXPECT_STREQ(apn, "a&b");
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "<snmp feature=\"configuration\" id=\"2\" set_confWanOperatorTableAPN=\"a&amp;b\"/>",
                      "<snmp feature=\"configuration\" get_confUid=\"UID\"/>"}));
  // An access point name is a WAN setting too, so it raises the same flag as a change of priority.
  EXPECT_EQ(u32("internal.wan_configurationChange"), 1u);
}

}  // namespace

namespace {

// A base station with its WAN module and two radio modems; values carry markup characters, which
// must arrive escaped.
const char* base_station_board = R"({"cpu": {"EUI64": "0016C0<01>"},
  "module": [
    {"type": "wan", "position": 7, "IMEI": "3566", "sw_version": "fw \"A\"", "capabilities": "LTE&GSM",
     "sim": {"ICCID": "8933012345678901234567890123456789012345"}},
    {"type": "LoRaLocModem", "position": 1, "serial_number": "S-1", "sw_version": "2.1",
     "frontend": {"board_freq": "868000000", "hw_version": "fe<3>"}},
    {"type": "LoRaLocModem", "position": 2}]})";

// Adds a described board to the seeded store, for the answers that come from the hardware
// description instead of from variables.
class DeviceInfo : public SnmpXml {
 protected:
  void SetUp() override {
    // The base goes first, so that the store is open before the modem and board information is set
    // up.
    SnmpXml::SetUp();
    write_file(dir.file("boardid"), "platform=0\nregion=0\n");
    // Points the board identity at a file in the test's own folder before the set-up calls below,
    // so the answers do not depend on the machine that runs the test.
    setenv("BOARDID_FILE", dir.file("boardid").c_str(), 1);
    const nlohmann::json board = nlohmann::json::parse(base_station_board);
    // Both are given the same document, so the modem rows and the board answers describe one
    // device.
    app_modem_init(board);
    app_info_init(board);
  }
  void TearDown() override {
    // The simulation flag and the board information outlive the fixture, so both are reset here;
    // otherwise a later test in the same process would get this test's answers. The base closes
    // the store last.
    app_ctx.simulation = 0;
    app_info_init(nullptr);
    SnmpXml::TearDown();
  }
};

// Declared outside the tests because two of them hand their tables to the same loop.
struct InfoCase {
  const char* name;
  std::vector<const char*> attributes;
  std::vector<std::string> answers;
};

// The dispatch method is a protected member of the fixture, out of reach for a free function, so
// the test passes it in as a callable. The recorder is cleared before each case, so its list holds
// the answers to that case alone.
void run(const InfoCase* begin, const InfoCase* end, std::function<void(std::vector<const char*>)> dispatch) {
  for (const InfoCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    sent.clear();
    dispatch(c->attributes);
    EXPECT_EQ(sent, c->answers);
  }
}

// A modem's row is its position on the board, not its place in the module list: id 1 finds S-1
// although the WAN module is listed before it, and id 3 gets no answer because no modem sits
// there. The modem count is 2, as the WAN module is left out.
TEST_F(DeviceInfo, BoardAndModemAnswers) {
  // The ICCID in the board description has 40 digits, and the answer keeps the first 36. The WLAN
  // type and the firmware, which the board does not describe, are answered with an empty value,
  // while a row without a modem is not answered at all.
  const InfoCase cases[] = {
      {"device type of the base station", {"feature", "system", "get_deviceType", ""},
       {"<snmp feature=\"system\" get_deviceType=\"Caldro Brevan 2 LOC (868) \"/>"}},
      {"serial number escaped", {"feature", "system", "get_serialNumber", ""},
       {"<snmp feature=\"system\" get_serialNumber=\"0016C0&lt;01&gt;\"/>"}},
      {"imei", {"feature", "wanModule", "get_wanImei", ""}, {"<snmp feature=\"wanModule\" get_wanImei=\"3566\"/>"}},
      {"gsm description escaped", {"feature", "wanModule", "get_wanGsmDescr", ""},
       {"<snmp feature=\"wanModule\" get_wanGsmDescr=\"fw &quot;A&quot;\"/>"}},
      {"gsm type escaped", {"feature", "wanModule", "get_wanGsmType", ""},
       {"<snmp feature=\"wanModule\" get_wanGsmType=\"LTE&amp;GSM\"/>"}},
      {"iccid cut to 36", {"feature", "wanModule", "get_wanIccId", ""},
       {"<snmp feature=\"wanModule\" get_wanIccId=\"893301234567890123456789012345678901\"/>"}},
      {"wan location on the base station", {"feature", "wanModule", "get_wanLocation", ""},
       {"<snmp feature=\"wanModule\" get_wanLocation=\"7\"/>"}},
      {"wlan type empty", {"feature", "wanModule", "get_wanWlanType", ""},
       {"<snmp feature=\"wanModule\" get_wanWlanType=\"\"/>"}},
      {"firmware empty", {"feature", "wanModule", "get_wanFirmwareDescr", ""},
       {"<snmp feature=\"wanModule\" get_wanFirmwareDescr=\"\"/>"}},
      {"modem count", {"feature", "lanModules", "get_lanModulesNumber", ""},
       {"<snmp feature=\"lanModules\" get_lanModulesNumber=\"2\"/>"}},
      {"modem id", {"feature", "lanModules", "id", "1", "get_lanModulesTableId", ""},
       {"<snmp feature=\"lanModules\" id=\"1\" get_lanModulesTableId=\"S-1\"/>"}},
      {"modem front end escaped", {"feature", "lanModules", "id", "1", "get_lanModulesTableFrontRfHwVersion", ""},
       {"<snmp feature=\"lanModules\" id=\"1\" get_lanModulesTableFrontRfHwVersion=\"fe&lt;3&gt;\"/>"}},
      {"modem frequency", {"feature", "lanModules", "id", "1", "get_lanModulesTableCentralFrequency", ""},
       {"<snmp feature=\"lanModules\" id=\"1\" get_lanModulesTableCentralFrequency=\"868000000\"/>"}},
      {"modem type", {"feature", "lanModules", "id", "2", "get_lanModulesTableType", ""},
       {"<snmp feature=\"lanModules\" id=\"2\" get_lanModulesTableType=\"4\"/>"}},
      {"modem location", {"feature", "lanModules", "id", "2", "get_lanModulesTableLocation", ""},
       {"<snmp feature=\"lanModules\" id=\"2\" get_lanModulesTableLocation=\"2\"/>"}},
      {"location without a modem", {"feature", "lanModules", "id", "3", "get_lanModulesTableId", ""}, {}},
  };
  run(std::begin(cases), std::end(cases), [this](std::vector<const char*> a) { dispatch(a); });
}

// With the flag set, answers come from the simulation variables although the fixture has loaded a
// real board. Rows are not checked against the modems: id 9 is answered although no modem has that
// position.
TEST_F(DeviceInfo, SimulationAnswersFromTheStore) {
  // Set after the fixture's set-up, which ran with the real board, and cleared again when the
  // fixture is torn down.
  app_ctx.simulation = 1;
  vos_var_set_u32("simulation.cpuCurrent", 42);
  // Stored as signed numbers; the answers must keep the minus sign, -71 and not a large unsigned
  // value.
  vos_var_set_s32("simulation.gsmRssiCurrent", -71);
  vos_var_set_s32("simulation.temperatureCurrent", -5);
  // Simulated texts hold markup as well, since they must be escaped just like those from the
  // board.
  vos_var_set_val("simulation.bootCause", "watchdog<1>");
  vos_var_set_u32("simulation.versionsNumber", 12);
  vos_var_set_val("simulation.versionDescr", "pkg \"x\"");
  vos_var_set_val("simulation.wlanType", "b/g/n");
  vos_var_set_val("simulation.lanRadioSwVersion", "sim-sw");
  // Two cases ask for values that this test does not store: the RAM load is answered as 0 and the
  // path width as 1200000. This differs from a missing configuration variable, which gets no
  // answer.
  const InfoCase cases[] = {
      {"cpu", {"feature", "system", "get_cpu", ""}, {"<snmp feature=\"system\" get_cpu=\"42\"/>"}},
      {"rssi signed", {"feature", "system", "get_gsmRssi", ""}, {"<snmp feature=\"system\" get_gsmRssi=\"-71\"/>"}},
      {"temperature signed", {"feature", "system", "get_temperature", ""},
       {"<snmp feature=\"system\" get_temperature=\"-5\"/>"}},
      {"ram missing is zero", {"feature", "system", "get_ram", ""}, {"<snmp feature=\"system\" get_ram=\"0\"/>"}},
      {"boot cause escaped", {"feature", "system", "get_bootCause", ""},
       {"<snmp feature=\"system\" get_bootCause=\"watchdog&lt;1&gt;\"/>"}},
      {"versions number", {"feature", "version", "get_versionsNumber", ""},
       {"<snmp feature=\"version\" get_versionsNumber=\"12\"/>"}},
      {"versions row", {"feature", "version", "id", "5", "get_versionsTableDescr", ""},
       {"<snmp feature=\"version\" id=\"5\" get_versionsTableDescr=\"pkg &quot;x&quot;\"/>"}},
      {"wlan type", {"feature", "wanModule", "get_wanWlanType", ""},
       {"<snmp feature=\"wanModule\" get_wanWlanType=\"b/g/n\"/>"}},
      {"any row in simulation", {"feature", "lanModules", "id", "9", "get_lanModulesTableSwVersion", ""},
       {"<snmp feature=\"lanModules\" id=\"9\" get_lanModulesTableSwVersion=\"sim-sw\"/>"}},
      {"default path width", {"feature", "lanModules", "id", "9", "get_lanModulesTablePathWidth", ""},
       {"<snmp feature=\"lanModules\" id=\"9\" get_lanModulesTablePathWidth=\"1200000\"/>"}},
  };
  run(std::begin(cases), std::end(cases), [this](std::vector<const char*> a) { dispatch(a); });
}

struct BearerCase {
  const char* interface;
  int bearer;
};

// Needs no fixture, as only the interface name goes in. Ethernet and WLAN give 2 and 3, the
// numbers that the WAN priority table uses for them; the tunnel and the loopback interface give 0.
TEST(DeviceInfoBearer, InterfaceNames) {
  const BearerCase cases[] = {{"eth0", 2}, {"wlan0", 3}, {"tun0", 0}, {"lo", 0}};
  for (const BearerCase& c : cases) EXPECT_EQ(app_info_bearer_of(c.interface), c.bearer) << c.interface;
}

}  // namespace
