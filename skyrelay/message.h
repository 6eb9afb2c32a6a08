// skyrelay's own message model: what the radio API client produces from radiod's uplink
// containers and consumes for downlinks, what the filter checks, the backlog stores and the
// network-server client turns into GWMP objects. Plain values: copied member by member.
//
// Enumerations keep the numbers of the radio API schema. Reception times (`recv_time`) are
// milliseconds of the steady clock, taken once per received container.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace message {

// A time stamp; `format` 0 Unix (UTC), 1 TAI, 2 GPS; `time` whole seconds in that scale.
struct Time {
    uint32_t format = 0;
    int32_t time = 0;
    std::optional<uint32_t> microseconds;
};

class AbstractMessage {
public:
    virtual ~AbstractMessage() = default;
    uint32_t message_id = 0;
};

namespace uplink {

class AbstractMessage : public virtual message::AbstractMessage {
public:
    ~AbstractMessage() override = default;
    // False when the received uplink carried no data part (the data member then holds zeros).
    bool has_data = false;
};

class AbstractData {
public:
    virtual ~AbstractData() = default;
    int64_t recv_time = 0;
    std::string payload;
    std::optional<uint32_t> frequency;  // Hz
    uint32_t crc = 0;                   // 0 ok, 1 error, 2 none
};

class AbstractRadio {
public:
    virtual ~AbstractRadio() = default;
    uint32_t radio_id = 0;  // six 4-bit fields
    bool has_demodulator = false;
};

class AbstractRadioDemodulator {
public:
    virtual ~AbstractRadioDemodulator() = default;
    int64_t recv_time = 0;
    uint32_t counter = 0;
    std::optional<Time> time;
    std::optional<float> rssi;  // dBm
};

}  // namespace uplink

namespace lora {

struct SNR {
    float snr = 0;
    std::optional<float> max;
    std::optional<float> min;
};

// The fine time stamp of a reception: encrypted as received, or decrypted nanoseconds.
using Nanoseconds = std::variant<std::string, uint32_t>;

struct Localization {
    int64_t recv_time = 0;
    std::optional<Nanoseconds> nanoseconds;
    std::optional<float> rssi;
    std::optional<uint32_t> standard_deviation;
    std::optional<int32_t> frequency_offset;
    std::optional<uint32_t> status;
    std::optional<uint32_t> version;
    std::optional<int32_t> delta_alternate;
};

class Data : public virtual uplink::AbstractData {
public:
    ~Data() override = default;
    uint32_t bandwidth = 0;         // 0 125 kHz, 1 250 kHz, 2 500 kHz
    uint32_t coding_rate = 0;       // 0 4/5 ... 3 4/8
    uint32_t spreading_factor = 0;  // 0 SF7 ... 5 SF12
};

class RadioDemodulator : public virtual uplink::AbstractRadioDemodulator {
public:
    ~RadioDemodulator() override = default;
    std::optional<SNR> snr;
};

class Radio : public virtual uplink::AbstractRadio {
public:
    ~Radio() override = default;
    RadioDemodulator demodulator;
    std::optional<Localization> localization;
};

class Uplink : public virtual uplink::AbstractMessage {
public:
    ~Uplink() override = default;
    Data data;
    std::vector<Radio> radios;
};

}  // namespace lora

namespace gfsk {

class Data : public virtual uplink::AbstractData {
public:
    ~Data() override = default;
    uint32_t bandwidth = 0;  // 0..6
    uint32_t bitrate = 0;    // bit/s
};

class RadioDemodulator : public virtual uplink::AbstractRadioDemodulator {
public:
    ~RadioDemodulator() override = default;
};

class Radio : public virtual uplink::AbstractRadio {
public:
    ~Radio() override = default;
    RadioDemodulator demodulator;
};

class Uplink : public virtual uplink::AbstractMessage {
public:
    ~Uplink() override = default;
    Data data;
    std::vector<Radio> radios;
};

}  // namespace gfsk

namespace event {

// 0 CONNECTED, 1 STOPPED, 2 READY, 3 STARTED, 4 MONITORED, 9 SYNCHRONIZED, 10 GPS_LOCKED,
// 11 GPS_UNLOCKED, 12 SCAN_STARTED, 13 SCAN_STOPPED.
struct System {
    uint32_t event = 0;
};

// The outcome of one transmission of a downlink, matched by its two identifiers.
struct Transmission {
    uint32_t message_id = 0;
    uint32_t transmission_id = 0;
    uint32_t status = 0;  // 0 TRANSMITTED ... 12 NOT_SYNCHRONIZED
    std::optional<uint32_t> radio_id;
    uint32_t pre_delay = 0;   // microseconds
    uint32_t post_delay = 0;  // microseconds
    std::optional<Time> time;
    std::optional<float> power;  // dBm
};

using Event = std::variant<System, Transmission>;

}  // namespace event

namespace uplink {
// What the radio API client produces.
using Variant = std::variant<lora::Uplink, gfsk::Uplink, event::Event>;
}  // namespace uplink

namespace downlink {

// A time on a continuous scale: `format` 0 TAI, 1 GPS.
struct ContinuousTime {
    uint32_t format = 0;
    int32_t time = 0;
    uint32_t microseconds = 0;
};

struct TimeBoundaries {
    std::optional<uint32_t> from_counter;
    std::optional<uint32_t> to_counter;
};

struct Timing {
    uint32_t transmission_id = 0;
    uint32_t priority = 0;
    // At a concentrator counter value, at an absolute time, or within a counter window.
    std::variant<uint32_t, ContinuousTime, TimeBoundaries> timing;
    uint32_t post_delay = 0;  // microseconds
    uint32_t pre_delay = 0;   // microseconds
};

class AbstractMessage : public virtual message::AbstractMessage {
public:
    ~AbstractMessage() override = default;
    std::string payload;
    uint32_t required_transmissions = 0;
    uint32_t preamble = 0;
};

class AbstractConfiguration {
public:
    virtual ~AbstractConfiguration() = default;
    uint32_t radio_id = 0;
    uint32_t frequency = 0;  // Hz
    std::optional<float> power;  // dBm
    std::vector<Timing> timings;
};

}  // namespace downlink

namespace lora {

class Configuration : public virtual downlink::AbstractConfiguration {
public:
    ~Configuration() override = default;
    uint32_t bandwidth = 0;
    uint32_t coding_rate = 0;
    uint32_t spreading_factor = 0;
};

class Downlink : public virtual downlink::AbstractMessage {
public:
    ~Downlink() override = default;
    bool crc_enabled = false;
    bool header_disabled = false;
    bool polarity_inverted = false;
    std::vector<Configuration> configurations;
};

}  // namespace lora

namespace gfsk {

class Configuration : public virtual downlink::AbstractConfiguration {
public:
    ~Configuration() override = default;
    uint32_t bitrate = 0;              // bit/s
    uint32_t frequency_deviation = 0;  // Hz
};

class Downlink : public virtual downlink::AbstractMessage {
public:
    ~Downlink() override = default;
    bool length_fixed = false;
    uint32_t crc = 0;       // 0 CCITT, 1 IBM, 2 disabled
    uint32_t encoding = 0;  // 0 whitening, 1 Manchester, 2 disabled
    std::vector<Configuration> configurations;
};

}  // namespace gfsk

namespace downlink {
// What the radio API client sends.
using Variant = std::variant<lora::Downlink, gfsk::Downlink>;
}  // namespace downlink

// The fields of the 24-bit radio identifier that skyrelay reads.
uint32_t radio_channel(uint32_t radio_id);
uint32_t radio_board(uint32_t radio_id);
uint32_t radio_antenna(uint32_t radio_id);
uint32_t radio_id_pack(uint32_t f0, uint32_t f1, uint32_t f2, uint32_t f3, uint32_t f4,
                       uint32_t f5);

}  // namespace message
