// An in-process stand-in of the system-settings service and of the zvp side, for the tests
// of the defaults (app_config_set_hooks(fake_tconf_hooks())). It answers from the fields of its
// context; every push to the SNMP side is recorded as one text. Extend it by adding a field per value the real service reports.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "app_config.h"

struct app_tconf {
  bool up = true;   // false: every call fails, as when the service is not running
  int method = 1;
  std::string address, netmask, gateway, dns1, dns2;
  bool has_wifi = false;
  std::string ssid, passphrase;
  std::vector<std::array<std::string, 5>> gsm;   // mcc, mnc, apn, login, password
  int eth_prio = 1, wifi_prio = 2, gsm_prio = 3;
  std::vector<std::pair<std::string, int>> ntp;
};

// "get <attribute> <variable>" or "send <payload>", in order.
extern std::vector<std::string> g_pushed;

// The defaults' hooks: this stand-in's readers, and the pushes recorded in g_pushed.
app_config_hooks fake_tconf_hooks();
