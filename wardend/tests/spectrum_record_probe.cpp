// The modem manager on its own, for the spectrum-record tests: reads the board description,
// starts the modem tasks, starts one record on LOCATION (default 1) and waits for the record to
// be handed to the upload, which here prints the compressed file's path. Then prints the hourly
// RF statistics as one JSON line "rf {...}" (modems, the non-zero histogram counters by step,
// the interferers); on the base station it then stops the slot modems' tasks and waits until
// they have left.
//
//     spectrum_record_probe DURATION_S TRANSACTION_ID [LOCATION [DETECTOR_DURATION_S]]
//
// DETECTOR_DURATION_S goes into the variable store as the interferer duration threshold before
// the tasks start. Exits 0 once the record was handed over, 1 when it was not within
// DURATION_S + 60 s or a task did not leave.
#include <nlohmann/json.hpp>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app_modem.h"
#include "vos_var.h"
#include "vos_mem.h"

namespace {
std::mutex mutex;
std::condition_variable pushed;
int pushed_modem = -1;

// In place of the spectrum commands' upload: a report of the finished file.
int report_push(int modem) {
  char path[64];
  app_modem_record_path(modem, 1, path, sizeof path);
  printf("pushed %d %s\n", modem, path);
  fflush(stdout);
  std::lock_guard<std::mutex> lock(mutex);
  pushed_modem = modem;
  pushed.notify_all();
  return 1;
}

void print_rf_stats() {
  static app_rf_stats blocks[APP_MODEM_MAX];
  uint16_t count = 0;
  app_modem_get_rf_stats(&count, blocks);
  nlohmann::json modems = nlohmann::json::array();
  for (uint16_t i = 0; i < count; ++i) {
    const app_rf_stats& b = blocks[i];
    nlohmann::json steps = nlohmann::json::object();
    for (int s = 0; s < APP_MODEM_HIST_STEPS; ++s)
      for (int c = 0; c < APP_MODEM_HIST_CLASSES; ++c)
        if (b.histogram[s][c] != 0) steps[std::to_string(s)][std::to_string(c)] = b.histogram[s][c];
    nlohmann::json interferers = nlohmann::json::array();
    for (uint32_t k = 0; k < b.nb_interferers; ++k)
      interferers.push_back({b.interferers[k].freq_min, b.interferers[k].freq_max, b.interferers[k].avg_rssi,
                             b.interferers[k].max_rssi, b.interferers[k].duty_cycle});
    modems.push_back({{"serial", b.serial_number}, {"nb_steps", b.nb_steps}, {"steps", steps},
                      {"interferers", interferers}});
  }
  printf("rf %s\n", modems.dump().c_str());
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) return 2;
  const unsigned duration = static_cast<unsigned>(atoi(argv[1]));
  const int location = argc > 3 ? atoi(argv[3]) : 1;
  openlog("probe", LOG_PERROR, LOG_LOCAL5);
  vos_os_init();
  if (argc > 4) {
    vos_var_init("/tmp");
    vos_var_set_u32("configuration.lan.interferers.duration_threshold", static_cast<uint32_t>(atoi(argv[4])));
  }
  app_modem_init(app_modem_read_board_info(APP_MODEM_BOARD_INFO));
  app_modem_set_record_done(report_push);
  if (app_modem_count() < 1) return 1;
  app_modem_start_tasks();
  app_modem_spectrum_start(location, duration, argv[2]);
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!pushed.wait_for(lock, std::chrono::seconds(duration + 60), [] { return pushed_modem >= 0; })) return 1;
  }
  print_rf_stats();
  // A single-module gateway's task notices its stop only at its next scan result, and none
  // comes once the scan has stopped: only slot modems are waited for.
  app_modem_table_t* table = app_modem_table();
  if (table->platform != APP_MODEM_PLATFORM_BASE_STATION) return 0;
  app_modem_stop_tasks();
  // A task clears its stop flag when it leaves.
  for (int tries = 0; tries < 300; ++tries) {
    bool running = false;
    for (int i = 0; i < table->count; ++i) running = running || table->modems[i].stop_flag != 0;
    if (!running) return 0;
    usleep(100 * 1000);
  }
  return 1;
}
