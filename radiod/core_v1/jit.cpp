#include "jit.h"

#include <pthread.h>
#include <string.h>

#include "clock_core.h"
#include "utils.h"

static pthread_mutex_t jit_mutex = PTHREAD_MUTEX_INITIALIZER;

static bool jit_is_downlink(jit_packet_type type)
{
    return type == JIT_PKT_TYPE_DOWNLINK_CLASS_A || type == JIT_PKT_TYPE_DOWNLINK_CLASS_B ||
           type == JIT_PKT_TYPE_DOWNLINK_CLASS_C;
}

void jit_queue_reset(jit_queue *queue)
{
    pthread_mutex_lock(&jit_mutex);
    memset(queue, 0, sizeof(*queue));
    pthread_mutex_unlock(&jit_mutex);
}

int jit_queue_compare(const void *a, const void *b)
{
    const jit_entry *x = (const jit_entry *)a;
    const jit_entry *y = (const jit_entry *)b;
    return (int32_t)(x->packet.count_us - y->packet.count_us);
}

/* Insertion sort: after an insertion, pop or drop at most one entry is out of
 * place, so this is linear in practice and never copies more than needed. */
void jit_queue_sort(jit_queue *queue)
{
    static jit_entry moving; /* callers hold jit_mutex */
    for (int i = 1; i < queue->num_pkt; i++) {
        if (jit_queue_compare(&queue->entries[i - 1], &queue->entries[i]) <= 0)
            continue;
        moving = queue->entries[i];
        int j = i - 1;
        while (j >= 0 && jit_queue_compare(&queue->entries[j], &moving) > 0) {
            queue->entries[j + 1] = queue->entries[j];
            j--;
        }
        queue->entries[j + 1] = moving;
    }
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
    return t1 - t2 <= pre1 + post2 + JIT_GUARD_US || t2 - t1 <= pre2 + post1 + JIT_GUARD_US;
}

/* An immediate downlink at p with post-delay post collides with entry e. */
static bool jit_immediate_collides(const jit_entry *e, uint32_t p, uint32_t post)
{
    uint32_t t = e->packet.count_us;
    return p - t <= e->post_delay + JIT_IMMEDIATE_MARGIN_US || t - p <= e->pre_delay + post + JIT_GUARD_US;
}

/* Moves an immediate downlink behind the first entry that leaves it room. */
static uint32_t jit_place_immediate(const jit_queue *queue, uint32_t p, uint32_t post)
{
    int hit = -1;
    for (int i = 0; i < queue->num_pkt; i++) {
        if (jit_immediate_collides(&queue->entries[i], p, post)) {
            hit = i;
            break;
        }
    }
    if (hit < 0)
        return p;
    LOG(LOG_DEBUG, "cannot insert IMMEDIATE downlink at count_us=%u, collides with %u (index=%d)", p,
        queue->entries[hit].packet.count_us, hit);
    for (int j = 0; j < queue->num_pkt; j++) {
        const jit_entry *e = &queue->entries[j];
        uint32_t candidate = e->packet.count_us + e->post_delay + JIT_IMMEDIATE_SPACING_US;
        if (j == queue->num_pkt - 1 || !jit_immediate_collides(&queue->entries[j + 1], candidate, post))
            return candidate;
        LOG(LOG_DEBUG, "failed to insert IMMEDIATE downlink (count_us=%u), continue...", candidate);
    }
    return p;
}

/* A packet due within the too-late margin is refused; the refusal releases the queue lock. */
static bool jit_too_late(uint32_t p, uint32_t now, jit_packet_type type)
{
    if (p - now > JIT_TOO_LATE_US)
        return false;
    pthread_mutex_unlock(&jit_mutex);
    LOG(LOG_ERR, "Packet REJECTED, already too late to send it (current=%u, packet=%u, type=%d)", now, p, (int)type);
    return true;
}

int jit_enqueue_at(jit_queue *queue, tx_packet *packet, jit_packet_type type, uint32_t now)
{
    if (!packet || !queue || (!jit_is_downlink(type) && type != JIT_PKT_TYPE_BEACON)) {
        LOG(LOG_ERR, "invalid parameter");
        return DOWNLINK_INVALID_PARAMETER;
    }
    pthread_mutex_lock(&jit_mutex);
    if (queue->num_pkt == JIT_QUEUE_MAX) {
        pthread_mutex_unlock(&jit_mutex);
        LOG(LOG_ERR, "cannot enqueue packet, JIT queue is full");
        return DOWNLINK_QUEUE_FULL;
    }
    uint32_t p, pre, post;
    switch (type) {
    case JIT_PKT_TYPE_DOWNLINK_CLASS_A:
    case JIT_PKT_TYPE_DOWNLINK_CLASS_B:
        p = packet->count_us;
        if (jit_too_late(p, now, type))
            return DOWNLINK_TOO_LATE;
        if (p - now > JIT_ADVANCE_MAX_US) {
            pthread_mutex_unlock(&jit_mutex);
            LOG(LOG_ERR, "Packet REJECTED, timestamp seems wrong, too much in advance (current=%u, packet=%u, type=%d)",
                now, p, (int)type);
            return DOWNLINK_TOO_EARLY;
        }
        pre = JIT_DOWNLINK_PRE_DELAY_US;
        post = concentrator_time_on_air(packet) * 1000u;
        break;
    case JIT_PKT_TYPE_DOWNLINK_CLASS_C:
        post = concentrator_time_on_air(packet) * 1000u;
        packet->tx_mode = TIMESTAMPED;
        p = jit_place_immediate(queue, now + JIT_IMMEDIATE_OFFSET_US, post);
        packet->count_us = p;
        if (jit_too_late(p, now, type))
            return DOWNLINK_TOO_LATE;
        pre = JIT_DOWNLINK_PRE_DELAY_US;
        break;
    default: /* beacon */
        p = packet->count_us;
        if (jit_too_late(p, now, type))
            return DOWNLINK_TOO_LATE;
        pre = JIT_BEACON_PRE_DELAY_US;
        post = JIT_BEACON_POST_DELAY_US;
        break;
    }
    for (int i = 0; i < queue->num_pkt; i++) {
        const jit_entry *e = &queue->entries[i];
        uint32_t t = e->packet.count_us;
        bool beacon = e->type == JIT_PKT_TYPE_BEACON;
        uint32_t e_pre = e->pre_delay;
        if (beacon && (type == JIT_PKT_TYPE_DOWNLINK_CLASS_A || type == JIT_PKT_TYPE_DOWNLINK_CLASS_C))
            e_pre = JIT_BEACON_PRE_DELAY_SHORT_US;
        if (!(p - t <= e->post_delay + pre + JIT_GUARD_US || t - p <= e_pre + post + JIT_GUARD_US))
            continue;
        pthread_mutex_unlock(&jit_mutex);
        if (!beacon) {
            LOG(LOG_ERR, "Packet (type=%d) REJECTED, collision with packet already programmed at %u (%u)", (int)type, t,
                p);
            return DOWNLINK_COLLISION_PACKET;
        }
        if (type != JIT_PKT_TYPE_BEACON)
            LOG(LOG_ERR, "Packet (type=%d) REJECTED, collision with beacon already programmed at %u (%u)", (int)type,
                t, p);
        return DOWNLINK_COLLISION_BEACON;
    }
    jit_entry *slot = &queue->entries[queue->num_pkt];
    slot->packet = *packet;
    slot->type = type;
    slot->pre_delay = pre;
    slot->post_delay = post;
    queue->num_pkt++;
    if (type == JIT_PKT_TYPE_BEACON)
        queue->num_beacon++;
    jit_queue_sort(queue);
    pthread_mutex_unlock(&jit_mutex);
    return DOWNLINK_ACCEPTED;
}

int jit_enqueue(core *c, struct jit_queue *queue, tx_packet *packet, jit_packet_type type)
{
    uint32_t now;
    if (clock_core_get_counter(c, &now) < 0)
        return DOWNLINK_NOT_SYNCHRONIZED;
    return jit_enqueue_at(queue, packet, type, now);
}

/* Removes entry i (caller holds the mutex): the last entry takes its slot. */
static void jit_remove(jit_queue *queue, int i)
{
    if (queue->entries[i].type == JIT_PKT_TYPE_BEACON)
        queue->num_beacon--;
    queue->num_pkt--;
    if (i != queue->num_pkt)
        queue->entries[i] = queue->entries[queue->num_pkt];
    memset(&queue->entries[queue->num_pkt], 0, sizeof(jit_entry));
    jit_queue_sort(queue);
}

int jit_queue_peek_at(jit_queue *queue, uint32_t now, int *index)
{
    pthread_mutex_lock(&jit_mutex);
    int best = -1;
    uint32_t best_diff = 0;
    int i = 0;
    while (i < queue->num_pkt) {
        const jit_entry *e = &queue->entries[i];
        uint32_t d = e->packet.count_us - now;
        if (d < JIT_ADVANCE_MAX_US) {
            if (best < 0 || d < best_diff) {
                best = i;
                best_diff = d;
            }
            i++;
            continue;
        }
        /* Its time has passed (or it is absurdly far): it can never be sent. */
        if (e->type == JIT_PKT_TYPE_BEACON)
            LOG(LOG_WARNING, "--- Beacon dropped (current_time=%u, packet_time=%u) ---", now, e->packet.count_us);
        else
            LOG(LOG_WARNING, "--- Packet dropped (current_time=%u, packet_time=%u) ---", now, e->packet.count_us);
        /* The removal re-sorts the entries, so indices seen so far no longer hold. */
        jit_remove(queue, i);
        i = 0;
        best = -1;
    }
    *index = best >= 0 && best_diff < JIT_PEEK_WINDOW_US ? best : -1;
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
    jit_remove(queue, index);
    pthread_mutex_unlock(&jit_mutex);
    return DOWNLINK_ACCEPTED;
}

uint32_t jit_queue_until_due(jit_queue *queue, uint32_t now, uint32_t max_us)
{
    uint32_t wait = max_us;
    pthread_mutex_lock(&jit_mutex);
    for (int i = 0; i < queue->num_pkt; i++) {
        uint32_t d = queue->entries[i].packet.count_us - now;
        if (d >= JIT_ADVANCE_MAX_US)
            continue; /* outdated: the next peek drops it */
        uint32_t until = d < JIT_PEEK_WINDOW_US ? 0 : d - JIT_PEEK_WINDOW_US + 1;
        if (until < wait)
            wait = until;
    }
    pthread_mutex_unlock(&jit_mutex);
    return wait;
}
