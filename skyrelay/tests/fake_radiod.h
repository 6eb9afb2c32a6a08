// A stand-in for radiod on its three default endpoints, for skyrelay's end-to-end tests and
// benchmark: it publishes uplink containers and events, collects the downlink containers that
// skyrelay pushes, and answers "get_statistics" with figures the test sets (or not at all).
#pragma once

#include "protos/control-statistic.pb.h"
#include "protos/downlink-container.pb.h"
#include "protos/uplink-container.pb.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class FakeRadiod {
public:
    // Binds the uplink publisher and the downlink puller; with `control` also radiod's
    // remote-call endpoint (without it, skyrelay finds no radiod to ask for statistics).
    explicit FakeRadiod(bool control = true);
    ~FakeRadiod();
    FakeRadiod(const FakeRadiod&) = delete;
    FakeRadiod& operator=(const FakeRadiod&) = delete;

    // Waits until a subscriber has subscribed to the uplink publisher.
    bool wait_subscriber(std::chrono::milliseconds timeout);
    bool publish(const proto::uplink::Container& container);
    std::optional<proto::downlink::Container> receive_downlink(std::chrono::milliseconds timeout);

    // The reply to the next "get_statistics" calls; without one, the call is answered FAILED.
    void set_statistics(std::optional<proto::statistic::Reply> reply);
    unsigned statistics_requests() const { return requests.load(); }

    // Endpoints (defaults of radiod).
    static constexpr const char* uplink_endpoint = "ipc:///var/run/lora/uplink";
    static constexpr const char* downlink_endpoint = "ipc:///var/run/lora/downlink";
    static constexpr const char* control_endpoint = "ipc:///var/run/lora/radiod";

private:
    void serve_control();

    void* context = nullptr;
    void* uplink = nullptr;
    void* downlink = nullptr;
    void* control = nullptr;
    std::thread control_thread;
    std::atomic<bool> stopping{false};
    std::atomic<unsigned> requests{0};
    std::mutex mutex;
    std::optional<proto::statistic::Reply> statistics;
};

// A LoRa uplink container with one radio; `payload` is carried as it is.
proto::uplink::Container lora_uplink(uint32_t message_id, const std::string& payload);
// A transmission event for a downlink id with a status.
proto::uplink::Container transmission_event(uint32_t message_id, uint32_t status,
                                            std::optional<float> power = std::nullopt);
