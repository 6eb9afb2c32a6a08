// The NMEA reader: checksums, the decoding of RMC and GGA, the pairing of the two by time, the
// position record, and the reader task fed through a pseudo-terminal standing for the GPS port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "app_monitor.h"
#include "fake_program.h"
#include "app_log_capture.h"
#include "vbs_gps.h"
#include "vos_var.h"
#include "wardend_test_util.h"

namespace {

// "$" body "*" checksum CR LF.
std::string nmea(const std::string& body) {
  unsigned sum = 0;
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  char tail[8];
  snprintf(tail, sizeof tail, "*%02X\r\n", sum);
  return "$" + body + tail;
}

std::string rmc(const char* time, const char* lat, const char* ns, const char* date = "150326", char mode = 'A',
                const char* lon = "00211.12345") {
  return "GPRMC," + std::string(time) + ",A," + lat + "," + ns + "," + lon + ",W,0.50,84.4," + date + ",,," + mode;
}

std::string gga(const char* time, char quality, const char* lat = "4807.03812", const char* ns = "N") {
  return "GPGGA," + std::string(time) + "," + lat + "," + ns + ",00211.12345,W," + quality + ",08,0.9,545.4,M,46.9,M,,";
}

bool parse(const std::string& r, const std::string& g, vbs_gps_position_t* p) {
  vbs_gps_rmc_t rr;
  vbs_gps_gga_t gg;
  const char* rt = r.c_str() + 5;
  const char* gt = g.c_str() + 5;
  auto fields = [](const char* t) { return static_cast<int>(std::count(t, t + strlen(t), ',')); };
  if (_vbs_gps_parse_rmc(rt, fields(rt), strlen(rt), &rr) != 1) return false;
  if (_vbs_gps_parse_gga(gt, fields(gt), strlen(gt), &gg) != 1) return false;
  return vbs_m2m_geo_util_gps_pos_convert(&rr, &gg, p) == 0;
}

TEST(GpsDecoding, Checksums) {
  std::string good = nmea("GPGGA,1,2");
  struct Case {
    std::string sentence;
    int result;
  } cases[] = {
      {good, 1},
      {"$GPGGA,1,2*00\r\n", 0},
      {"$GPGGA,1,2\r\n", -1},
      {"$A*" + std::string(1, "0123456789ABCDEF"['A' & 0x0f]) + "\r\n", 1},   // one digit: the low four bits
  };
  for (const Case& c : cases) EXPECT_EQ(vbs_gps_checksum_ok(c.sentence.data(), c.sentence.size()), c.result) << c.sentence;
}

TEST(GpsDecoding, Positions) {
  struct Case {
    std::string rmc, gga;
    int32_t latitude, longitude, altitude;
    int quality;
  } cases[] = {
      {rmc("120001.00", "4807.03812", "N"), gga("120001.00", '1'), 4811730, -203520, 545, 1},
      {rmc("120001.00", "4807.03812", "S"), gga("120001.00", '2'), -4811730, -203520, 545, 2},
      {rmc("120001.00", "4807.03812", "N", "150326", 'N'), gga("120001.00", '1'), 0, 0, 0, 0},   // disagree
      {rmc("120001.00", "0000.00000", "N", "150326", 'A', "00000.00000"), gga("120001.00", '1', "0000.00000"), 0, 0,
       0, 0},   // a fix at 0,0
  };
  for (const Case& c : cases) {
    vbs_gps_position_t p;
    ASSERT_TRUE(parse(c.rmc, c.gga, &p)) << c.rmc;
    EXPECT_EQ(p.latitude, c.latitude) << c.rmc;
    EXPECT_EQ(p.altitude, c.altitude) << c.rmc;
    EXPECT_EQ(p.quality, c.quality) << c.rmc;
  }
  vbs_gps_gga_t g;
  std::string three = gga("120001.00", '3');
  const char* t = three.c_str() + 5;
  ASSERT_EQ(_vbs_gps_parse_gga(t, 14, strlen(t), &g), 1);
  EXPECT_EQ(g.quality, -1);
  EXPECT_EQ(_vbs_gps_parse_gga(",1,2", 2, 4, &g), -1);   // wrong number of values
}

TEST(GpsDecoding, MidnightAdvancesALateDate) {
  vbs_gps_position_t p;
  ASSERT_TRUE(parse(rmc("235959.00", "4807.03812", "N", "310326"), gga("235959.00", '1'), &p));
  EXPECT_EQ(p.date.day, 31);
  ASSERT_TRUE(parse(rmc("000000.00", "4807.03812", "N", "310326"), gga("000000.00", '1'), &p));
  EXPECT_EQ(p.date.day, 1);
  EXPECT_EQ(p.date.month, 4);
  EXPECT_EQ(p.date.year, 2026);
}

class GpsPort : public ::testing::Test {
 protected:
  TempDir dir;
  AppLogCapture log;
  int master = -1;
  void SetUp() override {
    ASSERT_EQ(vos_var_init(dir.file("wardend").c_str()), 1);
    fake::clear();
    app_monitor_init();
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    ASSERT_EQ(vbs_gps_start(ptsname(master)), 0);
    ASSERT_TRUE(fake::wait_until([&] { return log.contains("GPS input over"); }));
  }
  void TearDown() override {
    vbs_gps_stop();
    close(master);
    vos_var_close();
  }
  void send(const std::string& bytes) { ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  int read_pair() {
    vbs_gps_client_t* c = nullptr;
    vbs_gps_client_create(&c);
    vbs_gps_nmea_subscribe(c, VBS_GPS_ALL);
    vbs_gps_rmc_t r;
    vbs_gps_gga_t g;
    int result = vbs_gps_nmea_readsync_rmc_gga(c, &r, &g);
    free(c);
    return result;
  }
};

TEST_F(GpsPort, SentencesFromThePortSetStatusAndPosition) {
  send(nmea(gga("120001.00", '1')) + nmea(rmc("120000.00", "4807.03812", "N")));
  ASSERT_TRUE(fake::wait_until([&] { return log.contains("FIX RMC : AUTONOMOUS"); }));
  EXPECT_EQ(read_pair(), 3);   // GGA 12:00:01 and RMC 12:00:00 do not pair
  send(nmea(rmc("120001.00", "4807.03812", "N")));
  vbs_gps_position_t p{};
  ASSERT_TRUE(fake::wait_until([&] {
    vbs_gps_read_position(&p);
    return p.quality == 1;
  }));
  EXPECT_EQ(p.latitude, 4811730);
  EXPECT_EQ(p.satellites, 8);
  app_gps_survey(p.quality, p.latitude, p.longitude, static_cast<int16_t>(p.altitude), p.satellites, 1);
  EXPECT_EQ(app_gps_status(), 2);
  int status = 0, fix = -1;
  int32_t latitude = 0, longitude = 0;
  app_gps_info(&status, &fix, &latitude, &longitude, nullptr, nullptr);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(fix, 100);
  EXPECT_EQ(latitude, 4811730);
}

TEST_F(GpsPort, BadChecksumRestartsThePort) {
  send("$GPRMC,120001.00,A,4807.03812,N,00211.12345,W,0.50,84.4,150326,,,A*00\r\n");
  ASSERT_TRUE(fake::wait_until([&] { return log.contains("Invalid checksum : restarting"); }));
  ASSERT_TRUE(fake::wait_until([&] { return log.contains("GPS module has been restarted"); }));
  EXPECT_EQ(read_pair(), 3);
  send("\n$GLGGA,1*00");   // a line end without a start, then garbage
  ASSERT_TRUE(fake::wait_until([&] { return log.contains("End of frame but no start : skip"); }));
}

}  // namespace
