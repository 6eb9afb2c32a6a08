/*
 * Keeps one record of what the code under test sends: the replaced senders append to shared
 * vectors through record, which changes them under the mutex m and then signals changed. The
 * readers work on copies taken under the same mutex, so a test can look while other threads still
 * send. A global environment registered at static initialisation fills app_ctx.features before the
 * first test.
 */
#include "fake_program.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <gtest/gtest.h>

#include "app_context.h"
#include "app_hw.h"
#include "app_log.h"
#include "app_snmp_send.h"
#include "app_watchdog.h"
#include "snmp_notification.h"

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

// f runs with m held and m is not recursive, so f may touch the vectors directly but must not call
// record or a reader such as sent().
template <typename F>
void record(F f) {
  {
    std::lock_guard<std::mutex> lock(m);
    f();
  }
  changed.notify_all();
}

// The returned value is built before the guard is destroyed, so the whole copy happens under m.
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
// Later payloads override earlier ones; within one payload the first match counts. For attribute
// "a", the payload <x a="7" b="8"/> gives 7.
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
// The condition runs without m, because it may call the readers, which lock it. A record made
// between that check and the wait signals nobody, so the wait is cut to 20 ms and the condition
// tried again. It is evaluated at least once, even with a limit of zero.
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

// Both texts become one entry joined by "|", a null one as empty: "a" and null give "a|".
int snmp_send_notification_ext(int index, const char* first, const char* second) {
  fake::record([&] {
    fake::g_notifications.push_back(index);
    fake::g_ext.push_back(std::string(first ? first : "") + "|" + (second ? second : ""));
  });
  return 1;
}

namespace {

// The program's part of the table, as these tests need it.
class Program : public ::testing::Environment {
 public:
  void SetUp() override {
    app_features& f = app_ctx.features;
    f.close_context = [](uint32_t code) {
      APP_INFO("context closed (%d)!\n", static_cast<int>(code));
      fake::record([] { ++fake::g_close; });
    };
    f.gsm_strength = [](int*) { return APP_RESULT_REFUSED; };
    f.gsm_cell = [](char* out, size_t room) {
      snprintf(out, room, "%s", fake::kServingCell);
      return APP_RESULT_OK;
    };
    // The two wrapped calls report success differently, 0 for the LED and 1 for the backup; both
    // are mapped to the table's results.
    f.set_led = [](app_led pattern) { return set_led_state(pattern) == 0 ? APP_RESULT_OK : APP_RESULT_FAILED; };
    f.wan_configuration_backup = [] { return app_wan_configuration_backup() == 1 ? APP_RESULT_OK : APP_RESULT_FAILED; };
  }
};
::testing::Environment* const program = ::testing::AddGlobalTestEnvironment(new Program);

}  // namespace
