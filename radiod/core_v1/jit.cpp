#include "jit.h"

#include <pthread.h>
#include <string.h>

#include "clock_core.h"
#include "jit_engine.h"
#include "log.h"

static pthread_mutex_t jit_mutex = PTHREAD_MUTEX_INITIALIZER;

static const jit_limits jit_v1_limits = {
    JIT_TOO_LATE_US,        JIT_ADVANCE_MAX_US,       JIT_IMMEDIATE_OFFSET_US,       JIT_GUARD_US,
    JIT_DOWNLINK_PRE_DELAY_US, JIT_BEACON_PRE_DELAY_US, JIT_BEACON_POST_DELAY_US,    JIT_BEACON_PRE_DELAY_SHORT_US,
    JIT_IMMEDIATE_MARGIN_US, JIT_IMMEDIATE_SPACING_US, JIT_PEEK_WINDOW_US,           TIMESTAMPED,
    false,
};

void jit_queue_reset(jit_queue *queue)
{
    pthread_mutex_lock(&jit_mutex);
    memset(queue, 0, sizeof(*queue));
    pthread_mutex_unlock(&jit_mutex);
}

int jit_queue_compare(const void *a, const void *b)
{
    return jit_engine_compare((const jit_entry *)a, (const jit_entry *)b);
}

void jit_queue_sort(jit_queue *queue)
{
    jit_engine_sort(queue->entries, queue->num_pkt);
}

bool jit_queue_full(jit_queue *queue)
{
    pthread_mutex_lock(&jit_mutex);
    bool full = queue->num_pkt == JIT_QUEUE_MAX;
    pthread_mutex_unlock(&jit_mutex);
    return full;
}

bool jit_queue_empty(jit_queue *queue)
{
    pthread_mutex_lock(&jit_mutex);
    bool empty = queue->num_pkt == 0;
    pthread_mutex_unlock(&jit_mutex);
    return empty;
}

unsigned jit_queue_beacon_count(struct jit_queue *queue)
{
    pthread_mutex_lock(&jit_mutex);
    unsigned n = queue->num_beacon;
    pthread_mutex_unlock(&jit_mutex);
    return n;
}

bool jit_time_overlaps(uint32_t t1, uint32_t pre1, uint32_t post1, uint32_t t2, uint32_t pre2, uint32_t post2)
{
    return jit_engine_overlaps(t1, pre1, post1, t2, pre2, post2, JIT_GUARD_US);
}

int jit_enqueue_at(jit_queue *queue, tx_packet *packet, jit_packet_type type, uint32_t now)
{
    if (!packet || !queue || (!jit_engine_is_downlink(type) && type != JIT_PKT_TYPE_BEACON)) {
        LOG(LOG_ERR, "invalid parameter");
        return DOWNLINK_INVALID_PARAMETER;
    }
    uint32_t post = type == JIT_PKT_TYPE_BEACON ? 0 : concentrator_time_on_air(packet) * 1000u;
    jit_entry entry;
    memset((void *)&entry, 0, sizeof(entry));
    entry.packet = *packet;
    entry.type = type;
    pthread_mutex_lock(&jit_mutex);
    int r = jit_engine_enqueue(&jit_v1_limits, queue->entries, &queue->num_pkt, &queue->num_beacon, JIT_QUEUE_MAX,
                               &entry, post, now);
    pthread_mutex_unlock(&jit_mutex);
    packet->tx_mode = entry.packet.tx_mode;
    packet->count_us = entry.packet.count_us;
    return r;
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
    pthread_mutex_lock(&jit_mutex);
    *index = jit_engine_peek(&jit_v1_limits, queue->entries, &queue->num_pkt, &queue->num_beacon, now);
    pthread_mutex_unlock(&jit_mutex);
    return DOWNLINK_ACCEPTED;
}

int jit_queue_peek(core *c, jit_queue *queue, int *index)
{
    if (!index || !queue) {
        LOG(LOG_ERR, "invalid parameter");
        return DOWNLINK_INVALID_PARAMETER;
    }
    if (jit_queue_empty(queue))
        return DOWNLINK_QUEUE_EMPTY;
    uint32_t now;
    if (clock_core_get_counter(c, &now) < 0)
        return DOWNLINK_NOT_SYNCHRONIZED;
    return jit_queue_peek_at(queue, now, index);
}

int jit_queue_pop(jit_queue *queue, int index, tx_packet *packet, jit_packet_type *type)
{
    if (!queue || !packet || !type || index < 0 || index >= JIT_QUEUE_MAX) {
        LOG(LOG_ERR, "invalid parameter");
        return DOWNLINK_INVALID_PARAMETER;
    }
    pthread_mutex_lock(&jit_mutex);
    if (queue->num_pkt == 0) {
        pthread_mutex_unlock(&jit_mutex);
        LOG(LOG_ERR, "cannot dequeue packet, JIT queue is empty");
        return DOWNLINK_QUEUE_EMPTY;
    }
    if (index >= queue->num_pkt) {
        /* Taking an unused slot would count a packet out that never came in. */
        pthread_mutex_unlock(&jit_mutex);
        LOG(LOG_ERR, "invalid parameter");
        return DOWNLINK_INVALID_PARAMETER;
    }
    *packet = queue->entries[index].packet;
    *type = queue->entries[index].type;
    jit_engine_remove(queue->entries, &queue->num_pkt, &queue->num_beacon, index);
    pthread_mutex_unlock(&jit_mutex);
    return DOWNLINK_ACCEPTED;
}

uint32_t jit_queue_until_due(jit_queue *queue, uint32_t now, uint32_t max_us)
{
    pthread_mutex_lock(&jit_mutex);
    uint32_t wait = jit_engine_until_due(&jit_v1_limits, queue->entries, queue->num_pkt, now, max_us);
    pthread_mutex_unlock(&jit_mutex);
    return wait;
}
