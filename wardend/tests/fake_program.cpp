#include "fake_program.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "app_context.h"
#include "app_snmp_send.h"
#include "app_log.h"
#include "snmp_notification.h"
#include "vos_mem.h"
#include "vos_thread.h"

namespace fake {
namespace {
std::mutex m;
std::condition_variable changed;
std::vector<Sent> g_sent;
std::vector<int> g_notifications;
std::vector<std::string> g_ext;
std::vector<std::string> g_values;
int g_close = 0;
}  // namespace

template <typename F>
void record(F f) {
  {
    std::lock_guard<std::mutex> lock(m);
    f();
  }
  changed.notify_all();
}

template <typename T>
T copy(const T& v) {
  std::lock_guard<std::mutex> lock(m);
  return v;
}

std::vector<Sent> sent() { return copy(g_sent); }
std::vector<int> notifications() { return copy(g_notifications); }
std::vector<std::string> ext_texts() { return copy(g_ext); }
std::vector<std::string> notification_values() { return copy(g_values); }
int close_context_calls() { return copy(g_close); }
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

int snmp_send_notification(int index, const char*, const char* value) {
  fake::record([&] {
    fake::g_notifications.push_back(index);
    fake::g_values.push_back(value ? value : "");
  });
  return 1;
}

int snmp_send_notification_async(int index, const char*, const char*, unsigned) {
  fake::record([&] { fake::g_notifications.push_back(index); });
  return 1;
}

int snmp_send_notification_ext(int index, const char* first, const char* second) {
  fake::record([&] {
    fake::g_notifications.push_back(index);
    fake::g_ext.push_back(std::string(first ? first : "") + "|" + (second ? second : ""));
  });
  return 1;
}

app_context app_ctx;

void app_close_context(uint32_t code) {
  APP_INFO("context closed (%d)!\n", static_cast<int>(code));
  fake::record([] { ++fake::g_close; });
}

// No oFono client in these tests: the scheduler reads no GSM strength, and a fixed cell.
int app_scheduler_gsm_strength() { return -1; }
int app_scheduler_gsm_cell(char* out, size_t room) {
  snprintf(out, room, "%s", fake::kServingCell);
  return 0;
}

int app_scheduler_send_msg(uint8_t code) {
  vos_thread_t* t = app_ctx.scheduler;
  void* message = nullptr;
  if (!t || !vos_os_calloc(&message, APP_SCHEDULER_MSG_SIZE)) return -1;
  *static_cast<uint8_t*>(message) = code;
  if (vos_os_send_msg_to_thread(t, message) != 1) {
    vos_os_free(&message);
    return -1;
  }
  return 0;
}
