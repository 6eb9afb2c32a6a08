#include "fake_program.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "app_config.h"
#include "app_monitor.h"
#include "app_notify.h"
#include "app_program.h"
#include "app_scheduler.h"
#include "app_watchdog.h"

namespace fake {
namespace {
std::mutex m;
std::condition_variable changed;
std::vector<Sent> g_sent;
std::vector<int> g_notifications;
std::vector<std::string> g_ext;
std::vector<std::string> g_values;
int g_stats_slots = 0;
int g_vpn_restarts = 0;
int g_close = 0;

template <typename F>
void record(F f) {
  {
    std::lock_guard<std::mutex> lock(m);
    f();
  }
  changed.notify_all();
}
}  // namespace

bool simulation = false;
int gsm_strength = -1;

std::vector<Sent> sent() {
  std::lock_guard<std::mutex> lock(m);
  return g_sent;
}
std::vector<int> notifications() {
  std::lock_guard<std::mutex> lock(m);
  return g_notifications;
}
std::vector<std::string> ext_texts() {
  std::lock_guard<std::mutex> lock(m);
  return g_ext;
}
int close_context_calls() {
  std::lock_guard<std::mutex> lock(m);
  return g_close;
}
std::vector<std::string> notification_values() {
  std::lock_guard<std::mutex> lock(m);
  return g_values;
}
int vpn_restarts() {
  std::lock_guard<std::mutex> lock(m);
  return g_vpn_restarts;
}
int stats_slots() {
  std::lock_guard<std::mutex> lock(m);
  return g_stats_slots;
}
int count_notifications(int index) {
  int n = 0;
  for (int i : notifications()) n += i == index;
  return n;
}
std::string last_answer(const std::string& attribute) {
  std::string found;
  const std::string key = attribute + "=\"";
  for (const Sent& s : sent()) {
    size_t at = s.payload.find(key);
    if (at == std::string::npos) continue;
    at += key.size();
    found = s.payload.substr(at, s.payload.find('"', at) - at);
  }
  return found;
}
void clear() {
  record([] {
    g_sent.clear();
    g_notifications.clear();
    g_ext.clear();
    g_values.clear();
    g_close = 0;
    g_stats_slots = 0;
    g_vpn_restarts = 0;
  });
}
bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    std::unique_lock<std::mutex> lock(m);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    changed.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}
}  // namespace fake

int app_snmp_send_msg(const char* payload, const char* file, int) {
  fake::record([&] { fake::g_sent.push_back({payload ? payload : "", file ? file : ""}); });
  return 1;
}

void snmp_send_notification_async(int index, const char*, const char*, int) {
  fake::record([&] { fake::g_notifications.push_back(index); });
}

int snmp_send_notification(int index, const char*, const char* value) {
  fake::record([&] {
    fake::g_notifications.push_back(index);
    fake::g_values.push_back(value ? value : "");
  });
  return 1;
}

int snmp_send_notification_ext(int index, const char* first, const char* second) {
  fake::record([&] {
    fake::g_notifications.push_back(index);
    fake::g_ext.push_back(std::string(first ? first : "") + "|" + (second ? second : ""));
  });
  return 1;
}

void app_close_context(int) {
  fake::record([] { ++fake::g_close; });
}
void app_modem_stop_tasks() {}
void app_modem_power_down_all() {}
int app_is_simulation() { return fake::simulation ? 1 : 0; }
int app_scheduler_gsm_strength() { return fake::gsm_strength; }
void app_swap_stats(time_t) {
  fake::record([] { ++fake::g_stats_slots; });
}
void app_vpn_restart_start() {
  fake::record([] { ++fake::g_vpn_restarts; });
}
