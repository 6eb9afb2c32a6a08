#include "downlinks.h"

#include "api.h"
#include "clock.h"
#include "downlink_packet.h"
#include "log.h"
#include "timespec.h"

namespace {

constexpr uint32_t MICROSECONDS_PER_SECOND = 1000000u;
/* A quarter of the counter's range: farther than the queue ever looks ahead, near enough that a
 * time converts to one counter value only. */
constexpr int64_t TIME_RANGE_US = int64_t{1} << 30;

} // namespace

int api_time_to_counter(core *c, const Proto__Time__AccurateContinuousTime *time, uint32_t *counter)
{
    if (!c->clock->pps_enabled)
        return -API_TX_STATUS_GPS_UNLOCKED;
    const int32_t format = api_wire_enum(time->format);
    const bool gps = format == PROTO__TIME__ACCURATE_CONTINUOUS_TIME__CONTINUOUS_TIME_FORMAT__GPS_TIME;
    if (!gps && format != PROTO__TIME__ACCURATE_CONTINUOUS_TIME__CONTINUOUS_TIME_FORMAT__TAI_TIME) {
        LOG(LOG_ERR, "Unsupported time format");
        return -API_TX_STATUS_BAD_TRANSMISSION_FORMAT;
    }
    if (time->microseconds >= MICROSECONDS_PER_SECOND) {
        LOG(LOG_ERR, "Invalid time: %u microseconds", time->microseconds);
        return -API_TX_STATUS_BAD_TRANSMISSION_FORMAT;
    }
    struct timespec t, tai, now;
    t.tv_sec = time->time;
    t.tv_nsec = static_cast<long>(time->microseconds) * 1000;
    if (gps)
        clock_gps_to_tai(&t, &tai);
    else
        tai = t;
    /* The counter wraps every 71.6 minutes: a farther time would look near and leave at once. */
    if (clock_get_atomic(c->clock->tai_offset, &now) == 0) {
        const int64_t ahead = util_timespec_diff_us(&now, &tai);
        if (ahead >= TIME_RANGE_US || ahead <= -TIME_RANGE_US) {
            LOG(LOG_ERR, "Packet REJECTED, time %s by %lld us", ahead > 0 ? "too far ahead" : "already past",
                static_cast<long long>(ahead > 0 ? ahead : -ahead));
            return -API_TX_STATUS_BAD_TIMING;
        }
    }
    const int r = gps ? clock_core_gps_to_counter(c, &t, counter) : clock_core_tai_to_counter(c, &t, counter);
    return r < 0 ? -API_TX_STATUS_FAILED : 0;
}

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
    if (result == 0 && *type == JIT_PKT_TYPE_DOWNLINK_CLASS_B) {
        const int r = api_time_to_counter(c, time, &packet->count_us);
        if (r < 0) {
            api_send_transmission_event(c, packet->message_id, packet->transmission_id, -r, API_NO_POWER);
            result = -1;
        }
    }
    proto__downlink__container__free_unpacked(container, nullptr);
    return result < 0 ? -1 : 0;
}

void api_send_transmission_status(core *c, const tx_packet *packet, downlink_status code)
{
    int8_t power = API_NO_POWER;
    if (code == DOWNLINK_TRANSMITTED && packet->rf_power_used != packet->rf_power)
        power = static_cast<int8_t>(packet->rf_power_used);
    api_send_transmission_event(c, packet->message_id, packet->transmission_id, api_transmission_status_of(code),
                                power);
}
