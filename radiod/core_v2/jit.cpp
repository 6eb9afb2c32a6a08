#include "jit.h"

#include <pthread.h>
#include <string.h>

#include "jit_engine.h"
#include "log.h"

static pthread_mutex_t jit_mutex = PTHREAD_MUTEX_INITIALIZER;

static const jit_limits jit_v2_limits = {
    JIT_TOO_LATE_US,           JIT_ADVANCE_MAX_US,      JIT_IMMEDIATE_OFFSET_US,  JIT_GUARD_US,
    JIT_DOWNLINK_PRE_DELAY_US, JIT_BEACON_PRE_DELAY_US, JIT_BEACON_POST_DELAY_US, JIT_BEACON_PRE_DELAY_SHORT_US,
    JIT_IMMEDIATE_MARGIN_US,   JIT_IMMEDIATE_SPACING_US, JIT_PEEK_WINDOW_US,      TX_MODE_TIMESTAMPED,
    true,
};

static int jit_invalid(void)
{
    LOG(LOG_ERR, "Invalid parameter");
    return DOWNLINK_INVALID_PARAMETER;
}

void jit_queue_reset(jit_queue *queue)
{
    pthread_mutex_lock(&jit_mutex);
    memset((void *)queue, 0, sizeof(*queue));
    pthread_mutex_unlock(&jit_mutex);
}

int jit_enqueue_at(jit_queue *queue, uint8_t tx_chain, tx_packet *packet, jit_packet_type type, uint32_t now,
                   double time_on_air_ms)
{
    if (!queue || !packet || (!jit_engine_is_downlink(type) && type != JIT_PKT_TYPE_BEACON))
        return jit_invalid();
    uint32_t post = 0;
    if (type != JIT_PKT_TYPE_BEACON) {
        /* The HAL gives -1 for a packet it cannot time; a negative or huge time would not
         * convert to a post-delay. */
        if (!(time_on_air_ms >= 0.0 && time_on_air_ms < (double)(UINT32_MAX / 1000u)))
            return jit_invalid();
        post = 1000u * (uint32_t)time_on_air_ms;
    }
    jit_node node;
    memset((void *)&node, 0, sizeof(node));
    node.tx_chain = tx_chain;
    node.packet = *packet;
    node.type = type;
    pthread_mutex_lock(&jit_mutex);
    int r = jit_engine_enqueue(&jit_v2_limits, queue->nodes, &queue->num_pkt, &queue->num_beacon, JIT_QUEUE_MAX,
                               &node, post, now);
    pthread_mutex_unlock(&jit_mutex);
    packet->tx_mode = node.packet.tx_mode;
    packet->count_us = node.packet.count_us;
    return r;
}

int jit_queue_peek_at(jit_queue *queue, uint32_t now, int *index)
{
    if (!queue || !index)
        return jit_invalid();
    pthread_mutex_lock(&jit_mutex);
    int r = DOWNLINK_QUEUE_EMPTY;
    if (queue->num_pkt != 0) {
        *index = jit_engine_peek(&jit_v2_limits, queue->nodes, &queue->num_pkt, &queue->num_beacon, now);
        r = DOWNLINK_ACCEPTED;
    }
    pthread_mutex_unlock(&jit_mutex);
    return r;
}

int jit_queue_pop(jit_queue *queue, int index, uint8_t *tx_chain, tx_packet *packet, jit_packet_type *type)
{
    if (!queue || !tx_chain || !packet || !type || index < 0 || index >= JIT_QUEUE_MAX)
        return jit_invalid();
    pthread_mutex_lock(&jit_mutex);
    if (queue->num_pkt == 0) {
        pthread_mutex_unlock(&jit_mutex);
        LOG(LOG_ERR, "Cannot dequeue packet, JIT queue is empty");
        return DOWNLINK_QUEUE_EMPTY;
    }
    if (index >= queue->num_pkt) {
        /* Taking an unused place would count a packet out that never came in. */
        pthread_mutex_unlock(&jit_mutex);
        return jit_invalid();
    }
    const jit_node *node = &queue->nodes[index];
    *tx_chain = node->tx_chain;
    *packet = node->packet;
    *type = node->type;
    jit_engine_remove(queue->nodes, &queue->num_pkt, &queue->num_beacon, index);
    pthread_mutex_unlock(&jit_mutex);
    return DOWNLINK_ACCEPTED;
}

unsigned jit_queue_beacon_count(jit_queue *queue)
{
    pthread_mutex_lock(&jit_mutex);
    unsigned n = queue->num_beacon;
    pthread_mutex_unlock(&jit_mutex);
    return n;
}

unsigned jit_queue_count(jit_queue *queue)
{
    pthread_mutex_lock(&jit_mutex);
    unsigned n = queue->num_pkt;
    pthread_mutex_unlock(&jit_mutex);
    return n;
}
