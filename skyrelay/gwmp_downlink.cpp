// GWMP downlink path: the PULL_DATA heartbeat, PULL_ACK and PULL_RESP on the downlink socket,
// "txpk" objects into downlink messages, and TX_ACK for the radio daemon's transmission events.
#include "gwmp.h"

#include "configuration.h"
#include "logr.h"
#include "statistics.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// The widest preamble the radios' 16-bit preamble field holds.
constexpr uint64_t max_preamble = 0xFFFF;
// The latest GPS time a downlink can name: its seconds field is signed 32-bit.
constexpr uint64_t max_gps_milliseconds = (uint64_t)std::numeric_limits<int32_t>::max() * 1000 + 999;
// Power is handed to the radio as a signed 8-bit dBm value, truncated toward zero.
constexpr double min_power = -129.0;  // exclusive
constexpr double max_power = 128.0;   // exclusive

// A value of the network server that the downlink cannot carry as asked. Wrapping or truncating
// it would transmit at another time, frequency or length than the server planned, so the
// downlink is refused and the server told why ("txpk_ack" error).
struct Refused {
    const char* tx_error;
};

// Logs the refused member and throws.
[[noreturn]] void refuse(const char* what, const json& value, const char* tx_error)
{
    logr::error << "Invalid " << what << ": " << value.dump() << std::flush;
    throw Refused{tx_error};
}

// A JSON number as T. The JSON library converts a float to an integer with a plain cast, which
// is undefined for a value the integer cannot hold (1e30, -5.0 into an unsigned): such a value
// throws std::out_of_range instead. A float is truncated toward zero, as the library does.
template <class T>
T number_as(const json& value)
{
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        if (value.is_number_float()) {
            double v = value.get<double>();
            if (!(v > (double)std::numeric_limits<T>::min() - 1.0 && v < (double)std::numeric_limits<T>::max() + 1.0))
                throw std::out_of_range("number out of range: " + value.dump());
        }
    }
    return value.get<T>();
}

// Absent when missing or null; a present value of the wrong type throws the JSON library's error.
template <class T>
std::optional<T> optional_member(const json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    return number_as<T>(*it);
}

// An unsigned member of at most `max`, absent when missing or null; a float is truncated toward
// zero as the JSON library converts it. A negative value or one above `max` is refused, never
// wrapped. A member that is no number throws the JSON library's error, as any other member.
std::optional<uint64_t> bounded_member(const json& object, const char* key, uint64_t max, const char* what,
                                       const char* tx_error)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (it->is_number_unsigned()) {
        uint64_t value = it->get<uint64_t>();
        if (value > max)
            refuse(what, *it, tx_error);
        return value;
    }
    if (it->is_number_integer()) {
        int64_t value = it->get<int64_t>();
        if (value < 0)
            refuse(what, *it, tx_error);
        return (uint64_t)value;  // -0
    }
    if (it->is_number_float()) {
        double value = it->get<double>();
        if (!(value > -1.0 && value < (double)max + 1.0))
            refuse(what, *it, tx_error);
        return (uint64_t)value;
    }
    return it->get<uint64_t>();  // throws the type error
}

// A required unsigned member of at most `max`.
uint64_t bounded_required(const json& object, const char* key, uint64_t max, const char* what, const char* tx_error)
{
    if (auto value = bounded_member(object, key, max, what, tx_error))
        return *value;
    return object.at(key).get<uint64_t>();  // throws: missing or null
}

// Reads a decimal number at `pos`; false when there is none.
bool read_number(const std::string& text, std::size_t& pos, unsigned long& value)
{
    std::size_t start = pos;
    value = 0;
    while (pos < text.size() && std::isdigit((unsigned char)text[pos])) {
        value = value * 10 + (unsigned long)(text[pos] - '0');
        if (value > 100000)
            return false;
        pos++;
    }
    return pos > start;
}

// "SF<n>BW<n>" into the spreading factor and bandwidth codes; false with an error line.
bool parse_lora_datr(const std::string& datr, uint32_t& spreading_factor, uint32_t& bandwidth)
{
    std::size_t pos = 0;
    unsigned long sf = 0;
    unsigned long bw = 0;
    if (datr.compare(0, 2, "SF") != 0 || !read_number(datr, pos = 2, sf) || datr.compare(pos, 2, "BW") != 0 ||
        !read_number(datr, pos += 2, bw)) {
        logr::error << "Invalid data rate" << std::flush;
        return false;
    }
    switch (bw) {
    case 125: bandwidth = 0; break;
    case 250: bandwidth = 1; break;
    case 500: bandwidth = 2; break;
    default:
        logr::error << "Invalid bandwidth" << std::flush;
        return false;
    }
    if (sf < 7 || sf > 12) {
        logr::error << "Invalid spreading factor" << std::flush;
        return false;
    }
    spreading_factor = (uint32_t)(sf - 7);
    return true;
}

bool parse_codr(const std::string& codr, uint32_t& coding_rate)
{
    if (codr == "4/5")
        coding_rate = 0;
    else if (codr == "4/6" || codr == "2/3")
        coding_rate = 1;
    else if (codr == "4/7")
        coding_rate = 2;
    else if (codr == "4/8" || codr == "2/4" || codr == "1/2")
        coding_rate = 3;
    else {
        logr::error << "Invalid coding rate" << std::flush;
        return false;
    }
    return true;
}

// Payload and "size" check shared by both modulations.
bool read_payload(const json& txpk, std::string& payload)
{
    payload = base64_decode(txpk.at("data").get<std::string>());
    int64_t size = number_as<int64_t>(txpk.at("size"));
    if (size < 0 || (uint64_t)size != payload.size()) {
        logr::error << "Invalid message size" << std::flush;
        return false;
    }
    return true;
}

// Radio id, frequency and power of the one configuration.
void read_radio(const json& txpk, message::downlink::AbstractConfiguration& configuration)
{
    uint64_t board = 0;
    if (txpk.contains("brd"))
        board = number_as<uint64_t>(txpk.at("brd"));
    uint32_t antenna = 0;
    if (auto ant = optional_member<uint64_t>(txpk, "ant"))
        antenna = (uint32_t)(*ant & 0xFF);
    else if (auto rfch = optional_member<uint64_t>(txpk, "rfch"))
        antenna = (uint32_t)((board * 2 + (*rfch & 0xFF)) % 256);
    configuration.radio_id = message::radio_id_pack(0, 0, 0, (uint32_t)board, antenna, 0);
    // Above 4294.967295 MHz the Hz value would wrap onto another channel; a negative one has no
    // Hz value at all.
    const json& freq = txpk.at("freq");
    double hz = freq.get<double>() * 1000000.0;
    if (!(hz >= 0.0 && hz < 4294967296.0))
        refuse("frequency", freq, "TX_FREQ");
    configuration.frequency = (uint32_t)hz;
    if (auto power = optional_member<double>(txpk, "powe")) {
        if (!(*power > min_power && *power < max_power))
            refuse("power", txpk.at("powe"), "TX_POWER");
        configuration.power = (float)*power;
    }
}

bool read_timing(const json& txpk, message::downlink::Timing& timing)
{
    timing.transmission_id = 0;
    timing.priority = 1;
    timing.post_delay = 0;
    timing.pre_delay = 0;
    auto imme = optional_member<bool>(txpk, "imme");
    if (imme && *imme) {
        timing.timing = message::downlink::TimeBoundaries{};
        return true;
    }
    // The concentrator counter has 32 bits; a larger value would be cut to an earlier moment.
    if (auto tmst = bounded_member(txpk, "tmst", 0xFFFFFFFF, "counter time", "UNKNOWN")) {
        timing.timing = (uint32_t)*tmst;
        return true;
    }
    // A time before the GPS epoch or past the seconds field would wrap to some other second,
    // as likely as not one already past, which the radio sends at once.
    auto tmms_text = txpk.find("tmms");
    if (tmms_text != txpk.end() && tmms_text->is_number() && !tmms_text->is_number_unsigned() &&
        tmms_text->get<double>() <= -1.0)
        refuse("GPS time", *tmms_text, "TOO_LATE");
    if (auto tmms = bounded_member(txpk, "tmms", max_gps_milliseconds, "GPS time", "TOO_EARLY")) {
        message::downlink::ContinuousTime at;
        at.format = 1;
        at.time = (int32_t)(*tmms / 1000);
        at.microseconds = (uint32_t)(*tmms % 1000 * 1000);
        timing.timing = at;
        return true;
    }
    logr::error << "Invalid timing" << std::flush;
    return false;
}

// The frame settings of a LoRa downlink.
void read_frame(const json& txpk, message::lora::Downlink& downlink)
{
    downlink.preamble = (uint32_t)bounded_member(txpk, "prea", max_preamble, "preamble", "UNKNOWN").value_or(8);
    downlink.crc_enabled = !optional_member<bool>(txpk, "ncrc").value_or(false);
    downlink.header_disabled = false;
    downlink.polarity_inverted = optional_member<bool>(txpk, "ipol").value_or(false);
    if (downlink.preamble < 6)
        downlink.preamble = 6;
}

// The frame settings of an FSK downlink.
void read_frame(const json& txpk, message::gfsk::Downlink& downlink)
{
    downlink.preamble = (uint32_t)bounded_member(txpk, "prea", max_preamble, "preamble", "UNKNOWN").value_or(5);
    downlink.crc = optional_member<bool>(txpk, "ncrc").value_or(false) ? 2 : 0;
    downlink.length_fixed = false;
    downlink.encoding = 0;
    if (downlink.preamble < 3)
        downlink.preamble = 3;
}

// The data rate of a LoRa configuration; false with an error line.
bool read_rate(const json& txpk, message::lora::Configuration& configuration)
{
    return parse_lora_datr(txpk.at("datr").get<std::string>(), configuration.spreading_factor,
                           configuration.bandwidth) &&
           parse_codr(txpk.at("codr").get<std::string>(), configuration.coding_rate);
}

// The data rate of an FSK configuration.
bool read_rate(const json& txpk, message::gfsk::Configuration& configuration)
{
    configuration.bitrate = (uint32_t)bounded_required(txpk, "datr", 0xFFFFFFFF, "bit rate", "UNKNOWN");
    configuration.frequency_deviation =
        (uint32_t)bounded_required(txpk, "fdev", 0xFFFFFFFF, "frequency deviation", "UNKNOWN");
    return true;
}

// A downlink of one configuration with one timing, whose id is the PULL_RESP token.
template <class Downlink>
bool read_txpk(const json& txpk, uint16_t token, Downlink& out)
{
    Downlink downlink;
    downlink.message_id = token;
    downlink.required_transmissions = 1;
    if (!read_payload(txpk, downlink.payload))
        return false;
    read_frame(txpk, downlink);
    typename decltype(downlink.configurations)::value_type configuration;
    read_radio(txpk, configuration);
    if (!read_rate(txpk, configuration))
        return false;
    message::downlink::Timing timing;
    if (!read_timing(txpk, timing))
        return false;
    configuration.timings.push_back(timing);
    downlink.configurations.push_back(std::move(configuration));
    out = std::move(downlink);
    return true;
}

template <class Downlink>
bool parse_txpk(const json& txpk, uint16_t token, Downlink& out, std::string* refusal)
{
    try {
        return read_txpk(txpk, token, out);
    } catch (const Refused& refused) {
        if (refusal)
            *refusal = refused.tx_error;
        return false;
    }
}

}  // namespace

bool parse_lora_txpk(const json& txpk, uint16_t token, message::lora::Downlink& out, std::string* refusal)
{
    return parse_txpk(txpk, token, out, refusal);
}

bool parse_fsk_txpk(const json& txpk, uint16_t token, message::gfsk::Downlink& out, std::string* refusal)
{
    return parse_txpk(txpk, token, out, refusal);
}

json tx_ack_content(const message::event::Transmission& event, bool report_tx_power)
{
    static const char* const errors[] = {
        "NONE", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "TX_POWER",
        "TX_FREQ", "TOO_LATE", "GPS_UNLOCKED", "COLLISION_PACKET", "SEND_LBT",
    };
    json content = json::object();
    if (event.status == 0 && report_tx_power && event.power) {
        content["value"] = (double)*event.power;
        content["warn"] = "TX_POWER";
    } else {
        content["error"] = event.status < sizeof errors / sizeof *errors ? errors[event.status] : "UNKNOWN";
    }
    return content;
}

bool GWMP::heartbeat()
{
    // Sockets started before the network server's name could be resolved try again here, once
    // per heartbeat period.
    if (!downlink.is_open() && downlink.serving())
        downlink.reset();
    if (!uplink.is_open() && uplink.serving())
        uplink.reset();

    uint16_t token = heartbeats.next_token();
    heartbeats.sent(token, {});
    if (downlink.send(header(token, GWMP_PULL_DATA))) {
        increment(counters.heartbeat_sent);
    } else if (running()) {
        heartbeats.forget(token);
        logr::error << "Failed to send heartbeat" << std::flush;
    } else {
        return lost_socket("heartbeat manager stopped because socket not running");
    }
    return sleep(configuration.gwmp_period_heartbeat);
}

bool GWMP::receive_downlink(message::downlink::Variant& out)
{
    for (;;) {
        std::string datagram;
        if (!downlink.receive(datagram))
            return false;
        switch (take_downlink_datagram(datagram, out)) {
        case Datagram::ignored:
            continue;
        case Datagram::downlink:
            return true;
        case Datagram::failed:
            return false;
        }
    }
}

GWMP::Datagram GWMP::take_downlink_datagram(const std::string& datagram, message::downlink::Variant& out)
{
    if (datagram.size() < 4)
        return Datagram::ignored;
    uint16_t token = (uint16_t)((uint8_t)datagram[1] << 8 | (uint8_t)datagram[2]);
    uint8_t identifier = (uint8_t)datagram[3];
    if (identifier == GWMP_PULL_ACK) {
        heartbeats.acknowledged(token);
        increment(counters.heartbeat_acknowledged);
        return Datagram::ignored;
    }
    if (identifier != GWMP_PULL_RESP)
        return Datagram::ignored;
    try {
        json body = json::parse(datagram.begin() + 4, datagram.end());
        const json& txpk = body.at("txpk");
        std::string modulation = txpk.at("modu").get<std::string>();
        bool parsed;
        std::string refusal;
        if (modulation == "LORA") {
            message::lora::Downlink lora;
            parsed = parse_lora_txpk(txpk, token, lora, &refusal);
            if (parsed)
                out = std::move(lora);
        } else if (modulation == "FSK") {
            message::gfsk::Downlink fsk;
            parsed = parse_fsk_txpk(txpk, token, fsk, &refusal);
            if (parsed)
                out = std::move(fsk);
        } else {
            logr::error << "Invalid modulation" << std::flush;
            return Datagram::failed;
        }
        // A value out of range is the server's to know: it may send the packet through another
        // gateway or at another time instead of waiting for an acknowledgement.
        if (!parsed && !refusal.empty())
            send_tx_ack(token, json{{"error", refusal}});
        if (!parsed)
            return Datagram::failed;
    } catch (const std::exception& e) {
        logr::error << "Failed to de-serialize message: " << e.what() << std::flush;
        return Datagram::failed;
    }
    increment(counters.downlink_received);
    logr::info << "Downlink message (" << token_text(token) << ") received" << std::flush;
    return Datagram::downlink;
}

bool GWMP::send_tx_ack(const message::event::Transmission& event)
{
    return send_tx_ack((uint16_t)(event.message_id & 0xFFFF),
                       tx_ack_content(event, configuration.gwmp_report_tx_power));
}

bool GWMP::send_tx_ack(uint16_t token, const json& content)
{
    std::string text;
    try {
        text = gwmp_serialize(json{{"txpk_ack", content}});
    } catch (const std::exception& e) {
        logr::error << "Failed to serialize message: " << e.what() << std::flush;
        return false;
    }
    if (!downlink.send(header(token, GWMP_TX_ACK) + text))
        return false;
    increment(counters.downlink_acknowledged);
    logr::info << "Downlink message (" << token_text(token) << ") acknowledged" << std::flush;
    return true;
}
