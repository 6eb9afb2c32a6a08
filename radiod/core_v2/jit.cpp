#include "jit.h"

#include "log.h"

/* The multi-slot boards (in the order of jit_limits): their slower link needs 20 ms more lead than
 * the small-cell board's, so a packet must lie more than 52.5 ms ahead and is handed over 50 ms
 * before its start. A collision is the network server's routine business (two gateways answer
 * one device): its refusal is logged at info. */
static const jit_limits jit_v2_limits = {52500u, 896000000u, 1000000u, 1000u, 51500u, 3051500u, 2120000u, 1500u,
                                         52500u, 102500u, 50000u, TX_MODE_TIMESTAMPED, true, LOG_INFO};

void jit_queue_reset(jit_queue *queue)
{
    jit_store_reset(queue);
}

int jit_enqueue_at(jit_queue *queue, uint8_t tx_chain, tx_packet *packet, jit_packet_type type, uint32_t now,
                   double time_on_air_ms)
{
    if (!queue || !packet || (!jit_engine_is_downlink(type) && type != JIT_PKT_TYPE_BEACON))
        return jit_engine_invalid(&jit_v2_limits);
    uint32_t post = 0;
    if (type != JIT_PKT_TYPE_BEACON) {
        /* The HAL gives -1 for a packet it cannot time; a negative or huge time would not
         * convert to a post-delay. */
        if (!(time_on_air_ms >= 0.0 && time_on_air_ms < (double)(UINT32_MAX / 1000u)))
            return jit_engine_invalid(&jit_v2_limits);
        post = 1000u * (uint32_t)time_on_air_ms;
    }
    return jit_store_enqueue_packet(&jit_v2_limits, queue, packet, type, tx_chain, post, now);
}

int jit_queue_peek_at(jit_queue *queue, uint32_t now, int *index)
{
    if (!queue || !index)
        return jit_engine_invalid(&jit_v2_limits);
    return jit_store_peek(&jit_v2_limits, queue, now, index) ? DOWNLINK_ACCEPTED : DOWNLINK_QUEUE_EMPTY;
}

int jit_queue_pop(jit_queue *queue, int index, uint8_t *tx_chain, tx_packet *packet, jit_packet_type *type)
{
    if (!queue || !tx_chain || !packet || !type || index < 0 || index >= JIT_QUEUE_MAX)
        return jit_engine_invalid(&jit_v2_limits);
    return jit_store_pop_packet(&jit_v2_limits, queue, index, packet, type, tx_chain);
}

unsigned jit_queue_beacon_count(jit_queue *queue)
{
    return jit_store_beacon_count(queue);
}

unsigned jit_queue_count(jit_queue *queue)
{
    return jit_store_count(queue);
}
