// GWMP: the UDP datagram protocol between skyrelay and the LoRaWAN network server.
//
// The GWMP service owns two UDP sockets towards the network server (uplink: PUSH_DATA out,
// PUSH_ACK in; downlink: PULL_DATA and TX_ACK out, PULL_ACK and PULL_RESP in), two
// acknowledgement trackers and four workers (acknowledger, heartbeat, statistics, time-out
// checker). The Forwarder sends uplinks and transmission acknowledgements and receives
// downlinks through it.
//
// GWMP knows neither the radio API client nor the backlog: what it needs of them (erasing
// acknowledged or unsendable rows, radiod's statistics) the start-up code hands it as callbacks
// before `start`.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "message.h"
#include "service.h"

class Configuration;
struct RadiodStatistics;
struct Statistics;

// Datagram types (byte 3 of every datagram).
enum : uint8_t {
    GWMP_PUSH_DATA = 0,
    GWMP_PUSH_ACK = 1,
    GWMP_PULL_DATA = 2,
    GWMP_PULL_RESP = 3,
    GWMP_PULL_ACK = 4,
    GWMP_TX_ACK = 5,
};

// The protocol version of every datagram sent, and of every datagram taken.
constexpr uint8_t GWMP_VERSION = 2;

// The receive buffer of the uplink socket: the network server answers every PUSH_DATA, and at
// the highest rate skyrelay sends (one datagram per uplink, some 20 000 a second) a burst of a
// fifth of a second of acknowledgements must wait there while the acknowledger is not scheduled.
constexpr int GWMP_ACK_BUFFER = 4 << 20;

// Size of the header that starts every datagram the gateway sends.
constexpr std::size_t GWMP_HEADER_SIZE = 12;

// Standard base64 with "=" padding; decoding stops at the first character outside the alphabet.
std::string base64_encode(const std::string& bytes);
std::string base64_decode(const std::string& text);

// x with its fractional part rounded to one significant digit (7.25 -> 7.2, 9.04 -> 9.04).
double round_value(double x);

// A float from outside (an RSSI or a temperature that radiod reports) as the integer of a JSON
// member: truncated toward zero and held to the signed 64-bit range, where a plain conversion
// would be undefined; null when it is not a number.
nlohmann::json truncated_integer(double x);

// The compact JSON text of a body: members in ascending key order, no white space. Throws the
// JSON library's error for a string that is not valid UTF-8.
std::string gwmp_serialize(const nlohmann::json& body);

// One "rxpk" object for a LoRa or (G)FSK uplink, the message id appended to `ids`; false with an
// error line for a message that cannot be converted (events, missing data, frequency or
// demodulator). `now_ms` is the steady clock in milliseconds.
bool to_rxpk(const message::uplink::Variant& uplink, nlohmann::json& rxpk, std::vector<uint32_t>& ids);
bool to_rxpk(const message::uplink::Variant& uplink, nlohmann::json& rxpk, std::vector<uint32_t>& ids,
             int64_t now_ms);

// A LoRa downlink from a "txpk" object whose id is the PULL_RESP token; false with an error line.
// A value that the downlink cannot carry as asked (a preamble, frequency, power, rate or time out
// of its field's range) is refused, never wrapped: `refusal` then receives the "txpk_ack" error
// to answer with; it is left alone for every other refusal.
bool parse_lora_txpk(const nlohmann::json& txpk, uint16_t token, message::lora::Downlink& out,
                     std::string* refusal = nullptr);
// The same for an FSK "txpk".
bool parse_fsk_txpk(const nlohmann::json& txpk, uint16_t token, message::gfsk::Downlink& out,
                    std::string* refusal = nullptr);

// The "txpk_ack" member for a transmission event.
nlohmann::json tx_ack_content(const message::event::Transmission& event, bool report_tx_power);

// The text of a token in log lines: four upper-case hexadecimal digits.
std::string token_text(uint16_t token);

class GWMP : public service::Service {
public:
    struct Header {
        uint8_t version = GWMP_VERSION;
        uint16_t token = 0;
        uint8_t identifier = 0;
        uint64_t gateway = 0;
        std::string serialize() const;
    };

    // One UDP endpoint towards the network server. A thread that sends or receives holds a use
    // of the descriptor; a reset waits until no use is held and keeps new ones out until the new
    // descriptor is in place, so a descriptor is never used after it was closed (and possibly
    // reused by the process for another file).
    class Socket {
    public:
        Socket() = default;
        ~Socket();
        Socket(const Socket&) = delete;
        Socket& operator=(const Socket&) = delete;

        // Resolves node and service and creates the socket; false with an error line. The node
        // and service are kept for later resets even when the first resolution fails.
        bool open(const std::string& node, const std::string& service);
        void close();
        // Closes and opens again with the stored node and service. A failed resolution keeps
        // the previous address (logged; resolved again at the next reset).
        bool reset();
        // Waits for a running reset, then closes for good: receivers return false.
        void stop();
        void wait_reset();
        // Waits at most `timeout` for a datagram: 1 readable, 0 time-out, -1 error or closed.
        int wait_readable(std::chrono::milliseconds timeout);
        bool receive(std::string& datagram);
        bool send(const std::string& datagram);

        // Open, or being reset, or waiting for a first address: the socket still serves.
        bool serving();
        bool is_open();
        bool resetting();
        // The local port of the descriptor (0 when closed); for logs and tests.
        uint16_t local_port();

        // True once an address of the network server is known.
        bool has_address();
        // The receive buffer that every descriptor of this socket asks for (0: the system's).
        void set_receive_buffer(int bytes);
        // The receive buffer the kernel granted (0 when closed); for logs and tests.
        int receive_buffer();

    private:
        // Resolves (keeping the previous address when that fails) and creates the descriptor.
        bool open_locked();
        // Takes a use of the descriptor; -1 when closed (no use is taken then). Waits for a
        // running reset, and with `wait_for_address` also for the first address.
        int acquire(bool wait_for_address);
        void release();
        bool from_remote(const sockaddr_storage& from, socklen_t length);
        void size_receive_buffer(int fd);

        std::string node;
        std::string service;
        int descriptor = -1;
        std::condition_variable condition;
        std::mutex mutex;
        bool reset_flag = false;      // guarded by mutex
        bool stopped = false;         // guarded by mutex
        bool awaiting_address = false;  // guarded by mutex: started without an address yet
        unsigned uses = 0;            // guarded by mutex
        int wanted_buffer = 0;        // guarded by mutex
        bool buffer_told = false;     // guarded by mutex
        sockaddr_storage remote{};
        socklen_t remote_length = 0;
    };

    // Every callback runs on the calling thread after the tracker's mutex is released, so that a
    // callback may take locks of its own (the backlog's) and call back into the tracker.
    //
    // Datagrams are kept in the order they were sent, so that time-outs are taken from the front,
    // and found by token or message id through hash tables: no operation's cost grows with the
    // number of datagrams in flight.
    class AckTracker {
    public:
        using Callback = std::function<void()>;
        // Capacity of the latency window.
        static constexpr std::size_t WINDOW = 3;

        AckTracker(const Configuration& configuration, std::string name);

        // Takes the next token of this tracker's stream.
        uint16_t next_token();
        // `kept`: the messages are stored (the backlog sends them again when this datagram is
        // not acknowledged); those of a datagram that is not kept are lost when it times out.
        void sent(uint16_t token, const std::vector<uint32_t>& ids, bool kept = true);
        void forget(uint16_t token);
        // The message ids of the datagram acknowledged by this token; empty when the token
        // matches no pending datagram (or one already timed out).
        std::vector<uint32_t> acknowledged(uint16_t token);
        void expire();
        void record_latency(float milliseconds);  // caller holds the mutex

        void arm(Callback limit_callback, uint32_t limit);
        void set_callbacks(Callback on_ack, Callback on_timeout);
        // Every message id of a pending datagram, and of a datagram acknowledged within the last
        // time-out (a batch fetched just before that acknowledgement erased its rows must not
        // send them again).
        std::vector<uint32_t> pending_ids();
        // The same question for one message id.
        bool in_flight(uint32_t id);
        // Counts the messages of datagrams that were not kept and timed out.
        void count_lost_in(std::atomic<uint32_t>& counter);
        // Mean of the latency window in milliseconds, truncated toward zero; 0 when empty.
        int64_t mean_latency();
        std::vector<float> latency_window();
        uint32_t consecutive_timeouts();
        std::size_t pending_count();

        const std::string& tracker_name() const { return name; }

    private:
        struct Entry {
            uint16_t token;
            bool live;  // false once acknowledged, forgotten, timed out or sent again
            bool kept;
            std::chrono::steady_clock::time_point sent;
            std::vector<uint32_t> ids;
        };
        struct Acknowledged {
            std::chrono::steady_clock::time_point when;
            std::vector<uint32_t> ids;
        };
        // Ends a live entry; caller holds the mutex.
        void end(Entry& entry);

        // Every datagram in send order, ended ones until they reach the front; `first` is the
        // sequence number of the front, `by_token` the sequence number of each live one.
        std::deque<Entry> pending;
        uint64_t first = 0;
        std::unordered_map<uint16_t, uint64_t> by_token;
        std::size_t live = 0;
        std::unordered_map<uint32_t, uint32_t> flying;  // message id -> live datagrams carrying it
        // Ids acknowledged, in acknowledgement order; kept for one time-out.
        std::deque<Acknowledged> erased;
        std::unordered_map<uint32_t, uint32_t> erased_ids;
        std::atomic<uint32_t>* lost = nullptr;
        std::string name;
        uint16_t token;
        std::mutex mutex;
        std::vector<float> window;
        uint32_t timeouts = 0;
        uint32_t limit = 0;
        Callback limit_callback;
        std::chrono::steady_clock::duration timeout;
        Callback on_ack;
        Callback on_timeout;
    };

    // Erases stored messages by id; false when they stay stored (the backlog then passes over
    // them and erases them later). An empty list only tries the earlier ones again.
    using ErasedCallback = std::function<bool(const std::vector<uint32_t>&)>;
    // Reads radiod's statistics; false when radiod did not answer.
    using RadioStatisticsCallback = std::function<bool(RadiodStatistics&)>;

    GWMP(const Configuration& configuration, Statistics& statistics);
    ~GWMP() override;

    bool start() override;
    bool running() override;
    void stop() override;

    void restart_sockets();
    // Ends the whole process with a failure status: every service stops, `run` returns 1.
    void kill_process();

    // Uplinks (PUSH_DATA).
    bool send_uplinks(const std::vector<message::uplink::Variant>& batch);
    bool send_uplink(const message::uplink::Variant& uplink);
    // `kept`: the messages are stored in the backlog (see AckTracker::sent).
    bool push_data(const std::string& text, const std::vector<uint32_t>& ids, bool kept = true);
    // Pacing callbacks of the "Uplink message" tracker (the Forwarder's).
    void set_uplink_callbacks(AckTracker::Callback on_ack, AckTracker::Callback on_timeout);
    // What becomes of stored messages: `acknowledged` erases the messages of an acknowledged
    // datagram, `discarded` those that can never be sent. Without them nothing is erased (the
    // backlog is disabled). Installed before `start`.
    void set_storage_callbacks(ErasedCallback acknowledged, ErasedCallback discarded);
    // radiod's figures for the "stat" report; without it the report carries skyrelay's only.
    void set_radio_statistics(RadioStatisticsCallback read);
    void drop_pending(std::vector<message::uplink::Variant>& batch);
    // Most stored messages that one PUSH_DATA datagram can carry under the datagram limit; the
    // backlog never fetches more rows than this per pass.
    uint32_t max_uplinks_per_datagram() const;

    // What one received datagram gave.
    enum class Datagram { ignored, downlink, failed };

    // Downlinks (PULL_DATA, PULL_RESP, TX_ACK).
    bool receive_downlink(message::downlink::Variant& downlink);
    // One datagram as the downlink socket delivered it: a PULL_ACK goes to the heartbeat
    // tracker (ignored), a PULL_RESP becomes `downlink` (or failed, logged); others are ignored.
    Datagram take_downlink_datagram(const std::string& datagram, message::downlink::Variant& downlink);
    // One datagram as the uplink socket delivered it: a PUSH_ACK goes to the uplink tracker.
    void take_uplink_datagram(const std::string& datagram);
    bool send_tx_ack(const message::event::Transmission& event);
    // A TX_ACK under `token` with this "txpk_ack" content.
    bool send_tx_ack(uint16_t token, const nlohmann::json& content);

    // Workers.
    bool acknowledger();
    bool heartbeat();
    bool statistics();
    bool check_timeouts();

    // The "stat" object of one report (advances the kept previous values).
    nlohmann::json build_stat();

    // For tests and logs: the local ports of the two sockets.
    uint16_t uplink_port() { return uplink.local_port(); }
    uint16_t downlink_port() { return downlink.local_port(); }
    int uplink_receive_buffer() { return uplink.receive_buffer(); }
    AckTracker& uplink_tracker() { return uplink_messages; }
    AckTracker& heartbeat_tracker() { return heartbeats; }

private:
    std::string header(uint16_t token, uint8_t identifier) const;
    // Uplinks in PUSH_DATA datagrams; with `skip_in_flight` those whose datagram still waits for
    // its acknowledgement are left out.
    bool send_batch(const std::vector<message::uplink::Variant>& batch, bool skip_in_flight);
    // Erases a stored message that can never be sent, so that it does not block the backlog.
    void discard(const std::vector<uint32_t>& ids);
    // Erases the messages of an acknowledged datagram.
    void erase_acknowledged(const std::vector<uint32_t>& ids);
    // Tries again the erases that a full file system refused (the time-out checker, once a
    // second), so that no delivered row stays in the file once there is room.
    void erase_held();
    // Tells the uplinks lost inside skyrelay once per burst (the time-out checker, once a second).
    void report_losses();
    bool lost_socket(const char* critical_text);

    const Configuration& configuration;
    Statistics& counters;
    ErasedCallback erase_acknowledged_ids;
    ErasedCallback erase_discarded_ids;
    RadioStatisticsCallback read_radio_statistics;
    Socket downlink;
    Socket uplink;
    AckTracker heartbeats;
    AckTracker uplink_messages;

    // Kept between "stat" reports; used only by the statistics worker.
    struct StatState {
        bool booted = false;
        int64_t boot = 0;  // seconds since 1970 at the worker's first call
        std::array<uint32_t, 13> previous{};  // the Statistics counters at the last report
        // The radio daemon's nine counters at its last successful reading, when present.
        std::array<std::optional<uint32_t>, 9> radio_previous{};
    };
    StatState stat_state;

    // The loss counters (missed, dropped, unacknowledged) when the burst began and a second ago;
    // used only by the time-out checker.
    struct LossState {
        bool burst = false;
        std::array<uint32_t, 3> start{};
        std::array<uint32_t, 3> last{};
    };
    LossState loss_state;
};
