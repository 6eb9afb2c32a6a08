// Save and load of the full variable store (every default, ten GSM contexts), safe save
// (temporary file, fsync, rename) against a plain rewrite in place, on tmpfs and on disk.
// Directories: WARDEND_BENCH_TMPFS (default /dev/shm) and WARDEND_BENCH_DISK (default /var/tmp).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <ftw.h>

#include <cstdio>
#include <string>

#include "app_config.h"
#include "fake_tconf.h"
#include "vos_trace.h"
#include "vos_var.h"

namespace {

// An unset or empty environment variable selects the fallback. mkdtemp replaces the X characters
// inside pattern itself, so pattern holds the real path afterwards. An empty string reports
// failure.
std::string make_dir(const char* env, const char* fallback) {
  const char* base = getenv(env);
  std::string pattern = std::string(base && *base ? base : fallback) + "/wardend-bench-XXXXXX";
  return mkdtemp(pattern.data()) ? pattern : std::string();
}

// FTW_DEPTH visits the contents before their directory, which remove could not delete while it is
// not empty. FTW_PHYS keeps the walk from following symbolic links out of the tree.
void remove_dir(const std::string& dir) {
  nftw(dir.c_str(), [](const char* f, const struct stat*, int, FTW*) { return remove(f); }, 16, FTW_DEPTH | FTW_PHYS);
}

// A store with every default and a full GSM table, saved once.
std::string full_store(benchmark::State& state, const char* env, const char* fallback) {
  std::string dir = make_dir(env, fallback);
  if (dir.empty()) {
    // Marks the benchmark as failed; the callers see the empty path and return before their timing
    // loop.
    state.SkipWithError("no directory");
    return dir;
  }
  app_tconf tconf;
  for (int i = 1; i <= APP_CONFIG_GSM_CONTEXTS; i++)
    tconf.gsm.push_back({"208", std::to_string(i), "apn.example", "user", "password & more"});
  tconf.ntp = {{"0.pool.ntp.org", 12}};
  app_config_set_hooks(fake_tconf_hooks());
  _configuration_setup((dir + "/wardend").c_str(), &tconf);
  return dir;
}

// Reports the size of the saved file beside the timings. It has to run before remove_dir; if the
// file cannot be opened, the counter is left out.
void set_size(benchmark::State& state, const std::string& dir) {
  FILE* f = fopen((dir + "/wardend/var.xml").c_str(), "rb");
  if (!f) return;
  fseek(f, 0, SEEK_END);
  state.counters["bytes"] = static_cast<double>(ftell(f));
  fclose(f);
}

// Only the loop is timed; building the store and removing it stay outside. Both variants write to
// the same var.xml, so their figures compare the way of saving and not the content.
void BM_Save(benchmark::State& state, bool safe, const char* env, const char* fallback) {
  std::string dir = full_store(state, env, fallback);
  if (dir.empty()) return;
  const std::string path = dir + "/wardend/var.xml";
  for (auto _ : state) {
    if (safe) {
      benchmark::DoNotOptimize(vos_var_save());
    } else {
      FILE* f = fopen(path.c_str(), "w");
      benchmark::DoNotOptimize(vos_var_write_stream(f));
      // fclose hands the buffered data to the kernel but does not force it to disk, so this
      // variant does not include the cost of an fsync.
      fclose(f);
    }
  }
  set_size(state, dir);
  vos_var_close();
  remove_dir(dir);
}

void BM_Load(benchmark::State& state, const char* env, const char* fallback) {
  std::string dir = full_store(state, env, fallback);
  if (dir.empty()) return;
  const std::string store = dir + "/wardend";
  for (auto _ : state) benchmark::DoNotOptimize(vos_var_init(store.c_str()));
  set_size(state, dir);
  vos_var_close();
  remove_dir(dir);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Save, safe_tmpfs, true, "WARDEND_BENCH_TMPFS", "/dev/shm")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Save, in_place_tmpfs, false, "WARDEND_BENCH_TMPFS", "/dev/shm")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Save, safe_disk, true, "WARDEND_BENCH_DISK", "/var/tmp")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Save, in_place_disk, false, "WARDEND_BENCH_DISK", "/var/tmp")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Load, tmpfs, "WARDEND_BENCH_TMPFS", "/dev/shm")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Load, disk, "WARDEND_BENCH_DISK", "/var/tmp")->Unit(benchmark::kMicrosecond);

// Written out in place of BENCHMARK_MAIN so that the trace level is set before any benchmark runs.
int main(int argc, char** argv) {
  vos_trace_level(0);   // the load's information lines would swamp the figures
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
