// The program's frame around wardend's feature modules, replaced by recorders for their tests:
// what goes to the SNMP extension (zvp sends and notifications), the context (app_ctx, whose
// simulation flag a test sets, and its close, counted) and the scheduler's message queue (the
// task a test starts and stores in app_ctx.scheduler; no GSM strength). The answers
// (app_snmp_get_param) and the SET handling are the real ones, above these recorders.
// Everything recorded is guarded by one mutex; wait_until waits for a recorded event.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace fake {

// The serving cell the program's oFono reading gives in these tests.
constexpr const char* kServingCell = "4660";

struct Sent {
  std::string payload;
  std::string file;   // empty when none
};

std::vector<Sent> sent();
std::vector<int> notifications();   // indices, of every form, in order
std::vector<std::string> ext_texts();
// The values of the notifications sent at once (snmp_send_notification), in order.
std::vector<std::string> notification_values();
int count_notifications(int index);
int close_context_calls();
// The last value answered under attribute, or "" when none.
std::string last_answer(const std::string& attribute);
void clear();
// Checked after every record, and at least every 20 ms.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace fake
