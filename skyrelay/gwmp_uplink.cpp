// GWMP uplink forwarding: uplink messages as "rxpk" objects in PUSH_DATA datagrams cut under
// the datagram limit, and the PUSH_ACK reader.
#include "gwmp.h"

#include "configuration.h"
#include "logr.h"
#include "message_text.h"
#include "statistics.h"

#include <cmath>
#include <unordered_set>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Reception times older than this mark an rxpk "delayed".
constexpr int64_t delayed_after_ms = 2000;
// Seconds from the TAI scale to the GPS scale.
constexpr int64_t tai_to_gps = 315964819;
// The text around the rxpk objects of an uplink datagram: {"rxpk":[ and ]}.
constexpr std::size_t rxpk_envelope = 11;

int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char* lora_datr(uint32_t spreading_factor, uint32_t bandwidth)
{
    static const char* const table[6][3] = {
        {"SF7BW125", "SF7BW250", "SF7BW500"},    {"SF8BW125", "SF8BW250", "SF8BW500"},
        {"SF9BW125", "SF9BW250", "SF9BW500"},    {"SF10BW125", "SF10BW250", "SF10BW500"},
        {"SF11BW125", "SF11BW250", "SF11BW500"}, {"SF12BW125", "SF12BW250", "SF12BW500"},
    };
    if (spreading_factor > 5 || bandwidth > 2)
        return "unknown";
    return table[spreading_factor][bandwidth];
}

const char* lora_codr(uint32_t coding_rate)
{
    static const char* const table[] = {"4/5", "4/6", "4/7", "4/8"};
    return coding_rate < 4 ? table[coding_rate] : "unknown";
}

int stat_value(uint32_t crc)
{
    return crc == 0 ? 1 : crc == 2 ? 0 : -1;
}

// The members that LoRa and FSK share; false with an error line when the message lacks a part.
bool common_rxpk(const message::uplink::AbstractMessage& uplink, const message::uplink::AbstractData& data,
                 json& rxpk)
{
    if (!uplink.has_data) {
        logr::error << "Invalid message without data" << std::flush;
        return false;
    }
    rxpk["jver"] = 2;
    if (data.crc == 1) {
        rxpk["data"] = "";
        rxpk["size"] = 0;
    } else {
        rxpk["data"] = base64_encode(data.payload);
        rxpk["size"] = data.payload.size();
    }
    rxpk["stat"] = stat_value(data.crc);
    return true;
}

// The best-radio members ("tmst", "brd", "aesk", "tmms" or "time") of one demodulator.
void best_radio(const message::uplink::AbstractRadio& radio,
                const message::uplink::AbstractRadioDemodulator& demodulator, double& best, json& rxpk)
{
    if (!demodulator.rssi || !(*demodulator.rssi > best))
        return;
    rxpk["tmst"] = demodulator.counter;
    rxpk["brd"] = message::radio_board(radio.radio_id);
    rxpk["aesk"] = message::radio_board(radio.radio_id);
    if (demodulator.time) {
        const message::Time& t = *demodulator.time;
        if (t.format == 1 || t.format == 2) {
            int64_t seconds = t.time;
            if (t.format == 1)
                seconds -= tai_to_gps;
            int64_t ms = seconds * 1000;
            if (t.microseconds)
                ms += *t.microseconds / 1000;
            rxpk["tmms"] = (uint64_t)ms;
        } else if (t.format == 0) {
            rxpk["time"] = message::format_message_time(t, 0);
        }
    }
    best = *demodulator.rssi;
}

json rsig_base(const message::uplink::AbstractRadio& radio, const message::uplink::AbstractRadioDemodulator& demodulator)
{
    json rsig = json::object();
    rsig["ant"] = message::radio_antenna(radio.radio_id);
    rsig["chan"] = message::radio_channel(radio.radio_id);
    if (demodulator.rssi)
        rsig["rssic"] = truncated_integer(*demodulator.rssi);
    return rsig;
}

// The modulation and data-rate members.
void modulation_rxpk(const message::lora::Data& data, json& rxpk)
{
    rxpk["modu"] = "LORA";
    rxpk["datr"] = lora_datr(data.spreading_factor, data.bandwidth);
    rxpk["codr"] = lora_codr(data.coding_rate);
}

void modulation_rxpk(const message::gfsk::Data& data, json& rxpk)
{
    rxpk["modu"] = "FSK";
    rxpk["datr"] = data.bitrate;
}

// The "rsig" members that only a LoRa radio reports: the SNR and the fine timestamp; `newest`
// takes the fine timestamp's reception time.
void extra_rsig(const message::lora::Radio& radio, json& rsig, int64_t& newest)
{
    if (radio.demodulator.snr)
        rsig["lsnr"] = round_value(radio.demodulator.snr->snr);
    if (!radio.localization)
        return;
    const auto& l = *radio.localization;
    if (l.nanoseconds) {
        if (std::holds_alternative<std::string>(*l.nanoseconds))
            rsig["etime"] = base64_encode(std::get<std::string>(*l.nanoseconds));
        else
            rsig["ftime"] = std::get<uint32_t>(*l.nanoseconds);
    }
    if (l.rssi)
        rsig["rssis"] = truncated_integer(*l.rssi);
    if (l.standard_deviation)
        rsig["rssisd"] = *l.standard_deviation;
    if (l.frequency_offset)
        rsig["foff"] = *l.frequency_offset;
    if (l.status)
        rsig["ftstat"] = *l.status;
    if (l.version)
        rsig["ftver"] = *l.version;
    if (l.delta_alternate)
        rsig["ftdelta"] = *l.delta_alternate;
    newest = std::max(newest, l.recv_time);
}

void extra_rsig(const message::gfsk::Radio&, json&, int64_t&) {}

// A LoRa or FSK uplink as an "rxpk" object; false with an error line when it lacks a part.
template <class Uplink>
bool uplink_rxpk(const Uplink& uplink, json& rxpk, std::vector<uint32_t>& ids, int64_t now)
{
    if (!common_rxpk(uplink, uplink.data, rxpk))
        return false;
    modulation_rxpk(uplink.data, rxpk);
    rxpk["rsig"] = json::array();
    if (!uplink.data.frequency) {
        logr::error << "Invalid message without frequency" << std::flush;
        return false;
    }
    rxpk["freq"] = (double)*uplink.data.frequency / 1000000.0;
    int64_t newest = uplink.data.recv_time < 0 ? 0 : uplink.data.recv_time;
    double best = -1000.0;
    for (const auto& radio : uplink.radios) {
        if (!radio.has_demodulator) {
            logr::error << "Invalid message without demodulator" << std::flush;
            return false;
        }
        best_radio(radio, radio.demodulator, best, rxpk);
        json rsig = rsig_base(radio, radio.demodulator);
        newest = std::max(newest, radio.demodulator.recv_time);
        extra_rsig(radio, rsig, newest);
        rxpk["rsig"].push_back(std::move(rsig));
    }
    if (newest < now - delayed_after_ms)
        rxpk["delayed"] = true;
    ids.push_back(uplink.message_id);
    return true;
}

// The message id of a stored uplink; nothing for an event.
std::optional<uint32_t> uplink_id(const message::uplink::Variant& uplink)
{
    if (auto lora = std::get_if<message::lora::Uplink>(&uplink))
        return lora->message_id;
    if (auto fsk = std::get_if<message::gfsk::Uplink>(&uplink))
        return fsk->message_id;
    return std::nullopt;
}

// The shortest text that an "rxpk" object can have: every member that is always present, each
// with its shortest value. Bounds the number of uplinks that fit in one datagram.
std::size_t shortest_rxpk()
{
    json rxpk = {{"data", ""}, {"datr", 0},     {"freq", 0.0}, {"jver", 2},
                 {"modu", "FSK"}, {"rsig", json::array()}, {"size", 0}, {"stat", 0}};
    return gwmp_serialize(rxpk).size();
}

}  // namespace

bool to_rxpk(const message::uplink::Variant& uplink, json& rxpk, std::vector<uint32_t>& ids, int64_t now_ms)
{
    if (auto lora = std::get_if<message::lora::Uplink>(&uplink))
        return uplink_rxpk(*lora, rxpk, ids, now_ms);
    if (auto fsk = std::get_if<message::gfsk::Uplink>(&uplink))
        return uplink_rxpk(*fsk, rxpk, ids, now_ms);
    logr::error << "Unsupported message" << std::flush;
    return false;
}

bool to_rxpk(const message::uplink::Variant& uplink, json& rxpk, std::vector<uint32_t>& ids)
{
    return to_rxpk(uplink, rxpk, ids, steady_ms());
}

uint32_t GWMP::max_uplinks_per_datagram() const
{
    std::size_t limit = configuration.gwmp_limit_datagram;
    std::size_t fixed = GWMP_HEADER_SIZE + rxpk_envelope;
    // n objects take n texts and n - 1 commas, and the datagram stays strictly below the limit.
    if (limit <= fixed + 1)
        return 1;
    std::size_t n = (limit - 1 - fixed + 1) / (shortest_rxpk() + 1);
    return n < 1 ? 1 : n > UINT32_MAX ? UINT32_MAX : (uint32_t)n;
}

void GWMP::set_uplink_callbacks(AckTracker::Callback on_ack, AckTracker::Callback on_timeout)
{
    uplink_messages.set_callbacks(std::move(on_ack), std::move(on_timeout));
}

void GWMP::drop_pending(std::vector<message::uplink::Variant>& batch)
{
    std::vector<message::uplink::Variant> kept;
    kept.reserve(batch.size());
    for (auto& uplink : batch) {
        auto id = uplink_id(uplink);
        if (!id)
            logr::error << "Unsupported message" << std::flush;
        if (!id || !uplink_messages.in_flight(*id))
            kept.push_back(std::move(uplink));
    }
    batch = std::move(kept);
}

void GWMP::set_storage_callbacks(ErasedCallback acknowledged, ErasedCallback discarded)
{
    erase_acknowledged_ids = std::move(acknowledged);
    erase_discarded_ids = std::move(discarded);
}

void GWMP::discard(const std::vector<uint32_t>& ids)
{
    for (uint32_t id : ids) {
        logr::warning << "Dropping uplink message (" << hex(id, 8) << ") that cannot be sent" << std::flush;
        increment(counters.uplink_dropped);
    }
    // Still stored, it would be fetched, refused and reported again with every batch; a row the
    // backlog cannot erase yet it passes over until it can.
    if (!ids.empty() && erase_discarded_ids)
        erase_discarded_ids(ids);
}

void GWMP::erase_acknowledged(const std::vector<uint32_t>& ids)
{
    if (!ids.empty() && erase_acknowledged_ids)
        erase_acknowledged_ids(ids);
}

void GWMP::erase_held()
{
    if (erase_acknowledged_ids)
        erase_acknowledged_ids({});
}

bool GWMP::send_uplinks(const std::vector<message::uplink::Variant>& batch)
{
    return send_batch(batch, true);
}

// An uplink fresh from radiod is in no datagram yet. Only the backlog's batches look up the ids
// in flight, whose number grows with the acknowledgement rate: per uplink sent directly that
// look-up cost more than all the rest of the send.
bool GWMP::send_uplink(const message::uplink::Variant& uplink)
{
    if (send_batch(std::vector<message::uplink::Variant>{uplink}, false))
        return true;
    // Kept nowhere: an uplink whose datagram could not be sent is lost.
    increment(counters.uplink_dropped);
    return false;
}

bool GWMP::send_batch(const std::vector<message::uplink::Variant>& batch, bool skip_in_flight)
{
    // The messages whose datagram still waits for its acknowledgement are left out (and so are
    // those acknowledged a moment ago, whose rows a batch fetched just before may still hold).

    // Each object is converted and measured once; the datagram is the longest prefix of the
    // objects that stays below the limit. A message that cannot be converted, or that does not
    // fit even alone, would head every later batch as well: it is dropped instead.
    const std::size_t limit = configuration.gwmp_limit_datagram;
    const int64_t now = steady_ms();
    std::string text = "{\"rxpk\":[";
    std::vector<uint32_t> ids;
    std::vector<uint32_t> dropped;
    for (const auto& uplink : batch) {
        auto id = uplink_id(uplink);
        if (id && skip_in_flight && uplink_messages.in_flight(*id))
            continue;
        json rxpk = json::object();
        std::vector<uint32_t> one;
        if (!to_rxpk(uplink, rxpk, one, now)) {
            if (auto id = uplink_id(uplink))
                dropped.push_back(*id);
            continue;
        }
        std::string object;
        try {
            object = gwmp_serialize(rxpk);
        } catch (const std::exception& e) {
            logr::error << "Failed to serialize message: " << e.what() << std::flush;
            dropped.push_back(one.front());
            continue;
        }
        std::size_t size = GWMP_HEADER_SIZE + text.size() + (ids.empty() ? 0 : 1) + object.size() + 2;
        if (size >= limit) {
            if (!ids.empty())
                break;  // sent with a later batch
            logr::error << "Failed to serialize message: " << "Datagram limit reached" << std::flush;
            dropped.push_back(one.front());
            continue;
        }
        if (!ids.empty())
            text += ',';
        text += object;
        ids.push_back(one.front());
    }
    discard(dropped);
    if (ids.empty())
        return true;
    text += "]}";
    // Batches come from the backlog, which sends them again; a single uplink comes straight
    // from radiod, and nothing keeps it.
    return push_data(text, ids, skip_in_flight);
}

bool GWMP::push_data(const std::string& text, const std::vector<uint32_t>& ids, bool kept)
{
    uint16_t token = uplink_messages.next_token();
    std::string datagram = header(token, GWMP_PUSH_DATA) + text;
    uplink_messages.sent(token, ids, kept);
    if (!uplink.send(datagram)) {
        uplink_messages.forget(token);
        return false;
    }
    increment(counters.uplink_forwarded);
    increment(counters.uplink_sent);
    return true;
}

bool GWMP::acknowledger()
{
    std::string datagram;
    if (!uplink.receive(datagram)) {
        if (running()) {
            logr::error << "Failed to receive uplink acknowledge" << std::flush;
            return true;
        }
        return lost_socket("acknowledger manager stopped because socket not running");
    }
    take_uplink_datagram(datagram);
    return true;
}

void GWMP::take_uplink_datagram(const std::string& datagram)
{
    if (datagram.size() >= 4 && (uint8_t)datagram[3] == GWMP_PUSH_ACK) {
        uint16_t token = (uint16_t)((uint8_t)datagram[1] << 8 | (uint8_t)datagram[2]);
        erase_acknowledged(uplink_messages.acknowledged(token));
        increment(counters.uplink_acknowledged);
    }
}
