// skyrelay's own counters, shared by every service and reported by the control endpoint.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

// Each counter is an independent tally: incremented by its writer's thread with relaxed
// ordering and read without a lock. The two texts are written before the services start.
struct Statistics {
    std::atomic<uint32_t> uplink_forwarded{0};
    std::atomic<uint32_t> uplink_sent{0};
    std::atomic<uint32_t> uplink_acknowledged{0};
    std::atomic<uint32_t> heartbeat_sent{0};
    std::atomic<uint32_t> heartbeat_acknowledged{0};
    std::atomic<uint32_t> ping_status_sent{0};
    std::atomic<uint32_t> ping_status_acknowledged{0};
    std::atomic<uint32_t> downlink_received{0};
    std::atomic<uint32_t> downlink_acknowledged{0};
    std::atomic<uint32_t> lorawan_uplink_msg_recv{0};
    std::atomic<uint32_t> lorawan_uplink_msg_sent{0};
    std::atomic<uint32_t> join_req_recv{0};
    std::atomic<uint32_t> join_req_sent{0};
    std::string devaddr_filter;
    std::string join_eui_filter;
    // Uplinks lost inside skyrelay, reported after the two texts, one counter per stage:
    // - missed: published by radiod but never received (the subscription's queue overflowed, or
    //   radiod's publisher dropped them): gaps in radiod's message ids;
    // - dropped: dropped by skyrelay (the oldest of the backlog, beyond its limit or for room in
    //   a full file system; id collisions; uplinks that can never be sent; a send that failed
    //   with nothing keeping the uplink);
    // - unacknowledged: sent without a copy in the backlog and not acknowledged in time (maybe
    //   received by the network server, maybe not).
    std::atomic<uint32_t> uplink_missed{0};
    std::atomic<uint32_t> uplink_dropped{0};
    std::atomic<uint32_t> uplink_unacknowledged{0};
};

// Adds one to a counter (wrapping).
void increment(std::atomic<uint32_t>& counter);
// Reads a counter once.
uint32_t value(const std::atomic<uint32_t>& counter);

// radiod's counters as its "get_statistics" call reports them; a field is present when the
// reply named it.
struct RadiodStatistics {
    std::optional<uint32_t> uplink_received;
    std::optional<uint32_t> uplink_invalid;
    std::optional<uint32_t> uplink_valid;
    std::optional<uint32_t> uplink_bytes_received;
    std::optional<uint32_t> downlink_requested;
    std::optional<uint32_t> downlink_scheduled;
    std::optional<uint32_t> downlink_transmitted;
    std::optional<uint32_t> downlink_bytes_transmitted;
    std::optional<float> gps_latitude;
    std::optional<float> gps_longitude;
    std::optional<int32_t> gps_altitude;
    std::optional<uint32_t> gps_lost_pulse;
    std::optional<float> radio_temperature;
    std::optional<uint32_t> version_fpga;
    std::optional<uint32_t> version_dsp;
    std::optional<std::string> version_hal;
};
