// The modem manager of a single-module gateway on its own, for the spectrum-record test: reads
// the board description, starts the modem task, starts one record on location 1 and waits for
// the record to be handed to the upload, which here prints the compressed file's path.
//
//     spectrum_record_probe DURATION_S TRANSACTION_ID
//
// Exits 0 once the record was handed over, 1 when it was not within DURATION_S + 60 s.
#include <nlohmann/json.hpp>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app_modem.h"
#include "vos_mem.h"

namespace {
std::mutex mutex;
std::condition_variable pushed;
int pushed_modem = -1;
}  // namespace

// The upload of the spectrum commands, replaced by a report of the finished file.
int app_snmp_spectrum_push(int modem) {
  char path[64];
  app_modem_record_path(modem, 1, path, sizeof path);
  printf("pushed %d %s\n", modem, path);
  fflush(stdout);
  std::lock_guard<std::mutex> lock(mutex);
  pushed_modem = modem;
  pushed.notify_all();
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const unsigned duration = static_cast<unsigned>(atoi(argv[1]));
  openlog("probe", LOG_PERROR, LOG_LOCAL5);
  vos_os_init();
  app_modem_init(app_modem_read_board_info(APP_MODEM_BOARD_INFO));
  if (app_modem_count() != 1) return 1;
  app_modem_start_tasks();
  app_modem_spectrum_start(1, duration, argv[2]);
  std::unique_lock<std::mutex> lock(mutex);
  const bool done = pushed.wait_for(lock, std::chrono::seconds(duration + 60), [] { return pushed_modem >= 0; });
  return done ? 0 : 1;
}
