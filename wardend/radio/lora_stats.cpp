/*
 * Each call of lora_stats_compute_values starts a detached thread that asks radiod for its
 * counters once, stores the differences from the previous reading and ends. Two mutexes split the
 * state: thread_mutex covers the thread handle and its running flag, values_mutex the figures that
 * the getters return. A failed attempt leaves figures and previous reading as they were, so the
 * next success covers the whole time since the last one.
 */
#include "lora_stats.h"

#include <pthread.h>

#include <cstdlib>
#include <mutex>

#include "app_log.h"
#include "radiod_protoc.h"

namespace {

std::mutex values_mutex;
// Starts at zero, so the first reading after start-up yields radiod's totals as they stand.
radiod_counters previous{};
uint32_t nb_uplink, nb_downlink, size_uplink, size_downlink;
uint8_t ackr, rxper;

std::mutex thread_mutex;
// Meaningful only while running is true.
pthread_t running_thread;
bool running = false;

struct call_state {
  char* endpoint = nullptr;
  void* socket = nullptr;
};

// Runs on cancellation too: a thread stuck on a silent radiod is cancelled by the next hour's.
void release(void* argument) {
  call_state* s = static_cast<call_state*>(argument);
  if (s->socket != nullptr) radiod_protoc_close(s->socket);
  free(s->endpoint);
  std::lock_guard<std::mutex> lock(thread_mutex);
  // A cancelled thread can get here after its successor was started. Comparing the handles keeps
  // it from clearing the successor's flag.
  if (running && pthread_equal(running_thread, pthread_self())) running = false;
}

void store(const radiod_counters& now) {
  std::lock_guard<std::mutex> lock(values_mutex);
  // Unsigned arithmetic: a radiod restart during the hour gives the difference modulo 2^32.
  nb_uplink = now.uplink_received - previous.uplink_received;
  nb_downlink = now.downlink_transmitted - previous.downlink_transmitted;
  size_uplink = now.uplink_bytes_received - previous.uplink_bytes_received;
  size_downlink = now.downlink_bytes_transmitted - previous.downlink_bytes_transmitted;
  if (now.uplink_received == 0) {
    ackr = rxper = 0;
  } else {
    // Shares of radiod's totals, not of the differences above. The cast drops the fraction: 199
    // valid out of 200 is 99.5, stored as 99.
    ackr = static_cast<uint8_t>(static_cast<double>(now.uplink_valid) / now.uplink_received * 100);
    rxper = static_cast<uint8_t>(static_cast<double>(now.uplink_invalid) / now.uplink_received * 100);
  }
  APP_INFO("new stats available \n");
  // Replaced last, since the differences above need the old reading.
  previous = now;
}

void* thread_lora_stats_compute(void*) {
  APP_INFO("Thread %s created\n", "thread_lora_stats_compute");
  call_state s;
  // The push and pop macros must pair up in the same block, which is why the failures below nest
  // instead of returning early.
  pthread_cleanup_push(release, &s);
  void* context = nullptr;
  // The result is the address length with its terminator, or 0 when the copy failed.
  if (radiod_protoc_ctrl_address(&s.endpoint) < 1) {
    APP_ERROR("Error with radiod controller address \n");
  } else {
    radiod_protoc_context_get(&context);
    if (radiod_protoc_ctrl_connect(context, s.endpoint, &s.socket) != RADIOD_PROTOC_OK) {
      APP_ERROR("Error while connecting to radiod control channel \n");
    } else {
      radiod_counters now{};
      if (radiod_protoc_ctrl_statistics(s.socket, &now) == RADIOD_PROTOC_OK) {
        int old;
        // Cancellation is held off while store has values_mutex and replaces the figures one by
        // one; acting on it midway could leave them half updated.
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
        store(now);
        pthread_setcancelstate(old, nullptr);
      }
    }
  }
  // The argument 1 runs release on the normal path as well.
  pthread_cleanup_pop(1);
  return nullptr;
}

}  // namespace

void lora_stats_compute_values() {
  // Held until running is set, so a thread that finishes at once waits in release and its clearing
  // of the flag comes last.
  std::lock_guard<std::mutex> lock(thread_mutex);
  if (running) {
    APP_INFO("Thread %x already running, stopping previous .. \n", static_cast<unsigned>(running_thread));
    pthread_cancel(running_thread);
    // Cleared here so that a failed pthread_create below leaves the flag false.
    running = false;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The thread is not joined anywhere, so it must be detached for its resources to be returned
  // when it ends.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (pthread_create(&running_thread, &attr, thread_lora_stats_compute, nullptr) != 0)
    APP_ERROR("Cannot start the radio counters thread\n");
  else
    running = true;
  pthread_attr_destroy(&attr);
}

int lora_stats_running() {
  std::lock_guard<std::mutex> lock(thread_mutex);
  return running ? 1 : 0;
}

// Each getter locks for its own value only; a store may fall between two calls, which then return
// figures of different readings.
#define LORA_STATS_GETTER(type, name, value)          \
  type name() {                                       \
    std::lock_guard<std::mutex> lock(values_mutex);   \
    return value;                                     \
  }
LORA_STATS_GETTER(uint32_t, lora_stats_nb_uplink, nb_uplink)
LORA_STATS_GETTER(uint32_t, lora_stats_nb_downlink, nb_downlink)
LORA_STATS_GETTER(uint32_t, lora_stats_size_uplink, size_uplink)
LORA_STATS_GETTER(uint32_t, lora_stats_size_downlink, size_downlink)
LORA_STATS_GETTER(uint8_t, lora_stats_ackr, ackr)
LORA_STATS_GETTER(uint8_t, lora_stats_rxper, rxper)
