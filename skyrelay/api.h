// skyrelay's side of the radio API: one ZeroMQ context and four sockets. A subscriber takes
// uplinks and events from radiod, a push socket hands it downlinks, a request socket asks it for
// its statistics, and a reply socket serves skyrelay's own control endpoint.
#pragma once

#include "configuration.h"
#include "message.h"
#include "service.h"
#include "statistics.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// What one message of radiod's uplink publisher gives: an uplink or event for the forwarder, a
// message of a kind skyrelay does not take (scan results), or a failure (logged).
enum class Received { message, skipped, failed };
// Parses one serialized proto::uplink::Container and converts it into the message model, with
// `recv_time` (steady-clock milliseconds) as the reception time of all its parts.
Received convert_uplink(const std::string& bytes, int64_t recv_time, message::uplink::Variant& out);

class API : public service::Service {
public:
    // Every blocking receive wakes up this often to notice a stop.
    static constexpr std::chrono::milliseconds receive_timeout{200};
    // The longest wait for radiod's answer to "get_statistics": radiod restarts on every
    // configuration commit, and the statistics report goes on without its figures.
    static constexpr std::chrono::milliseconds radiod_timeout{2000};
    // Uplinks and events that the subscription holds while the forwarder is busy; beyond it
    // radiod's publisher drops them without a trace. About a minute of the multi-slot base
    // station's peak (some 700 uplinks/s), a few megabytes at most: room for a slow flash commit
    // or a burst far above the backlog's steady pace.
    static constexpr int uplink_queue = 50000;

    // Throws std::runtime_error when the ZeroMQ context cannot be created.
    API(const Configuration& configuration, Statistics& statistics);
    ~API() override;

    bool start() override;
    // True only while the service runs and its context and all four sockets exist.
    bool running() override;
    // Clears the running flag, wakes the control worker and waits one receive time-out, so that
    // every blocking receive has noticed; the sockets stay open until destruction.
    void stop() override;

    bool subscribe(const std::string& word);
    // Blocks until one uplink or event has been received and converted; false when the service
    // stops or on failure (after one record).
    bool receive(message::uplink::Variant& out);
    // The next uplink or event that the subscription holds already, without waiting; false when
    // none is queued (no record), when the service stops, or on failure (after one record).
    bool receive_queued(message::uplink::Variant& out);
    // Converts and pushes one downlink; retries while radiod does not take it and the service runs.
    bool send(const message::downlink::Variant& message);
    // One "get_statistics" call to radiod, waiting at most radiod_timeout for the answer.
    bool get_statistics(RadiodStatistics& out);
    // One pass of the control worker: one request received and answered.
    bool serve_control();

private:
    bool create_socket(void*& socket, int type);
    bool send_bytes(void* socket, const std::string& bytes,
                    std::optional<std::chrono::steady_clock::time_point> deadline);
    // With `wait` false only a message that is queued already is taken, and none is no failure.
    bool receive_bytes(void* socket, std::string& bytes,
                       std::optional<std::chrono::steady_clock::time_point> deadline, bool wait = true);
    bool receive_uplink(message::uplink::Variant& out, bool wait);
    void count_missed(const message::uplink::Variant& received);

    // Larger steps between radiod's message ids are a restart, not a loss.
    static constexpr uint32_t largest_gap = 1u << 20;
    // proto.event.System.Event STARTED.
    static constexpr uint32_t started_event = 3;
    void close_socket(void*& socket);

    const Configuration& configuration;
    Statistics& statistics;
    void* context = nullptr;
    void* control_socket = nullptr;
    void* downlink_socket = nullptr;
    void* uplink_socket = nullptr;
    void* radiod_socket = nullptr;
    // Used by the uplink worker only.
    const bool whole_stream;
    std::optional<uint32_t> last_id;
};
