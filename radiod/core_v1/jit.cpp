/*
 * Applies the small-cell board's limits to the shared just-in-time queue: the calls check their
 * arguments, add the present counter or the airtime, and leave storage and collision rules to the
 * jit_store and jit_engine functions. A packet goes in through jit_enqueue, jit_queue_peek gives
 * the index of the one that is due, and jit_queue_pop takes it out by that index. The _at variants
 * take the counter value from the caller instead of the clock core.
 */
#include "jit.h"

#include "clock_core.h"
#include "log.h"

/* The small-cell board (in the order of jit_limits): a packet must lie more than 32.5 ms ahead, and
 * is handed over 30 ms before its start. */
static const jit_limits jit_v1_limits = {32500u, 896000000u, 1000000u, 1000u, 31500u, 3031500u, 2120000u, 1500u,
                                         32500u, 62500u, JIT_PEEK_WINDOW_US, TIMESTAMPED, false, LOG_ERR};

void jit_queue_reset(jit_queue *queue)
{
    jit_store_reset(queue);
}

bool jit_queue_full(jit_queue *queue)
{
    return jit_store_count(queue) == JIT_QUEUE_MAX;
}

bool jit_queue_empty(jit_queue *queue)
{
    return jit_store_count(queue) == 0;
}

unsigned jit_queue_beacon_count(struct jit_queue *queue)
{
    return jit_store_beacon_count(queue);
}

bool jit_time_overlaps(uint32_t t1, uint32_t pre1, uint32_t post1, uint32_t t2, uint32_t pre2, uint32_t post2)
{
    return jit_engine_overlaps(t1, pre1, post1, t2, pre2, post2, jit_v1_limits.guard_us);
}

int jit_enqueue_at(jit_queue *queue, tx_packet *packet, jit_packet_type type, uint32_t now)
{
    // Beacons are accepted by name beside the downlink types.
    if (!packet || !queue || (!jit_engine_is_downlink(type) && type != JIT_PKT_TYPE_BEACON))
        return jit_engine_invalid(&jit_v1_limits);
    // The factor 1000 brings the airtime to the counter's microseconds. A beacon passes 0 instead.
    uint32_t post = type == JIT_PKT_TYPE_BEACON ? 0 : concentrator_time_on_air(packet) * 1000u;
    return jit_store_enqueue_packet(&jit_v1_limits, queue, packet, type, 0, post, now);
}

int jit_enqueue(core *c, struct jit_queue *queue, tx_packet *packet, jit_packet_type type)
{
    uint32_t now;
    if (clock_core_get_counter(c, &now) < 0)
        return DOWNLINK_NOT_SYNCHRONIZED;
    return jit_enqueue_at(queue, packet, type, now);
}

int jit_queue_peek_at(jit_queue *queue, uint32_t now, int *index)
{
    // Nothing due is not an error: the result is still DOWNLINK_ACCEPTED, so the caller must look
    // for -1 in *index.
    if (!jit_store_peek(&jit_v1_limits, queue, now, index))
        *index = -1;
    return DOWNLINK_ACCEPTED;
}

int jit_queue_peek(core *c, jit_queue *queue, int *index)
{
    if (!index || !queue)
        return jit_engine_invalid(&jit_v1_limits);
    // Tested before the counter is read, so an empty queue is reported as such even when there is
    // no counter.
    if (jit_queue_empty(queue))
        return DOWNLINK_QUEUE_EMPTY;
    uint32_t now;
    if (clock_core_get_counter(c, &now) < 0)
        return DOWNLINK_NOT_SYNCHRONIZED;
    return jit_queue_peek_at(queue, now, index);
}

int jit_queue_pop(jit_queue *queue, int index, tx_packet *packet, jit_packet_type *type)
{
    // This also refuses the -1 that a peek leaves when nothing is due.
    if (!queue || !packet || !type || index < 0 || index >= JIT_QUEUE_MAX)
        return jit_engine_invalid(&jit_v1_limits);
    return jit_store_pop_packet(&jit_v1_limits, queue, index, packet, type, (uint8_t *)NULL);
}

uint32_t jit_queue_until_due(jit_queue *queue, uint32_t now, uint32_t max_us)
{
    return jit_store_until_due(&jit_v1_limits, queue, now, max_us);
}
