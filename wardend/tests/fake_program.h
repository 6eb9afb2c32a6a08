// The program's frame around wardend's feature modules, replaced by recorders for their tests:
// what goes to the SNMP extension (zvp sends and notifications, in place of the application's
// sender), and the program's part of the context's table (app_ctx.features), filled before the
// first test: the context close (counted), no GSM strength and a fixed serving cell, the status
// LED and the WAN backup of wardend_ops. The answers (app_snmp_get_param), the SET handling and
// the scheduler's message queue are the real ones, above these recorders. A test starts the
// scheduler task itself and stores it in app_ctx.scheduler, and sets the simulation flag there.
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
