// The radio side's heavy duties: the interferer detector's worst sweep (500 bins in alternating
// runs, every run a new interferer, for each of 4 slot modems) and the hourly statistics export
// (24 full slots of 4 modems with their whole histograms and interferers: JSON and gzip), with
// the export's peak heap in the JSON library and the process's peak resident size.
// Directory of the export: WARDEND_BENCH_TMPFS (default /dev/shm).
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app_stats.h"
#include "detector.h"
#include "vos_mem.h"

namespace {

constexpr int MODEMS = 4;
constexpr uint32_t BINS = 500;

void BM_DetectorWorstSweep(benchmark::State& state) {
  std::vector<detector_t> detectors(MODEMS);
  for (auto& d : detectors) {
    detector_init(&d, 863000000, 863000000 + BINS * 200000, BINS, 200000);
    detector_set_duration_threshold(&d, 0);
  }
  // Alternating runs: 250 single-bin interferers per sweep, shifted by one bin at every sweep so
  // that each sweep both matches and creates interferers until the table is full.
  std::vector<uint8_t> even(BINS), odd(BINS);
  for (uint32_t i = 0; i < BINS; ++i) {
    even[i] = i % 2 ? 130 : 40;
    odd[i] = i % 2 ? 40 : 130;
  }
  uint64_t sweeps = 0;
  for (auto _ : state) {
    for (auto& d : detectors) detector_run_analysis(&d, (sweeps & 1) ? odd.data() : even.data(), 1000);
    ++sweeps;
  }
  state.counters["interferers"] = detectors[0].nb_interferers;
  state.counters["modem_sweeps/s"] = benchmark::Counter(static_cast<double>(sweeps * MODEMS), benchmark::Counter::kIsRate);
  for (auto& d : detectors) detector_free(&d);
}
BENCHMARK(BM_DetectorWorstSweep)->Unit(benchmark::kMicrosecond);

std::atomic<size_t> json_heap{0}, json_peak{0};

void* counting_malloc(size_t size) {
  size_t* p = static_cast<size_t*>(malloc(size + sizeof(size_t)));
  if (!p) return nullptr;
  *p = size;
  const size_t now = json_heap += size;
  size_t peak = json_peak;
  while (now > peak && !json_peak.compare_exchange_weak(peak, now)) {
  }
  return p + 1;
}

void counting_free(void* ptr) {
  if (!ptr) return;
  size_t* p = static_cast<size_t*>(ptr) - 1;
  json_heap -= *p;
  free(p);
}

void fill_slots() {
  for (int k = 0; k < APP_STATS_SLOTS; ++k) {
    app_stats_slot* s = app_stats_slot_at(k);
    app_stats_stamp(s, 1797321600 + 3600 * k);
    s->nbModems = MODEMS;
    for (int m = 0; m < MODEMS; ++m) {
      app_rf_stats& r = s->modemStats[m];
      snprintf(r.serial_number, sizeof r.serial_number, "SERIAL%08d", m);
      r.freq_min = 863000000;
      r.freq_step = 200000;
      r.nb_steps = APP_MODEM_HIST_STEPS;
      for (int st = 0; st < APP_MODEM_HIST_STEPS; ++st)
        for (int c = 0; c < APP_MODEM_HIST_CLASSES; ++c) r.histogram[st][c] = static_cast<uint16_t>(60000 + st + c);
      r.nb_interferers = APP_MODEM_RF_INTERFERERS;
      for (int i = 0; i < APP_MODEM_RF_INTERFERERS; ++i)
        r.interferers[i] = {863000000u + 200000u * i, 863200000u + 200000u * i, -95, -80, 37, {0, 0, 0}};
    }
  }
}

void BM_HourlyExport(benchmark::State& state) {
  const char* base = getenv("WARDEND_BENCH_TMPFS");
  const std::string path = std::string(base && *base ? base : "/dev/shm") + "/wardend-bench-stats.json";
  app_init_stats_list("/nonexistent/stats.ser");
  fill_slots();
  json_set_alloc_funcs(counting_malloc, counting_free);
  json_peak = 0;
  for (auto _ : state) {
    if (app_stats_to_json(path.c_str(), 0, APP_STATS_SLOTS) != 1) {
      state.SkipWithError("export failed");
      break;
    }
  }
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  state.counters["json_peak_KiB"] = static_cast<double>(json_peak) / 1024;
  state.counters["maxrss_KiB"] = static_cast<double>(usage.ru_maxrss);
  remove((path + ".gz").c_str());
  app_free_stats();
}
BENCHMARK(BM_HourlyExport)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
