// skyrelay's settings: built-in defaults, then every TOML file of the command line read over
// them in order. Read-only once the services start.
#pragma once

#include "range.h"
#include "statistics.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

class Configuration {
public:
    Configuration();

    // Reads one TOML file over the record; false (after one error record) when the file cannot
    // be read or a value is out of range. Writes the two filter texts of `statistics`.
    bool parse(const std::string& path, Statistics& statistics);
    // Writes "Using configuration:" and one record per key.
    std::ostream& print(std::ostream& os) const;
    // The first key without which skyrelay cannot work (the network server's two ports), or
    // nothing when the record is complete.
    std::optional<std::string> missing() const;

    uint64_t gateway_id = 0;
    bool filter_crc_valid = true;
    bool filter_crc_invalid = false;
    bool filter_crc_none = false;
    bool filter_lorawan_downlink = false;
    std::vector<std::string> filter_lorawan_netid{""};
    std::vector<std::string> filter_lorawan_joineui{""};
    std::vector<std::string> filter_lorawan_deveui{""};
    bool filter_lorawan_proprietary = true;
    bool database_enable = false;
    uint32_t database_limit_messages = 200;
    std::chrono::milliseconds database_delay_cooldown{100};
    std::string gwmp_node = "localhost";
    std::chrono::seconds gwmp_timeout{3};
    std::string gwmp_service_uplink = "0";
    std::string gwmp_service_downlink = "0";
    std::chrono::seconds gwmp_period_heartbeat{10};
    std::chrono::seconds gwmp_period_statistics{30};
    uint32_t gwmp_autorestart = 10;
    uint32_t gwmp_limit_datagram = 20000;
    std::string gwmp_radiod_control = "ipc:///var/run/lora/radiod";
    bool gwmp_report_tx_power = false;
    std::vector<std::string> api_uplink{"ipc:///var/run/lora/uplink"};
    std::vector<std::string> api_downlink{"ipc:///var/run/lora/downlink"};
    std::vector<std::string> api_control{"ipc:///var/run/lora/skyrelay"};
    std::vector<std::string> api_filters{""};

    // Derived from the three filter lists.
    RangeSet32 netid_set;
    RangeSet64 joineui_set;
    RangeSet64 deveui_set;
};

// "[ a, b ]"; an empty list and a list of one empty item both print "[  ]".
std::ostream& print_list(std::ostream& os, const std::vector<std::string>& list);
