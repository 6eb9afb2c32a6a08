// GWMP gateway statistics: every statistics period a PUSH_DATA {"stat":{...}} with skyrelay's
// traffic since the previous report, the heartbeat round trip and radiod's own figures.
#include "gwmp.h"

#include "configuration.h"
#include "logr.h"
#include "message_text.h"
#include "statistics.h"

#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Sends one traffic report for each completed wait in statistics(). build_stat() subtracts the
// totals remembered in stat_state from the current ones, remembers the current ones instead and
// returns the differences as JSON, which statistics() serialises and hands to push_data(). Each
// build therefore consumes the increases, and a second one right after it would report close to
// nothing. Radio figures join only when a callback is set and succeeds, and a figure the radio
// does not supply leaves its member out.
std::string utc_text(int64_t seconds)
{
    return message::format_time(seconds, 1, 0, false);
}

}  // namespace

// Nothing here locks the callback, so it has to be set while no statistics() call can be running.
// An empty one leaves the radio members out.
void GWMP::set_radio_statistics(RadioStatisticsCallback read)
{
    read_radio_statistics = std::move(read);
}

json GWMP::build_stat()
{
    StatState& s = stat_state;
    // The position in this table is also the index into s.previous and increase, so the picks at
    // 0, 1, 2 and 7 below have to follow any reordering.
    const std::atomic<uint32_t>* counters_now[13] = {
        &counters.uplink_forwarded,        &counters.uplink_sent,
        &counters.uplink_acknowledged,     &counters.heartbeat_sent,
        &counters.heartbeat_acknowledged,  &counters.ping_status_sent,
        &counters.ping_status_acknowledged, &counters.downlink_received,
        &counters.downlink_acknowledged,   &counters.lorawan_uplink_msg_recv,
        &counters.lorawan_uplink_msg_sent, &counters.join_req_recv,
        &counters.join_req_sent,
    };
    std::array<uint32_t, 13> increase{};
    for (std::size_t i = 0; i < 13; i++) {
        uint32_t current = value(*counters_now[i]);
        // Unsigned subtraction stays right when a counter wraps: from 4294967290 to 4 the increase
        // is 10.
        increase[i] = current - s.previous[i];
        s.previous[i] = current;
    }
    const uint32_t forwarded = increase[0], sent = increase[1], acknowledged = increase[2],
                   received = increase[7];

    json stat = json::object();
    stat["time"] = utc_text((int64_t)std::time(nullptr));
    stat["boot"] = utc_text(s.boot);
    stat["rxfw"] = forwarded;
    // With nothing sent there is no ratio, so null avoids a division by zero. An acknowledgement
    // counts in the period it arrives: 4 sent and 5 acknowledged give 125.
    if (sent == 0)
        stat["ackr"] = nullptr;
    else
        stat["ackr"] = round_value(100.0 * acknowledged / sent);
    stat["dwnb"] = received;
    stat["ping"] = heartbeats.mean_latency();

    RadiodStatistics radio;
    if (read_radio_statistics && read_radio_statistics(radio)) {
        const std::optional<uint32_t>* radio_now[9] = {
            &radio.uplink_received,    &radio.uplink_invalid,       &radio.uplink_valid,
            &radio.uplink_bytes_received, &radio.downlink_requested, &radio.downlink_scheduled,
            &radio.downlink_transmitted, &radio.downlink_bytes_transmitted, &radio.gps_lost_pulse,
        };
        std::array<std::optional<uint32_t>, 9> radio_increase{};
        for (std::size_t i = 0; i < 9; i++) {
            if (*radio_now[i]) {
                // radiod starts its counters again from 0 when it restarts (every configuration
                // commit does this): a counter below its previous value counts from 0.
                uint32_t previous = s.radio_previous[i] ? *s.radio_previous[i] : 0u;
                // From 100 to 130 the increase is 30; from 100 to 40 it is 40.
                radio_increase[i] = **radio_now[i] >= previous ? **radio_now[i] - previous : **radio_now[i];
            }
            // A missing figure clears the remembered one and counts from 0 when it returns; a
            // failed read leaves the remembered figures as they were.
            s.radio_previous[i] = *radio_now[i];
        }
        if (radio_increase[0])
            stat["rxnb"] = *radio_increase[0];
        if (radio_increase[2])
            stat["rxok"] = *radio_increase[2];
        if (radio_increase[6])
            stat["txnb"] = *radio_increase[6];
        if (radio.gps_latitude)
            stat["lati"] = (double)*radio.gps_latitude;
        if (radio.gps_longitude)
            stat["long"] = (double)*radio.gps_longitude;
        if (radio.gps_altitude)
            stat["alti"] = *radio.gps_altitude;
        if (radio_increase[8])
            stat["lpps"] = *radio_increase[8];
        if (radio.radio_temperature)
            stat["temp"] = truncated_integer(*radio.radio_temperature);
        if (radio.version_fpga)
            stat["fpga"] = *radio.version_fpga;
        if (radio.version_dsp)
            stat["dsp"] = *radio.version_dsp;
        if (radio.version_hal)
            stat["hal"] = *radio.version_hal;
    }
    return stat;
}

bool GWMP::statistics()
{
    // The boot time is taken on the first call, before the wait, and stays the same in later
    // reports.
    if (!stat_state.booted) {
        stat_state.booted = true;
        stat_state.boot = (int64_t)std::time(nullptr);
    }
    if (!sleep(configuration.gwmp_period_statistics))
        return false;
    // One report that cannot be built or serialised (a version text that is not UTF-8, memory)
    // is skipped; the next period reports again.
    try {
        json body = json::object();
        body["stat"] = build_stat();
        increment(counters.ping_status_sent);
        std::string text = gwmp_serialize(body);
        if (push_data(text, {}))
            increment(counters.ping_status_acknowledged);
    } catch (const std::exception& e) {
        logr::error << "Failed to serialize message: " << e.what() << std::flush;
    }
    return true;
}
