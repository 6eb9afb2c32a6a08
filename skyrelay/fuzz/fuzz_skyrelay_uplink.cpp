// One message of radiod's uplink publisher, down skyrelay's uplink road: the bytes of the air in
// a serialized container, converted into the message model, through the CRC and LoRaWAN filters
// (the frame header decoded from the payload), into an "rxpk" object and its JSON text, and
// through the backlog (stored, fetched back, erased).
//
// Oracles: the rxpk text reads back as JSON whose "data" decodes to the payload and whose "size"
// counts it; an uplink fetched back from the backlog yields the same rxpk object as the uplink
// stored, wherever the backlog keeps every field (a data part, one record per radio, numbers
// rather than NaN, which SQLite stores as NULL).
#include "api.h"
#include "configuration.h"
#include "database.h"
#include "filter.h"
#include "gwmp.h"
#include "logr.h"
#include "message_text.h"
#include "range.h"
#include "statistics.h"

#include <google/protobuf/stubs/logging.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

constexpr int64_t now_ms = 5000000;

// skyrelay's uplink side, built once: a backlog file of its own (the fuzz run's /tmp is private),
// and a filter that admits everything besides one that admits only some identities.
struct Road {
    Configuration configuration;
    Configuration narrow;
    Statistics statistics;
    std::string directory;
    std::unique_ptr<Database> database;
    std::unique_ptr<Filter> open_filter;
    std::unique_ptr<Filter> narrow_filter;

    Road()
    {
        configuration.database_enable = true;
        configuration.database_limit_messages = 8;
        configuration.filter_crc_invalid = true;
        configuration.filter_crc_none = true;
        configuration.filter_lorawan_downlink = true;
        char name[] = "/tmp/fuzz-skyrelay-uplink-XXXXXX";
        if (mkdtemp(name) == nullptr)
            std::abort();
        directory = name;
        database = std::make_unique<Database>(configuration, directory + "/database.sqlite", &statistics);
        if (!database->start())
            std::abort();
        narrow.filter_lorawan_netid = {"0x26000000/7", "!0x26011000/20"};
        narrow.filter_lorawan_joineui = {"0x70B3D57ED0000000/36"};
        narrow.filter_lorawan_deveui = {"!0"};
        narrow.filter_lorawan_proprietary = false;
        narrow.netid_set.reset();
        build_ranges32(narrow.netid_set, narrow.filter_lorawan_netid);
        narrow.joineui_set.reset();
        build_ranges64(narrow.joineui_set, narrow.filter_lorawan_joineui);
        narrow.deveui_set.reset();
        build_ranges64(narrow.deveui_set, narrow.filter_lorawan_deveui);
        open_filter = std::make_unique<Filter>(configuration, statistics);
        narrow_filter = std::make_unique<Filter>(narrow, statistics);
    }
};

template <class Uplink>
bool keeps_every_field(const Uplink& uplink)
{
    if (!uplink.has_data)
        return false;
    std::set<uint32_t> radios;
    for (const auto& radio : uplink.radios) {
        if (!radios.insert(radio.radio_id).second)
            return false;
        const auto& d = radio.demodulator;
        if (d.rssi && std::isnan(*d.rssi))
            return false;
        if constexpr (std::is_same_v<Uplink, message::lora::Uplink>) {
            if (d.snr && (std::isnan(d.snr->snr) || (d.snr->max && std::isnan(*d.snr->max)) ||
                          (d.snr->min && std::isnan(*d.snr->min))))
                return false;
            if (radio.localization && radio.localization->rssi && std::isnan(*radio.localization->rssi))
                return false;
        }
    }
    return true;
}

uint32_t id_of(const message::uplink::Variant& uplink)
{
    if (auto lora = std::get_if<message::lora::Uplink>(&uplink))
        return lora->message_id;
    return std::get<message::gfsk::Uplink>(uplink).message_id;
}

// The rxpk object, or null when the uplink cannot be sent; checks what its text says.
nlohmann::json rxpk_of(const message::uplink::Variant& uplink)
{
    nlohmann::json rxpk = nlohmann::json::object();
    std::vector<uint32_t> ids;
    if (!to_rxpk(uplink, rxpk, ids, now_ms))
        return nullptr;
    std::string text;
    try {
        text = gwmp_serialize(rxpk);
    } catch (const nlohmann::json::exception&) {
        std::abort();  // every member is a number or a text of our own (base64, data rate)
    }
    nlohmann::json back = nlohmann::json::parse(text);
    if (back["stat"] != -1) {
        const std::string payload = std::visit(
            [](const auto& u) -> std::string {
                if constexpr (std::is_same_v<std::decay_t<decltype(u)>, message::event::Event>)
                    return std::string();
                else
                    return u.data.payload;
            },
            uplink);
        if (base64_decode(back["data"].get<std::string>()) != payload || back["size"] != payload.size())
            std::abort();
    }
    return back;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Records are still formatted; only emergencies would reach the system log, and the
    // protobuf runtime's own complaints about incomplete messages go nowhere.
    set_log_level(0);
    google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static Road* road = new Road;
    message::uplink::Variant uplink;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    if (convert_uplink(bytes, now_ms, uplink) != Received::message)
        return 0;
    {
        std::ostringstream text;
        message::print_uplink(text, uplink);
    }
    road->narrow_filter->check(uplink);
    if (road->open_filter->check(uplink) || std::holds_alternative<message::event::Event>(uplink))
        return 0;

    const nlohmann::json sent = rxpk_of(uplink);
    const uint32_t id = id_of(uplink);
    const bool whole = std::visit(
        [](const auto& u) {
            if constexpr (std::is_same_v<std::decay_t<decltype(u)>, message::event::Event>)
                return false;
            else
                return keeps_every_field(u);
        },
        uplink);

    // The backlog round trip; the row goes again, so that every input starts from the same file.
    Database& database = *road->database;
    database.erase({id});
    if (!database.push(uplink))
        return 0;
    std::vector<message::uplink::Variant> fetched;
    if (!database.wait_fetch(fetched, 16))
        std::abort();
    for (const auto& stored : fetched) {
        if (id_of(stored) != id)
            continue;
        std::ostringstream text;
        message::print_uplink(text, stored);
        if (whole && rxpk_of(stored) != sent)
            std::abort();
    }
    database.erase({id});
    return 0;
}
