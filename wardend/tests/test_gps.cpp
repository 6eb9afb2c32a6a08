// The NMEA reader: checksums, the decoding of every sentence kind, the pairing of RMC and GGA by
// time, the position record, subscriptions, and the reader task fed through a pseudo-terminal
// standing for the GPS port. Clients live as long as the process, as in the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>
#include <cstdio>
#include <cstring>
#include <string>

#include "app_monitor.h"
#include "fake_program.h"
#include "app_log_capture.h"
#include "vbs_gps.h"
#include "vos_mem.h"
#include "vos_thread.h"
#include "vos_var.h"
#include "wardend_test_util.h"

namespace {

// "$" body "*" checksum CR LF.
std::string nmea(const std::string& body) {
  // The checksum is the XOR of the bytes between "$" and "*". The cast keeps a byte above 0x7f
  // from being sign-extended, so the sum stays within 0xff and prints as exactly two hex digits.
  unsigned sum = 0;
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  char tail[8];
  snprintf(tail, sizeof tail, "*%02X\r\n", sum);
  return "$" + body + tail;
}

// Builds the body without "$" and checksum, so a test can alter it before nmea() seals it. It
// holds 12 commas, the field count the RMC parser is given. The default longitude, 2 degrees
// 11.12345 minutes west, comes out as -218539 in 1e-5 degree.
std::string rmc(const char* time, const char* lat, const char* ns, const char* date = "150326", char mode = 'A',
                const char* lon = "00211.12345") {
  return "GPRMC," + std::string(time) + ",A," + lat + "," + ns + "," + lon + ",W,0.50,84.4," + date + ",,," + mode;
}

// The body has 14 commas, counting the two that end it; the empty fields at the end count as
// fields too.
std::string gga(const char* time, char quality, const char* lat = "4807.03812", const char* ns = "N") {
  return "GPGGA," + std::string(time) + "," + lat + "," + ns + ",00211.12345,W," + quality + ",08,0.9,545.4,M,46.9,M,,";
}

// Runs both sentences through their parsers and then through the conversion, without the reader
// task. False means that a parser refused its sentence or that the conversion returned something
// other than 0. A pair that disagrees about the fix still returns true, with a zero record.
bool parse(const std::string& r, const std::string& g, vbs_gps_position_t* p) {
  vbs_gps_rmc_t rr;
  vbs_gps_gga_t gg;
  // Skips the five letters of the sentence name but keeps the comma after it, so the number of
  // commas equals the number of fields.
  const char* rt = r.c_str() + 5;
  const char* gt = g.c_str() + 5;
  auto fields = [](const char* t) { return static_cast<int>(std::count(t, t + strlen(t), ',')); };
  if (_vbs_gps_parse_rmc(rt, fields(rt), strlen(rt), &rr) != 1) return false;
  if (_vbs_gps_parse_gga(gt, fields(gt), strlen(gt), &gg) != 1) return false;
  return vbs_m2m_geo_util_gps_pos_convert(&rr, &gg, p) == 0;
}

TEST(GpsDecoding, Checksums) {
  // The results to tell apart are 1 for a match, 0 for a mismatch and -1 when there is no "*". In
  // the one-digit row 'A' is 0x41, its low four bits are 1, and so "$A*1" is accepted.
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
  // The latitude 4807.03812 is 48 degrees and 7.03812 minutes; 7.03812 / 60 is 0.117302, which
  // gives 4811730, and S makes it negative. The altitude 545.4 loses its fraction.
  for (const Case& c : cases) {
    // Left unset on purpose of the check: the zeros expected for a disagreeing pair or a fix at
    // 0,0 have to be written by the conversion.
    vbs_gps_position_t p;
    ASSERT_TRUE(parse(c.rmc, c.gga, &p)) << c.rmc;
    EXPECT_EQ(p.latitude, c.latitude) << c.rmc;
    EXPECT_EQ(p.altitude, c.altitude) << c.rmc;
    EXPECT_EQ(p.quality, c.quality) << c.rmc;
  }
  vbs_gps_gga_t g;
  std::string three = gga("120001.00", '3');
  const char* t = three.c_str() + 5;
  // A quality of 3 does not refuse the sentence: the parse returns 1 and the quality becomes -1.
  // The 14 is the comma count of what gga() builds.
  ASSERT_EQ(_vbs_gps_parse_gga(t, 14, strlen(t), &g), 1);
  EXPECT_EQ(g.quality, -1);
  EXPECT_EQ(_vbs_gps_parse_gga(",1,2", 2, 4, &g), -1);   // wrong number of values
}

// A coordinate is read with as many digits of the minute's fraction as the receiver sends, and
// one that is no place on earth is refused with its sentence (no position is made of it).
TEST(GpsDecoding, CoordinatesScaleByTheDigitsGiven) {
  struct Case {
    const char* latitude;
    const char* longitude;
    bool placed;
    // Values are cut, not rounded: 48 degrees 7 minutes is 48.116666..., expected as 4811666 and
    // not 4811667. In the same way 0.00001 minute falls below one unit and counts as 0.
    int32_t lat, lon;   // 1e-5 degree (west negative)
  } cases[] = {
      {"4807.03812", "00211.12345", true, 4811730, -218539},
      {"4807.0381", "00211.1234", true, 4811730, -218539},       // four digits: not 63 m off
      {"4807.038123456", "00211.123456", true, 4811730, -218539},  // nine: not 6.3 degrees off
      {"4807.038", "00211.1", true, 4811730, -218500},
      {"4807", "00211", true, 4811666, -218333},
      {"4807.", "00211.", true, 4811666, -218333},
      {"9000.00000", "18000.00000", true, 9000000, -18000000},      // the poles and the date line
      {"0000.00001", "00000.0", true, 0, 0},                      // a fix at 0,0 gives no position
      {"9000.00001", "00211.12345", false, 0, 0},
      {"9100.0", "00211.12345", false, 0, 0},
      {"4860.0", "00211.12345", false, 0, 0},                     // minutes 60
      {"4807.03812", "18000.1", false, 0, 0},
      {"4807.03812", "99959.0", false, 0, 0},                     // not degrees 231
      {"4807.03812", "00299.0", false, 0, 0},
      {"48O7.03812", "00211.12345", false, 0, 0},
      {"4807.038x2", "00211.12345", false, 0, 0},
      {"4807.03812", "-0211.12345", false, 0, 0},
  };
  for (const Case& c : cases) {
    vbs_gps_position_t p{};
    // Both sentences carry the latitude under test, but the GGA keeps its default longitude. The
    // longitude of the position, and a refusal because of it, therefore come from the RMC.
    const bool parsed = parse(rmc("120001.00", c.latitude, "N", "150326", 'A', c.longitude),
                              gga("120001.00", '1', c.latitude, "N"), &p);
    EXPECT_EQ(parsed, c.placed) << c.latitude << " " << c.longitude;
    // A refused sentence yields no position, so there is nothing to compare.
    if (!parsed) continue;
    EXPECT_EQ(p.latitude, c.lat) << c.latitude;
    EXPECT_EQ(p.longitude, c.lon) << c.longitude;
  }
  // An empty coordinate is no fix, not a refusal.
  vbs_gps_rmc_t r;
  const std::string empty = rmc("120001.00", "", "", "150326", 'N', "");
  EXPECT_EQ(_vbs_gps_parse_rmc(empty.c_str() + 5, 12, empty.size() - 5, &r), 1);
  EXPECT_EQ(r.latitude.degrees, 0);
}

// The text after the sentence name and its field count, as the reader hands them on.
struct Body {
  std::string text;
  int fields;
  // Cutting five characters leaves the comma after the name at the front, as in parse(). A
  // sentence shorter than five characters makes substr throw.
  explicit Body(const std::string& sentence) : text(sentence.substr(5)) {
    fields = static_cast<int>(std::count(text.begin(), text.end(), ','));
  }
};

TEST(GpsDecoding, OtherKinds) {
  {
    // Seconds and hundredths share one number: 225444.50 is 22 hours, 54 minutes and 4450
    // centiseconds. The minute's fraction is kept apart from the whole minutes, as 45000 for
    // ".45000".
    Body b("GPGLL,4916.45000,N,12311.12000,W,225444.50,A,D");
    vbs_gps_gll_t r;
    ASSERT_EQ(_vbs_gps_parse_gll(b.text.c_str(), b.fields, b.text.size(), &r), 1);
    EXPECT_EQ(r.latitude.degrees, 49);
    EXPECT_EQ(r.latitude.minutes, 16);
    EXPECT_EQ(r.latitude.fraction, 45000u);
    EXPECT_EQ(r.ew, VBS_GPS_W);
    EXPECT_EQ(r.time.hours, 22);
    EXPECT_EQ(r.time.centiseconds, 4450);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.mode, 0);
  }
  {
    // The 17 fields are the selection, the fix, twelve satellite places and three precision
    // values. An empty place reads as 0 and keeps its position, so 09 stays fourth. The precision
    // values are held in tenths: 2.5 becomes 25.
    Body b("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1");
    vbs_gps_gsa_t r;
    ASSERT_EQ(_vbs_gps_parse_gsa(b.text.c_str(), b.fields, b.text.size(), &r), 1);
    EXPECT_EQ(r.selection, 1);
    EXPECT_EQ(r.fix, 3);
    EXPECT_EQ(std::vector<int>(r.satellites, r.satellites + 12),
              (std::vector<int>{4, 5, 0, 9, 12, 0, 0, 24, 0, 0, 0, 0}));
    EXPECT_EQ(r.pdop10, 25);
    EXPECT_EQ(r.hdop10, 13);
    EXPECT_EQ(r.vdop10, 21);
  }
  {
    // The course is cut to whole degrees, 54.7 to 54, while both speeds keep three decimals as
    // thousandths: 5.5 knots is 5500.
    Body b("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K,A");
    vbs_gps_vtg_t r;
    ASSERT_EQ(_vbs_gps_parse_vtg(b.text.c_str(), b.fields, b.text.size(), &r), 1);
    EXPECT_EQ(r.course, 54);
    EXPECT_EQ(r.speed_knots_milli, 5500u);
    EXPECT_EQ(r.speed_kmh_milli, 10200u);
  }
  {
    Body b("GPZDA,201530.00,04,07,2026,00,00");
    vbs_gps_zda_t r;
    ASSERT_EQ(_vbs_gps_parse_zda(b.text.c_str(), b.fields, b.text.size(), &r), 1);
    EXPECT_EQ(r.time.hours, 20);
    EXPECT_EQ(r.time.minutes, 15);
    EXPECT_EQ(r.day, 4);
    EXPECT_EQ(r.month, 7);
    EXPECT_EQ(r.year, 2026);
  }
}

// A message carries up to four satellites, and how many are due follows from the total and the
// message number. With 9 in view, the third message has 9 - 2 * 4 = 1 left, so one satellite is
// accepted there and two are refused. An SNR may be empty, but its comma must be there.
TEST(GpsDecoding, SatellitesInViewAcrossMessages) {
  struct Case {
    std::string sentence;
    int result;
    int count;                  // satellites decoded
    std::vector<int> last;      // number, elevation, azimuth, snr of the last one
  } cases[] = {
      {"GPGSV,3,1,09,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45", 1, 4, {14, 22, 228, 45}},
      {"GPGSV,3,3,09,31,-05,010,", 1, 1, {31, -5, 10, 0}},   // 9 in view: one left; no SNR
      {"GPGSV,1,1,00", 1, 0, {}},
      {"GPGSV,3,3,09,31,05,010,20,32,10,020,30", -1, 0, {}},  // more than remain
      {"GPGSV,3,1,09,01,40,083", -1, 0, {}},
  };
  for (const Case& c : cases) {
    Body b(c.sentence);
    vbs_gps_gsv_t r;
    ASSERT_EQ(_vbs_gps_parse_gsv(b.text.c_str(), b.fields, b.text.size(), &r), c.result) << c.sentence;
    // The count is checked for refused sentences as well: a refusal must leave it at 0, so that a
    // caller finds no half-decoded satellites.
    EXPECT_EQ(r.count, c.count) << c.sentence;
    if (c.count > 0) {
      const vbs_gps_gsv_satellite_t& s = r.satellites[c.count - 1];
      EXPECT_EQ((std::vector<int>{s.number, s.elevation, s.azimuth, s.snr}), c.last) << c.sentence;
    }
  }
}

TEST(GpsDecoding, WrongFieldCountsAndUnknownCodes) {
  AppLogCapture log;
  struct Case {
    std::string sentence;
    // The lambdas capture nothing and so convert to plain function pointers; that lets one table
    // drive parsers whose result types differ.
    int (*parse)(const Body&);
    // The table separates two outcomes. A wrong number of fields or a coordinate that overflows
    // refuses the sentence with -1. An unknown code, a bad digit in a course or speed, or a year
    // that overflows only logs a warning, and the parse still returns 1.
    int result;
    const char* warning;   // nullptr: none expected
  } cases[] = {
      {"GPGLL,4916.45,N,12311.12,W,225444,A",
       [](const Body& b) { vbs_gps_gll_t r; return _vbs_gps_parse_gll(b.text.c_str(), b.fields, b.text.size(), &r); },
       -1, "Wrong number of values:6"},
      {"GPGLL,4916.45,N,12311.12,W,225444,X,Q",
       [](const Body& b) { vbs_gps_gll_t r; return _vbs_gps_parse_gll(b.text.c_str(), b.fields, b.text.size(), &r); },
       1, "Unknown mode"},
      {"GPGSA,X,7,,,,,,,,,,,,,,,",
       [](const Body& b) { vbs_gps_gsa_t r; return _vbs_gps_parse_gsa(b.text.c_str(), b.fields, b.text.size(), &r); },
       1, "Fix status unknown"},
      {"GPGSA,A,3,,",
       [](const Body& b) { vbs_gps_gsa_t r; return _vbs_gps_parse_gsa(b.text.c_str(), b.fields, b.text.size(), &r); },
       -1, "Wrong number of values:4"},
      {"GPVTG,054.7,T,034.4,M,005.5,N,010.2,K",
       [](const Body& b) { vbs_gps_vtg_t r; return _vbs_gps_parse_vtg(b.text.c_str(), b.fields, b.text.size(), &r); },
       -1, "Wrong number of values:8"},
      {"GPZDA,201530.00,04,07,2026,00",
       [](const Body& b) { vbs_gps_zda_t r; return _vbs_gps_parse_zda(b.text.c_str(), b.fields, b.text.size(), &r); },
       -1, "Wrong number of values:5"},
      {"GPVTG,05x.7,T,034.4,M,005.5,N,010.2,K,A",
       [](const Body& b) { vbs_gps_vtg_t r; return _vbs_gps_parse_vtg(b.text.c_str(), b.fields, b.text.size(), &r); },
       1, "Invalid digit course"},
      {"GPVTG,054.7,T,034.4,M,-005.5,N,010.2,K,A",   // a speed has no sign
       [](const Body& b) { vbs_gps_vtg_t r; return _vbs_gps_parse_vtg(b.text.c_str(), b.fields, b.text.size(), &r); },
       1, "Invalid digit knots"},
      // Degree digits beyond any coordinate: refused, not summed past what a number holds.
      {rmc("123519", "066666666666666666666.038", "N"),
       [](const Body& b) { vbs_gps_rmc_t r; return _vbs_gps_parse_rmc(b.text.c_str(), b.fields, b.text.size(), &r); },
       -1, "OVERFLOW coord"},
      {rmc("123519", "4807.038", "N", "150326", 'A', "99999999999999999999999.5"),
       [](const Body& b) { vbs_gps_rmc_t r; return _vbs_gps_parse_rmc(b.text.c_str(), b.fields, b.text.size(), &r); },
       -1, "OVERFLOW coord"},
      {"GPGLL,4916.45000,N,777777777777777777712311.12000,W,225444.50,A,D",
       [](const Body& b) { vbs_gps_gll_t r; return _vbs_gps_parse_gll(b.text.c_str(), b.fields, b.text.size(), &r); },
       -1, "OVERFLOW coord"},
      {"GPZDA,201530.00,04,07,12345678901,00,00",
       [](const Body& b) { vbs_gps_zda_t r; return _vbs_gps_parse_zda(b.text.c_str(), b.fields, b.text.size(), &r); },
       1, "OVERFLOW year"},
  };
  for (const Case& c : cases) {
    // Several rows expect the same text, such as "OVERFLOW coord"; without clearing, an earlier
    // row's warning would satisfy a later one.
    log.clear();
    EXPECT_EQ(c.parse(Body(c.sentence)), c.result) << c.sentence;
    EXPECT_TRUE(log.contains(c.warning)) << c.sentence;
  }
}

TEST(GpsDecoding, SubscriptionPlaces) {
  // One client more than a kind has places for, so that the last one finds VTG full.
  vbs_gps_client_t* clients[VBS_GPS_CLIENTS_PER_KIND + 1];
  for (vbs_gps_client_t*& c : clients) ASSERT_EQ(vbs_gps_client_create(&c), 1);
  for (int i = 0; i < VBS_GPS_CLIENTS_PER_KIND; ++i) EXPECT_EQ(vbs_gps_nmea_subscribe(clients[i], VBS_GPS_VTG), 1);
  // The refusals have distinct codes: -1 for a client that already has the kind, -2 when no place
  // is left and -3 for a null client. The repeated subscription is reported as -1 although the
  // kind is full by then.
  EXPECT_EQ(vbs_gps_nmea_subscribe(clients[0], VBS_GPS_VTG), -1);
  EXPECT_EQ(vbs_gps_nmea_subscribe(clients[VBS_GPS_CLIENTS_PER_KIND], VBS_GPS_VTG), -2);
  EXPECT_EQ(vbs_gps_nmea_subscribe(nullptr, VBS_GPS_VTG), -3);
  // Subscribing to all kinds succeeds even though one is full; the flags below show which were
  // granted. The VTG places stay taken afterwards, so a later test in the same process cannot
  // count on one.
  EXPECT_EQ(vbs_gps_nmea_subscribe(clients[VBS_GPS_CLIENTS_PER_KIND], VBS_GPS_ALL), 1);   // all but the full one
  EXPECT_EQ(clients[VBS_GPS_CLIENTS_PER_KIND]->flags[VBS_GPS_VTG], 0u);
  EXPECT_EQ(clients[VBS_GPS_CLIENTS_PER_KIND]->flags[VBS_GPS_ZDA], 1u);
  EXPECT_EQ(vbs_gps_read(-1, nullptr, 0), 1);
}

TEST(GpsDecoding, MidnightAdvancesALateDate) {
  vbs_gps_position_t p;
  // One second before midnight the date stands. The next pair carries the same 310326 at 00:00:00
  // and must give 1 April 2026, which takes the advance across the end of a month.
  ASSERT_TRUE(parse(rmc("235959.00", "4807.03812", "N", "310326"), gga("235959.00", '1'), &p));
  EXPECT_EQ(p.date.day, 31);
  ASSERT_TRUE(parse(rmc("000000.00", "4807.03812", "N", "310326"), gga("000000.00", '1'), &p));
  EXPECT_EQ(p.date.day, 1);
  EXPECT_EQ(p.date.month, 4);
  EXPECT_EQ(p.date.year, 2026);
  // Without a date there is nothing to advance.
  for (int i = 0; i < 2; ++i) {
    // The second pass repeats midnight after a pair that had no date either; the zero date must
    // stay zero and not turn into day 1.
    ASSERT_TRUE(parse(rmc("000000.00", "4807.03812", "N", ""), gga("000000.00", '1'), &p));
    EXPECT_EQ(p.date.day, 0);
    EXPECT_EQ(p.date.year, 0);
  }
}

// Gives each test a reader of its own on a fresh pseudo-terminal. The test writes to the master
// side, and the reader opens the other side by its path as if it were the serial port.
class GpsPort : public ::testing::Test {
 protected:
  TempDir dir;
  // Set up before SetUp runs, so it also catches the lines logged while the reader starts; SetUp
  // depends on one of them.
  AppLogCapture log;
  int master = -1;
  void SetUp() override {
    ASSERT_EQ(vos_var_init(dir.file("wardend").c_str()), 1);
    fake::clear();
    app_monitor_init();
    // O_NOCTTY keeps the terminal from becoming the controlling one of the test process, and
    // O_CLOEXEC keeps it from programs the process executes. The other side can be opened only
    // after grantpt and unlockpt.
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    ASSERT_EQ(vbs_gps_start(ptsname(master)), 0);
    // The reader opens the port in its own task, so a test must not send before this line shows
    // that the input is in place.
    ASSERT_TRUE(fake::wait_until([&] { return log.contains("GPS input over"); }));
  }
  void TearDown() override {
    // The reader is stopped while the master is still open; closing the master first would hang up
    // the terminal under a running reader.
    vbs_gps_stop();
    close(master);
    vos_var_close();
  }
  // ASSERT_EQ works here because the function returns void, but a failure only leaves send(); the
  // calling test goes on.
  void send(const std::string& bytes) { ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // Returns the code of the pair read: 2 for an RMC and GGA of the same time, 3 when there is no
  // such pair, and -1 for a GLONASS pair. The client is created on the first call and shared by
  // later tests, so they don't use up more subscription places.
  int read_pair(vbs_gps_rmc_t* rmc_out = nullptr, vbs_gps_gga_t* gga_out = nullptr) {
    static vbs_gps_client_t* c = [] {
      vbs_gps_client_t* client = nullptr;
      vbs_gps_client_create(&client);
      vbs_gps_nmea_subscribe(client, VBS_GPS_RMC);
      vbs_gps_nmea_subscribe(client, VBS_GPS_GGA);
      return client;
    }();
    vbs_gps_rmc_t r;
    vbs_gps_gga_t g;
    return vbs_gps_nmea_readsync_rmc_gga(c, rmc_out ? rmc_out : &r, gga_out ? gga_out : &g);
  }
};

TEST_F(GpsPort, SentencesFromThePortSetStatusAndPosition) {
  EXPECT_EQ(vbs_gps_start(ptsname(master)), -1);   // one reader at a time
  EXPECT_TRUE(log.contains("GPS reader already started"));
  // The RMC goes last, so its fix line in the log shows that the GGA before it has been read too.
  send(nmea(gga("120001.00", '1')) + nmea(rmc("120000.00", "4807.03812", "N")));
  ASSERT_TRUE(fake::wait_until([&] { return log.contains("FIX RMC : AUTONOMOUS"); }));
  EXPECT_EQ(read_pair(), 3);   // GGA 12:00:01 and RMC 12:00:00 do not pair
  send(nmea(rmc("120001.00", "4807.03812", "N")));
  vbs_gps_position_t p{};
  // The record starts zeroed, so a quality of 1 can only come from the pair that the second RMC
  // completed with the GGA already stored.
  ASSERT_TRUE(fake::wait_until([&] {
    vbs_gps_read_position(&p);
    return p.quality == 1;
  }));
  EXPECT_EQ(p.latitude, 4811730);
  EXPECT_EQ(p.satellites, 8);
  app_gps_survey(p.quality, p.latitude, p.longitude, static_cast<int16_t>(p.altitude), p.satellites, 1);
  EXPECT_EQ(app_gps_status(), 2);
  // The starting values differ from the expected ones, so the checks fail if app_gps_info leaves
  // one unwritten. It also accepts null for outputs the caller doesn't want.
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
  // Waiting for the end of the restart, not just its announcement, keeps the next bytes from being
  // sent in the middle of it.
  ASSERT_TRUE(fake::wait_until([&] { return log.contains("GPS module has been restarted"); }));
  // The refused RMC must not have been stored as half of a pair.
  EXPECT_EQ(read_pair(), 3);
  send("\n$GLGGA,1*00");   // a line end without a start, then garbage
  ASSERT_TRUE(fake::wait_until([&] { return log.contains("End of frame but no start : skip"); }));
  // A receiver speaking its binary protocol: no line end for more than VBS_GPS_GARBAGE_MAX bytes.
  std::string binary;
  // The bytes alternate 0x62 and 0xb5. Neither is "$" or a line end, so the reader finds no frame
  // in them and its count of garbage grows past the limit.
  for (int i = 0; i < 200; ++i) binary += static_cast<char>(i % 2 ? 0xb5 : 0x62);
  send(binary);
  ASSERT_TRUE(fake::wait_until([&] { return log.contains("b rec and no EOF(still in bin mode)"); }));
  // The leading line end closes off the garbage, so the GGA starts a frame of its own.
  send("\n" + nmea(gga("120002.00", '1')) + nmea(rmc("120002.00", "4807.03812", "N")));
  EXPECT_TRUE(fake::wait_until([&] { return read_pair() == 2; }));   // NMEA again
}

// What the receiver reports becomes the GPS status of the survey: a fix (1, 2, 6), no fix (0),
// anything else unknown; RMC and GGA that disagree about the fix give no position at all.
TEST_F(GpsPort, FixQualityOfThePairGivesTheStatus) {
  struct Step {
    char quality;
    char mode;
    // 2 stands for a fix, 1 for no fix and 0 for unknown. Quality 3 shows that an unknown status
    // can still come with a position.
    int status;
    int32_t latitude;
  } steps[] = {
      {'1', 'A', 2, 4811730}, {'0', 'N', 1, 4811730}, {'6', 'E', 2, 4811730},
      {'2', 'D', 2, 4811730}, {'3', 'A', 0, 4811730}, {'0', 'A', 1, 0},   // disagree: zero record
  };
  // Each step gets its own time, which tells its pair from the one before. The value goes into the
  // time as two digits, so it must stay between 10 and 59.
  int second = 20;
  for (const Step& s : steps) {
    std::string time = "1400" + std::to_string(second++) + ".00";
    send(nmea(gga(time.c_str(), s.quality)) + nmea(rmc(time.c_str(), "4807.03812", "N", "150326", s.mode)));
    vbs_gps_gga_t g{};
    ASSERT_TRUE(fake::wait_until([&] {
      // The previous step's pair may still be the one read, so a result of 2 is not enough and the
      // time must match. The increment has already run: the first step sends 140020.00, second is
      // then 21, and (21 - 1) * 100 = 2000 centiseconds.
      return read_pair(nullptr, &g) == 2 && g.time.centiseconds == static_cast<uint16_t>((second - 1) * 100);
    })) << time;
    vbs_gps_position_t p{};
    vbs_gps_read_position(&p);
    EXPECT_EQ(p.latitude, s.latitude) << time;
    app_gps_survey(p.quality, p.latitude, p.longitude, static_cast<int16_t>(p.altitude), p.satellites, 1);
    EXPECT_EQ(app_gps_status(), s.status) << time;
  }
}

// A subscriber task: records the sentences the reader posts to it, for the life of the process.
struct Subscriber {
  std::mutex mutex;
  // Filled by the task and read by the tests, so it is touched only with the mutex held.
  std::vector<std::pair<int, std::string>> received;   // kind, sentence
  vos_thread_t* task = nullptr;
  vbs_gps_client_t* client = nullptr;
  static uint32_t run(vos_thread_t* self, void* argument) {
    auto* s = static_cast<Subscriber*>(argument);
    for (;;) {
      void* block = nullptr;
      if (vos_os_wait_msg_to_thread(self, &block) != 1) continue;
      auto* m = static_cast<vbs_gps_message_t*>(block);
      // The event number and the context are those given at subscription, so a message meant for
      // something else is not recorded.
      if (m->callback.event == 7 && m->callback.context == s) {
        std::lock_guard<std::mutex> lock(s->mutex);
        // Copies by length, without relying on a terminator, and before the block that holds the
        // sentence is freed.
        s->received.emplace_back(m->kind, std::string(m->sentence, m->length));
      }
      // The task owns each block it receives and frees it whether or not it was recorded.
      vos_os_free(&block);
    }
    return 0;
  }
  static Subscriber& instance() {
    static Subscriber* s = [] {
      auto* n = new Subscriber;
      // The task must exist before the callback below is built, since the callback names it as the
      // receiver. The object is never deleted because the task keeps using it.
      n->task = vos_os_create_thread(run, 6, "gps subscriber", n);
      vbs_gps_client_create(&n->client);
      vbs_gps_callback_t callback{n->task, 7, n};
      vbs_gps_nmea_subscribe(n->client, VBS_GPS_GSV, &callback);
      vbs_gps_nmea_subscribe(n->client, VBS_GPS_ZDA, &callback);
      vbs_gps_nmea_subscribe(n->client, VBS_GPS_RMC, &callback);
      return n;
    }();
    return *s;
  }
  std::vector<std::pair<int, std::string>> take() {
    // The lock is held until the returned vector has been built, and moving out of the list leaves
    // it empty, so a sentence is handed out once.
    std::lock_guard<std::mutex> lock(mutex);
    return std::move(received);
  }
};

TEST_F(GpsPort, SubscribersReceiveTheirKindsAsMessages) {
  Subscriber& sub = Subscriber::instance();
  ASSERT_NE(sub.task, nullptr);
  // Drops what earlier tests left behind, since the subscriber outlives them.
  sub.take();
  std::string gsv = nmea("GPGSV,1,1,01,07,40,083,46"), zda = nmea("GNZDA,201530.00,04,07,2026,00,00"),
              r = nmea(rmc("201530.00", "4807.03812", "N")), vtg = nmea("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K,A");
  // The VTG goes first, so if it were delivered by mistake it would arrive before the other three
  // and show up in the comparison. The GN prefix on the ZDA checks that the kind doesn't depend on
  // the talker.
  send(vtg + gsv + zda + r);
  std::vector<std::pair<int, std::string>> got;
  ASSERT_TRUE(fake::wait_until([&] {
    // Each take() empties the list, so sentences arriving across several polls are gathered here
    // in order.
    for (auto& m : sub.take()) got.push_back(m);
    return got.size() >= 3;
  }));
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{
                     {VBS_GPS_GSV, gsv}, {VBS_GPS_ZDA, zda}, {VBS_GPS_RMC, r}}));   // not VTG
}

// The receiver's fix mode is reported when it changes, not for every RMC.
TEST_F(GpsPort, FixModeReportedOnChange) {
  struct Step {
    char mode;
    const char* line;   // nullptr: nothing new
  } steps[] = {{'E', "FIX RMC : ESTIMATED"}, {'E', nullptr},  {'D', "FIX RMC : DIFFERENTIAL"},
               {'N', "FIX RMC : NO FIX"},    {'N', nullptr},  {'S', "FIX RMC : UNKNOWN"},
               {'A', "FIX RMC : AUTONOMOUS"}, {'A', nullptr}};   // the other tests leave A or nothing
  // Makes sure the ZDA subscription exists before the first sentence is sent, also when this test
  // runs alone.
  Subscriber::instance();
  int second = 10;
  for (const Step& s : steps) {
    log.clear();
    std::string time = "1200" + std::to_string(second++) + ".00";
    std::string sentence = nmea(rmc(time.c_str(), "4807.03812", "N", "150326", s.mode));
    send(sentence + nmea("GPZDA," + time + ",04,07,2026,00,00"));   // the ZDA marks the RMC as handled
    // The absence of a log line proves something only once the RMC has been handled. The reader
    // takes sentences in order, so the arrival of the ZDA with this step's time settles that.
    ASSERT_TRUE(fake::wait_until([&] {
      std::lock_guard<std::mutex> lock(Subscriber::instance().mutex);
      for (const auto& m : Subscriber::instance().received)
        if (m.second.find(time) != std::string::npos && m.first == VBS_GPS_ZDA) return true;
      return false;
    })) << time;
    size_t fixes = 0;
    // Counting the lines, and not just looking for one, also catches a change that is reported
    // twice.
    for (const std::string& l : log.lines()) fixes += l.find("FIX RMC : ") != std::string::npos;
    EXPECT_EQ(fixes, s.line ? 1u : 0u) << s.mode;
    if (s.line) {
      EXPECT_TRUE(log.contains(s.line)) << s.mode;
    }
  }
}

// A GLONASS RMC and GGA are stored, but the pair read takes GPS and combined sentences only.
TEST_F(GpsPort, GlonassPairIsNotRead) {
  std::string r = rmc("130000.00", "4807.03812", "N"), g = gga("130000.00", '1');
  // Turns GPRMC into GLRMC, and the next line GPGGA into GLGGA. This happens before nmea() adds
  // the checksum, so the sentences are valid and only their talker differs.
  r[1] = 'L';
  g[1] = 'L';
  send(nmea(r) + nmea(g));
  // Any result but 3 ends the wait, so a pair wrongly accepted with 2 fails at the check below and
  // not by a timeout.
  ASSERT_TRUE(fake::wait_until([&] { return read_pair() != 3; }));
  EXPECT_EQ(read_pair(), -1);
}

}  // namespace
