/*
 * Turns a request from the radio API into a packet for the queue and reports refusals as
 * transmission events. The request is unpacked, converted to a packet, and for class B given a
 * counter value from its absolute time; a failure at either step ends in -1.
 */
#include "downlinks.h"

#include "api.h"
#include "downlink_packet.h"
#include "log.h"

int api_receive_downlink(core *c, tx_packet *packet, jit_packet_type *type)
{
    Proto__Downlink__Container *container = api_receive_downlink_container(c);
    if (container == nullptr)
        return -1;
    const Proto__Time__AccurateContinuousTime *time = nullptr;
    downlink_refusal refusal;
    int result = downlink_packet_from(container, packet, type, &time, &refusal);
    if (result == -1)
        api_send_transmission_event(c, refusal.message_id, refusal.transmission_id, refusal.status, API_NO_POWER);
    // The other types keep the time downlink_packet_from left them.
    if (result == 0 && *type == JIT_PKT_TYPE_DOWNLINK_CLASS_B) {
        const int r = api_time_to_counter(c, time, &packet->count_us);
        if (r < 0) {
            api_send_transmission_event(c, packet->message_id, packet->transmission_id, -r, API_NO_POWER);
            result = -1;
        }
    }
    // Freed after the last use of time, which may point into the container.
    proto__downlink__container__free_unpacked(container, nullptr);
    return result < 0 ? -1 : 0;
}

void api_send_transmission_status(core *c, const tx_packet *packet, downlink_status code)
{
    api_send_downlink_status(c, packet->message_id, packet->transmission_id, code, packet->rf_power,
                             packet->rf_power_used);
}
