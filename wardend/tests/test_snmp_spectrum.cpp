// The spectrum table's commands and the upload of a finished record, against the loopback HTTP
// server inside testing/inns: the row's checks refuse a wrong modem, the record file reaches the
// row's destination as it was written, and identifiers and causes holding markup reach the
// extension escaped.
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "app_modem.h"
#include "app_snmp_spectrum.h"
#include "ops_fixture.h"

namespace {

const char* one_modem = R"({"module": [{"type": "LoRaLocModem", "position": 1, "serial_number": "S1"}]})";

class Spectrum : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    write_file(dir.file("boardid"), "platform=0\nregion=0\n");
    setenv("BOARDID_FILE", dir.file("boardid").c_str(), 1);
    app_modem_init(nlohmann::json::parse(one_modem));
    ASSERT_EQ(app_modem_find_by_location(1), 0);
    for (const char* field : {"modemid", "transid", "dest", "failcause"})
      vos_var_set_val((std::string("spectrum.id-0.") + field).c_str(), "");
    vos_var_set_u32("spectrum.id-0.status", APP_SPECTRUM_STATUS_IDLE);
  }
};

TEST_F(Spectrum, RowsThatNameNoModemOrAnotherModemAreRefused) {
  struct Case {
    int location;
    const char* modemid;
    const char* cause;
  } cases[] = {
      {1, "S9", "modem serial number mismatch"},
      {7, "S1", "modem with location 7 is invalid"},
  };
  for (const Case& c : cases) {
    fake::clear();
    vos_var_set_val("spectrum.id-0.modemid", c.modemid);
    EXPECT_EQ(app_snmp_spectrum_command(c.location, 1), 0) << c.cause;
    EXPECT_EQ(fake::last_answer("get_spectrumsTableStatus"), std::to_string(APP_SPECTRUM_STATUS_FAILED)) << c.cause;
    EXPECT_EQ(fake::last_answer("get_spectrumsTableFailCause"), c.cause);
    EXPECT_EQ(fake::notifications(), std::vector<int>{APP_SPECTRUM_NOTIFICATION}) << c.cause;
    EXPECT_EQ(app_modem_spectrum_idle(0), 1) << c.cause;
  }
}

// Identifiers and causes come from the management station or from a transfer's error text; one
// holding markup must reach the extension escaped, or its XML reader refuses the message and ends
// the link.
TEST_F(Spectrum, RefusedDetailsAndFailCausesTravelEscaped) {
  fake::clear();
  vos_var_set_u32("spectrum.id-0.status", APP_SPECTRUM_STATUS_RECORDING);
  EXPECT_EQ(app_snmp_spectrum_transid_check(0, "T\"1<"), 0);
  EXPECT_EQ(app_snmp_spectrum_modemid_check(0, "M&1"), 0);
  EXPECT_EQ(app_snmp_spectrum_command(1, 1), 0);
  EXPECT_EQ(fake::ext_texts(),
            std::vector<std::string>{"id=\"1\" |get_spectrumsTableTransactionId=\"T&quot;1&lt;\" "
                                     "get_spectrumsTableModemId=\"M&amp;1\" get_spectrumsTableStatus=\"" +
                                     std::to_string(APP_SPECTRUM_STATUS_FAILED) +
                                     "\" get_spectrumsTableFailCause=\"not available\""});

  fake::clear();
  app_snmp_spectrum_fail("id=\"1\" ", "HTTP \"403\" <forbidden> & closed");
  ASSERT_FALSE(fake::sent().empty());
  EXPECT_EQ(fake::sent().back().payload,
            "<snmp feature=\"spectrum\" id=\"1\" get_spectrumsTableFailCause="
            "\"HTTP &quot;403&quot; &lt;forbidden&gt; &amp; closed\"/>");
}

TEST_F(Spectrum, FinishedRecordReachesItsDestination) {
  mkdir(APP_MODEM_RECORD_DIR, 0755);
  char path[64];
  app_modem_record_path(0, 1, path, sizeof path);
  const std::string record = "S1;T42;10\r\n868100000:-97:-120\r\n868300000:-95:-118\r\n";
  gzFile gz = gzopen(path, "wb");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, record.data(), static_cast<unsigned>(record.size())), static_cast<int>(record.size()));
  ASSERT_EQ(gzclose(gz), Z_OK);
  const std::string sent = read_file(path);
  vos_var_set_val("spectrum.id-0.dest", server->url("/upload/record.gz").c_str());
  ASSERT_EQ(app_snmp_spectrum_push(0), 1);
  ASSERT_TRUE(fake::wait_until([] { return fake::count_notifications(APP_SPECTRUM_NOTIFICATION) == 1; }));
  EXPECT_EQ(u32("spectrum.id-0.status"), APP_SPECTRUM_STATUS_UPLOADED);
  EXPECT_EQ(fake::last_answer("get_spectrumsTableStatus"), std::to_string(APP_SPECTRUM_STATUS_UPLOADED));
  EXPECT_EQ(read_file(dir.file("capture/record.gz")), sent) << "the compressed file, byte for byte";
  // Removed after the row is answered.
  EXPECT_TRUE(fake::wait_until([&] { return !file_exists(path); }));
}

}  // namespace
