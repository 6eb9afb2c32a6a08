// What the wardend program provides to its feature modules, replaced by recorders for the tests
// of the transfers, the update, the file exchange, the remote command and the watchdog: zvp
// sends, notifications, the context close, the modem stop, the simulation flag, the GSM signal,
// the statistics slots and the VPN restarts. Everything recorded is guarded by one mutex; wait_until waits for a recorded event.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace fake {

struct Sent {
  std::string payload;
  std::string file;   // empty when none
};

std::vector<Sent> sent();
std::vector<int> notifications();   // indices, async and extended alike, in order
std::vector<std::string> ext_texts();
int close_context_calls();
int count_notifications(int index);
// The last value answered under attribute, or "" when none.
std::string last_answer(const std::string& attribute);
void clear();
// Called by the recorders after every record, and checked at least every 20 ms.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::seconds limit = std::chrono::seconds(60));

// The values of the notifications sent at once (snmp_send_notification), in order.
std::vector<std::string> notification_values();
int stats_slots();
int vpn_restarts();

extern bool simulation;
extern int gsm_strength;
}  // namespace fake
