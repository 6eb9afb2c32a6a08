/*
 * Sorts uplinks into dropped (true) and passed (false). A message is unwrapped from its variant,
 * judged by CRC status, and then, unless that settled it, by the LoRaWAN header decoded from its
 * payload. Identifier checks log their own drops; the other policies log through one helper.
 * Counters in the shared statistics are raised before and after the identifier checks, so their
 * difference is what those checks dropped.
 */
#include "filter.h"

#include "logr.h"

namespace {

// Returns true in every case, so a caller can log and report the drop in one return statement.
bool drop(const char* text)
{
    logr::info << text << std::endl;
    return true;
}

}  // namespace

bool check_devaddr(const Configuration& configuration, const LorawanHeader& header)
{
    if (configuration.netid_set.contains(header.devaddr))
        return false;
    logr::info << "Dropping LoRaWAN uplink message with DevAddr " << hex(header.devaddr, 8)
               << std::endl;
    return true;
}

bool check_joineui(const Configuration& configuration, const LorawanHeader& header)
{
    if (configuration.joineui_set.contains(header.join_eui))
        return false;
    logr::info << "Dropping LoRaWAN uplink message with JoinEUI " << hex(header.join_eui, 16)
               << std::endl;
    return true;
}

bool check_deveui(const Configuration& configuration, const LorawanHeader& header)
{
    if (configuration.deveui_set.contains(header.dev_eui))
        return false;
    logr::info << "Dropping LoRaWAN uplink message with DevEUI " << hex(header.dev_eui, 16)
               << std::endl;
    return true;
}

// Keeps references, not copies: both objects must outlive the filter.
Filter::Filter(const Configuration& configuration, Statistics& statistics)
    : configuration(configuration), statistics(statistics)
{
}

bool Filter::check(const message::uplink::Variant& message)
{
    if (auto* lora = std::get_if<message::lora::Uplink>(&message))
        return check_uplink(*lora);
    if (auto* gfsk = std::get_if<message::gfsk::Uplink>(&message))
        return check_uplink(*gfsk);
    return false;
}

template <class Uplink>
bool Filter::check_uplink(const Uplink& uplink)
{
    if (!uplink.has_data)
        return false;
    switch (uplink.data.crc) {
    case 1:
        // The filter_crc flags admit rather than reject. An admitted invalid CRC returns here, so
        // the header of a damaged payload is never decoded or counted.
        if (configuration.filter_crc_invalid)
            return false;
        return drop("Dropping message with invalid CRC");
    case 2:
        if (!configuration.filter_crc_none)
            return drop("Dropping message without CRC");
        break;
    case 0:
        if (!configuration.filter_crc_valid)
            return drop("Dropping message with valid CRC");
        break;
    default:
        break;
    }

    LorawanHeader header = decode_lorawan_header(uplink.data.payload);
    // Tested before the switch, so a dropped downlink raises no counter.
    if (header.direction == 1 && !configuration.filter_lorawan_downlink)
        return drop("Dropping LoRaWAN downlink message");

    switch (header.mtype) {
    case 2:
    case 4:
        increment(statistics.lorawan_uplink_msg_recv);
        if (check_devaddr(configuration, header))
            return true;
        increment(statistics.lorawan_uplink_msg_sent);
        return false;
    case 0:
    case 6:
        // A rejoin request (mtype 6) with rejoin_type 0 counts as received, skips the JoinEUI
        // check and counts as sent only if its DevEUI passes.
        increment(statistics.join_req_recv);
        // Only a join request and a type-1 rejoin request carry a JoinEUI.
        if ((header.mtype == 0 || header.rejoin_type == 1) && check_joineui(configuration, header))
            return true;
        if (check_deveui(configuration, header))
            return true;
        increment(statistics.join_req_sent);
        return false;
    case 7:
        if (configuration.filter_lorawan_proprietary)
            return false;
        return drop("Dropping LoRaWAN proprietary message");
    // Remaining types, such as admitted downlinks, pass without identifier checks or counting.
    default:
        return false;
    }
}
