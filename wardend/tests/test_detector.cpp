// The interferer detector: when a bin counts as detected, how runs of bins become interferers,
// what a period start keeps, and the limits. Each row of the table is one sequence of sweeps.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "detector.h"

namespace {

constexpr uint32_t BAND_MIN = 863000000;
constexpr uint32_t BIN = 200000;

// One sweep: the negated RSSI of every bin (bins not named sit at -130 dBm), its time, and
// whether the hourly reader restarted the period before it.
struct Sweep {
  std::vector<std::pair<uint32_t, uint8_t>> bins;   // (bin, -dBm)
  uint32_t ms;
  bool restart_before = false;
};

struct Expected {
  uint32_t freq_min, freq_max;
  uint32_t duration;
  uint32_t duty_cycle;
  double max_rssi;
};

struct Case {
  const char* name;
  std::vector<Sweep> sweeps;
  std::vector<Expected> interferers;
};

void run(detector_t* d, const Sweep& s) {
  std::vector<uint8_t> rssi(d->bin_nb, 130);
  for (auto& b : s.bins) rssi[b.first] = b.second;
  if (s.restart_before) d->restart = 1;
  ASSERT_EQ(detector_run_analysis(d, rssi.data(), s.ms), 0);
}

const std::vector<Case> cases = {
    {"-100 dBm for two sweeps of 1000 ms is detected at the second", {{{{3, 100}}, 1000}, {{{3, 100}}, 1000}},
     {{BAND_MIN + 3 * BIN, BAND_MIN + 4 * BIN, 2000, 100, -100}}},
    {"-100 dBm for one sweep only is not yet detected", {{{{3, 100}}, 1000}}, {}},
    {"-101 dBm is never detected", {{{{3, 101}}, 1000}, {{{3, 101}}, 1000}, {{{3, 101}}, 1000}}, {}},
    {"a drop below the threshold starts the time above again",
     {{{{3, 90}}, 1000}, {{}, 1000}, {{{3, 90}}, 1000}}, {}},
    {"two detected bins with one between them are two interferers",
     {{{{3, 90}, {5, 90}}, 1000}, {{{3, 90}, {5, 80}}, 1000}},
     {{BAND_MIN + 3 * BIN, BAND_MIN + 4 * BIN, 2000, 100, -90},
      {BAND_MIN + 5 * BIN, BAND_MIN + 6 * BIN, 2000, 100, -80}}},
    {"adjacent bins form one interferer over their whole range",
     {{{{3, 90}, {4, 70}}, 1000}, {{{3, 90}, {4, 70}}, 1000}},
     {{BAND_MIN + 3 * BIN, BAND_MIN + 5 * BIN, 2000, 100, -70}}},
    {"a new interferer starts with the duration threshold; 2000 of 4000 ms is 50 %",
     {{{}, 1000}, {{}, 1000}, {{{7, 95}}, 1000}, {{{7, 95}}, 1000}},
     {{BAND_MIN + 7 * BIN, BAND_MIN + 8 * BIN, 2000, 50, -95}}},
    {"a held interferer adds each sweep's time",
     {{{{7, 95}}, 1000}, {{{7, 95}}, 1000}, {{{7, 95}}, 1000}, {{{7, 95}}, 1000}},
     {{BAND_MIN + 7 * BIN, BAND_MIN + 8 * BIN, 4000, 100, -95}}},
    {"a run that shifts by one bin is another interferer",
     {{{{3, 90}}, 1000}, {{{3, 90}}, 1000}, {{{3, 90}, {4, 90}}, 1000}, {{{3, 90}, {4, 90}}, 1000}},
     {{BAND_MIN + 3 * BIN, BAND_MIN + 4 * BIN, 3000, 75, -90},
      {BAND_MIN + 3 * BIN, BAND_MIN + 5 * BIN, 2000, 50, -90}}},
    {"a period start keeps the time above: the bin is detected afresh at once",
     {{{{3, 90}}, 1000}, {{{3, 90}}, 1000}, {{{3, 90}}, 1000, true}},
     {{BAND_MIN + 3 * BIN, BAND_MIN + 4 * BIN, 2000, 200, -90}}},
    {"sweeps of 0 ms never reach the duration threshold",
     {{{{3, 90}}, 0}, {{{3, 90}}, 0}}, {}},
};

class DetectorCases : public ::testing::TestWithParam<Case> {};

TEST_P(DetectorCases, Interferers) {
  const Case& c = GetParam();
  detector_t d{};
  ASSERT_EQ(detector_init(&d, BAND_MIN, BAND_MIN + 35 * BIN, 35, BIN), 0);
  for (auto& s : c.sweeps) run(&d, s);
  interferer_t* list = nullptr;
  uint16_t n = 0;
  ASSERT_EQ(detector_getInterferer(&d, &list, &n), 0);
  std::printf("%-80s %u interferer(s)\n", c.name, n);
  ASSERT_EQ(n, c.interferers.size());
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].id, i);
    EXPECT_EQ(list[i].freq_min, c.interferers[i].freq_min);
    EXPECT_EQ(list[i].freq_max, c.interferers[i].freq_max);
    EXPECT_EQ(list[i].duration, c.interferers[i].duration);
    EXPECT_EQ(list[i].duty_cycle, c.interferers[i].duty_cycle);
    EXPECT_DOUBLE_EQ(list[i].max_rssi, c.interferers[i].max_rssi);
  }
  detector_free(&d);
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); }

INSTANTIATE_TEST_SUITE_P(Table, DetectorCases, ::testing::ValuesIn(cases), case_name);

TEST(Detector, InitLimits) {
  struct {
    uint32_t band_min, band_max, bins;
    int result;
  } rows[] = {{BAND_MIN, BAND_MIN + 1, 501, -2}, {BAND_MIN, BAND_MIN, 10, -2}, {BAND_MIN + 1, BAND_MIN, 10, -2},
              {BAND_MIN, BAND_MIN + 500 * BIN, 500, 0}, {BAND_MIN, BAND_MIN + BIN, 0, 0}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.bins);
    detector_t d{};
    EXPECT_EQ(detector_init(&d, r.band_min, r.band_max, r.bins, BIN), r.result);
    detector_free(&d);
  }
  EXPECT_EQ(detector_init(nullptr, 0, 1, 1, 1), -1);
}

TEST(Detector, DefaultsAndThresholds) {
  detector_t d{};
  ASSERT_EQ(detector_init(&d, BAND_MIN, BAND_MIN + BIN, 1, BIN), 0);
  int16_t power = 0;
  uint32_t duration = 0;
  ASSERT_EQ(detector_get_power_threshold(&d, &power), 0);
  ASSERT_EQ(detector_get_duration_threshold(&d, &duration), 0);
  EXPECT_EQ(power, -100);
  EXPECT_EQ(duration, 2000u);
  detector_set_power_threshold(&d, -110);
  detector_set_duration_threshold(&d, 10000);
  detector_get_power_threshold(&d, &power);
  detector_get_duration_threshold(&d, &duration);
  EXPECT_EQ(power, -110);
  EXPECT_EQ(duration, 10000u);
  EXPECT_EQ(detector_get_power_threshold(&d, nullptr), -1);
  EXPECT_EQ(detector_run_analysis(&d, nullptr, 1000), -1);
  EXPECT_EQ(detector_getInterferer(&d, nullptr, nullptr), -1);
  detector_free(&d);
}

TEST(Detector, AveragePowerOfTheSamples) {
  // Three sweeps at -90, -80, -70 dBm then held: the average is taken over the linear powers.
  detector_t d{};
  ASSERT_EQ(detector_init(&d, BAND_MIN, BAND_MIN + BIN, 1, BIN), 0);
  detector_set_duration_threshold(&d, 3000);
  for (uint8_t r : {90, 80, 70}) ASSERT_EQ(detector_run_analysis(&d, &r, 1000), 0);
  interferer_t* list = nullptr;
  uint16_t n = 0;
  detector_getInterferer(&d, &list, &n);
  ASSERT_EQ(n, 1);
  const double mean = (interferer_dbm_to_watts(-90) + interferer_dbm_to_watts(-80) + interferer_dbm_to_watts(-70)) / 3;
  EXPECT_EQ(list[0].nb_samples, 3u);
  EXPECT_NEAR(list[0].avg_rssi, interferer_watts_to_dbm(mean), 1e-9);
  EXPECT_DOUBLE_EQ(list[0].max_rssi, -70);
  detector_free(&d);
}

TEST(Detector, The501stRunOfAPeriodIsIgnored) {
  // 500 bins, alternating detected and quiet bins, one sweep per pattern: the even bins, then
  // the odd ones, add 250 new runs each; the third pattern's runs find the table full.
  detector_t d{};
  ASSERT_EQ(detector_init(&d, BAND_MIN, BAND_MIN + 500 * BIN, 500, BIN), 0);
  detector_set_duration_threshold(&d, 1000);
  std::vector<uint8_t> rssi(500);
  for (int shift = 0; shift < 3; ++shift) {
    for (uint32_t i = 0; i < 500; ++i) rssi[i] = ((i + shift) % 2) ? 130 : 50;
    // Two bins wide from the third position on, so that its runs differ from the first ones.
    if (shift == 2)
      for (uint32_t i = 0; i + 1 < 500; i += 4) rssi[i] = rssi[i + 1] = 50, rssi[i + 2] = rssi[i + 3] = 130;
    ASSERT_EQ(detector_run_analysis(&d, rssi.data(), 1000), 0);
  }
  EXPECT_EQ(d.nb_interferers, 500);
  detector_free(&d);
}

TEST(Interferer, NullRecords) {
  EXPECT_EQ(interferer_reset_interferer(nullptr), -1);
  EXPECT_EQ(interferer_reset_stats(nullptr), -1);
  EXPECT_EQ(interferer_init(nullptr, 0, 0, 0, 0, 0, 0, 0, 0), -1);
  EXPECT_EQ(interferer_increment_dutycycle(nullptr, 1), -1);
  EXPECT_EQ(interferer_update_avg_rssi(nullptr, 1, 1), -1);
  EXPECT_EQ(interferer_update_max_rssi(nullptr, 1), -1);
  EXPECT_EQ(interferer_compute_dutycycle(nullptr, 1), -1);
}

TEST(Interferer, DutyCycleRoundsHalvesAway) {
  struct {
    uint32_t duration, total, percent;
  } rows[] = {{1, 200, 1}, {1, 201, 0}, {2000, 4000, 50}, {0, 0, 0}, {5, 0, 0}, {2, 3, 67}};
  for (auto& r : rows) {
    interferer_t it;
    interferer_reset_interferer(&it);
    it.duration = r.duration;
    interferer_compute_dutycycle(&it, r.total);
    EXPECT_EQ(it.duty_cycle, r.percent) << r.duration << "/" << r.total;
  }
}

}  // namespace
