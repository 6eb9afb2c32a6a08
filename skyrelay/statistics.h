// skyrelay's own counters, shared by every service and reported by the control endpoint.
#pragma once

#include <atomic>
#include <cstdint>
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
};

// Adds one to a counter (wrapping).
void increment(std::atomic<uint32_t>& counter);
// Reads a counter once.
uint32_t value(const std::atomic<uint32_t>& counter);
