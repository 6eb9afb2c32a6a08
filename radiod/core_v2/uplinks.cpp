/*
 * Publishes a batch of received packets, one after the other. For the antennas that received a
 * packet, the counter of the receiving board is turned into a station counter and a time; these go
 * with the packet into one message under a new message id. A failure in one packet marks the
 * result of the batch but does not end the loop.
 */
#include "uplinks.h"

#include "api.h"
#include "clock_core.h"
#include "hal_board.h"
#include "log.h"
#include "uplink_message.h"

int api_counter_to_time(core *c, size_t board, uint32_t counter, Proto__Time__Time *time)
{
    return api_time_of_counter(
        time, [&](struct timespec *t) { return clock_core_board_counter_to_tai(c, board, counter, t); },
        [&](struct timespec *t) { return clock_core_board_counter_to_utc(c, board, counter, t); });
}

static uplink_crc crc_of(const rx_packet *p)
{
    // A status other than the two CRC outcomes is counted as a packet without CRC.
    return p->status == STAT_CRC_OK ? UPLINK_CRC_OK : p->status == STAT_CRC_BAD ? UPLINK_CRC_BAD : UPLINK_CRC_NONE;
}

static int send_one(core *c, const rx_packet *p, size_t board)
{
    uplink_radio_time times[RX_ANTENNAS] = {};
    for (unsigned i = 0; i < RX_ANTENNAS; ++i) {
        // An antenna that did not receive keeps its zeroed entry in times.
        if (!p->antenna[i].received)
            continue;
        if (clock_core_counter_to_counter(c, board, 0, p->count_us, &times[i].counter) != 0) {
            LOG(LOG_ERR, "Failed to convert counter");
            return -1;
        }
        if (api_counter_to_time(c, board, p->count_us, &times[i].time) != 0) {
            LOG(LOG_ERR, "Failed to read the time of counter %u of board %zu", p->count_us, board);
            return -1;
        }
    }
    uplink_message m;
    if (uplink_message_build(p, board, hal_boards[board].conf.fts_decrypt_enable, api_next_message_id(c), times,
                             &m) != 0)
        return -1;
    return api_send_uplink_container(c, &m.container) == 0 ? 0 : -1;
}

int api_send_uplinks(core *c, const rx_packet *packets, size_t count, size_t board)
{
    int result = 0;
    for (size_t i = 0; i < count; ++i) {
        // Counted before the send, so a packet that is then lost still shows in the statistics.
        statistic_count_uplink(c->statistic, packets[i].size, crc_of(&packets[i]));
        if (send_one(c, &packets[i], board) != 0)
            result = -1;
    }
    return result;
}
