/*
 * Derives the forwarder's uptime from the modification time of its PID file and counts a start
 * whenever the PID in it changes. The watch thread samples in an endless loop, and the getters
 * read the results under the same mutex.
 */
#include "packetforwarder_stats.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "app_log.h"
#include "vos_thread.h"

namespace {

std::mutex watch_mutex;
// No valid PID equals -1, so the first one seen counts as a start.
long last_pid = -1;
uint32_t uptime = 0;
uint32_t restarts = 0;

long read_pid() {
  FILE* f = fopen(PACKETFORWARDER_PID_FILE, "re");
  if (f == nullptr) return -1;
  long pid = -1;
  // An empty or unreadable content gives -1, which the sampling does not take for a start.
  if (fscanf(f, "%ld", &pid) != 1 || pid <= 0) pid = -1;
  fclose(f);
  return pid;
}

uint32_t _pf_stats_survey(vos_thread_t*, void*) {
  for (;;) {
    packetforwarder_stats_sample();
    sleep(PACKETFORWARDER_POLL_S);
  }
  return 0;
}

}  // namespace

void packetforwarder_stats_sample() {
  struct stat st;
  const bool exists = stat(PACKETFORWARDER_PID_FILE, &st) == 0;
  const long pid = exists ? read_pid() : -1;
  // Locked after the file has been read, so the getters do not wait for file access.
  std::lock_guard<std::mutex> lock(watch_mutex);
  if (exists) {
    const uint32_t age = static_cast<uint32_t>(time(nullptr) - st.st_mtime);
    // An age of 0 or a missing file leaves the last uptime in place.
    if (age != 0) uptime = age;
  }
  if (pid > 0 && pid != last_pid) {
    last_pid = pid;
    restarts++;
    APP_DEBUG("restart: %u\n", restarts);
  }
}

int packetforwarder_stats_add_restart() {
  if (vos_os_create_thread(_pf_stats_survey, 6, "_pf_stats_survey", nullptr) == nullptr) {
    APP_ERROR("Cannot start the packet-forwarder watch\n");
    return -1;
  }
  return 1;
}

uint32_t packetforwarder_stats_uptime() {
  std::lock_guard<std::mutex> lock(watch_mutex);
  return uptime;
}

uint32_t packetforwarder_stats_take_restarts() {
  std::lock_guard<std::mutex> lock(watch_mutex);
  const uint32_t n = restarts;
  restarts = 0;
  return n;
}
