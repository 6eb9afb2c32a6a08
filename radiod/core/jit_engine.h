/*
 * The rules of a just-in-time downlink queue, shared by the back-ends: each keeps its own entry
 * record (its HAL's packet, and what it carries beside it) and its own limits, and holds its
 * queue's lock around every call here. Times are values of a 32-bit microsecond counter; every
 * difference is taken modulo 2^32, so the rules hold across the wrap.
 *
 * An entry type E has: packet.count_us, packet.tx_mode, type (jit_packet_type), pre_delay and
 * post_delay (µs reserved before and after count_us).
 */
#ifndef RADIOD_JIT_ENGINE_H
#define RADIOD_JIT_ENGINE_H

#include <stdint.h>
#include <string.h>

#include <mutex>

#include "core.h"
#include "log.h"

/* Entries a queue holds. */
#define JIT_QUEUE_MAX 64

typedef struct jit_limits {
    uint32_t too_late_us;           /* a packet must lie further ahead than this */
    uint32_t advance_max_us;        /* farthest a timed downlink may lie ahead */
    uint32_t immediate_offset_us;   /* an immediate downlink goes out this far ahead */
    uint32_t guard_us;              /* added to every collision margin */
    uint32_t downlink_pre_delay_us;
    uint32_t beacon_pre_delay_us;
    uint32_t beacon_post_delay_us;
    uint32_t beacon_pre_delay_short_us; /* the beacon's pre-delay as timed and immediate downlinks see it */
    uint32_t immediate_margin_us;   /* kept after a queued entry by an immediate downlink */
    uint32_t immediate_spacing_us;  /* step behind a queued entry when searching a gap */
    uint32_t peek_window_us;        /* an entry is due once it is this close */
    uint32_t timestamped_mode;      /* the HAL's tx_mode of a timed packet */
    bool capitalised;               /* the back-end's log texts start with a capital */
    int collision_level;            /* syslog level of a refusal for a collision (a routine one) */
} jit_limits;

/* The rules that take no entry; jit_engine.cpp. */
bool jit_engine_is_downlink(jit_packet_type type);
bool jit_engine_overlaps(uint32_t t1, uint32_t pre1, uint32_t post1, uint32_t t2, uint32_t pre2, uint32_t post2,
                         uint32_t guard);
/* Logs the refusal of a packet too close to now; true when refused. */
bool jit_engine_too_late(uint32_t p, uint32_t now, jit_packet_type type, uint32_t too_late_us);
void jit_engine_log_refusal(const jit_limits *l, const char *what);
void jit_engine_log_collision(const jit_limits *l, bool with_beacon, jit_packet_type type, uint32_t queued, uint32_t p);
void jit_engine_log_immediate(const jit_limits *l, bool first, uint32_t p, uint32_t queued, int index);
void jit_engine_log_dropped(bool beacon, uint32_t now, uint32_t p);
/* 13 after logging a missing argument or an index outside the entries in use. */
int jit_engine_invalid(const jit_limits *l);

template <class E> int jit_engine_compare(const E *x, const E *y)
{
    return (int32_t)(x->packet.count_us - y->packet.count_us);
}

/* Insertion sort: after an insertion, pop or drop at most one entry is out of place. */
template <class E> void jit_engine_sort(E *entries, int count)
{
    for (int i = 1; i < count; i++) {
        if (jit_engine_compare(&entries[i - 1], &entries[i]) <= 0)
            continue;
        E moving = entries[i];
        int j = i - 1;
        while (j >= 0 && jit_engine_compare(&entries[j], &moving) > 0) {
            entries[j + 1] = entries[j];
            j--;
        }
        entries[j + 1] = moving;
    }
}

template <class E> bool jit_engine_immediate_collides(const jit_limits *l, const E *e, uint32_t p, uint32_t post)
{
    uint32_t t = e->packet.count_us;
    return p - t <= e->post_delay + l->immediate_margin_us || t - p <= e->pre_delay + post + l->guard_us;
}

/* Moves an immediate downlink behind the first entry that leaves it room. */
template <class E> uint32_t jit_engine_place_immediate(const jit_limits *l, const E *entries, int count, uint32_t p,
                                                       uint32_t post)
{
    int hit = -1;
    for (int i = 0; i < count && hit < 0; i++)
        if (jit_engine_immediate_collides(l, &entries[i], p, post))
            hit = i;
    if (hit < 0)
        return p;
    jit_engine_log_immediate(l, true, p, entries[hit].packet.count_us, hit);
    uint32_t candidate = p;
    for (int j = 0; j < count; j++) {
        candidate = entries[j].packet.count_us + entries[j].post_delay + l->immediate_spacing_us;
        if (j == count - 1 || !jit_engine_immediate_collides(l, &entries[j + 1], candidate, post))
            break;
        jit_engine_log_immediate(l, false, candidate, 0, j);
    }
    return candidate;
}

/*
 * Checks and appends *entry (its packet and the back-end's fields set, its type given); the
 * packet's time is fixed here for an immediate downlink. downlink_post is the post-delay of a
 * downlink (its time on air). Returns a downlink_status; the queue is unchanged unless it is 0.
 */
template <class E> int jit_engine_enqueue(const jit_limits *l, E *entries, uint8_t *num_pkt, uint8_t *num_beacon,
                                          int capacity, E *entry, uint32_t downlink_post, uint32_t now)
{
    jit_packet_type type = entry->type;
    if (*num_pkt >= capacity) {
        jit_engine_log_refusal(l, "enqueue packet, JIT queue is full");
        return DOWNLINK_QUEUE_FULL;
    }
    uint32_t p = entry->packet.count_us, pre = 0, post = 0;
    if (type == JIT_PKT_TYPE_DOWNLINK_CLASS_A || type == JIT_PKT_TYPE_DOWNLINK_CLASS_B) {
        if (jit_engine_too_late(p, now, type, l->too_late_us))
            return DOWNLINK_TOO_LATE;
        if (p - now > l->advance_max_us) {
            LOG(LOG_ERR, "Packet REJECTED, timestamp seems wrong, too much in advance (current=%u, packet=%u, type=%d)",
                now, p, (int)type);
            return DOWNLINK_TOO_EARLY;
        }
        pre = l->downlink_pre_delay_us;
        post = downlink_post;
    } else if (type == JIT_PKT_TYPE_DOWNLINK_CLASS_C) {
        post = downlink_post;
        pre = l->downlink_pre_delay_us;
        p = jit_engine_place_immediate(l, entries, *num_pkt, now + l->immediate_offset_us, post);
        entry->packet.tx_mode = l->timestamped_mode;
        entry->packet.count_us = p;
        if (jit_engine_too_late(p, now, type, l->too_late_us))
            return DOWNLINK_TOO_LATE;
    } else {
        if (jit_engine_too_late(p, now, type, l->too_late_us))
            return DOWNLINK_TOO_LATE;
        pre = l->beacon_pre_delay_us;
        post = l->beacon_post_delay_us;
    }
    for (int i = 0; i < *num_pkt; i++) {
        const E *e = &entries[i];
        uint32_t t = e->packet.count_us;
        bool beacon = e->type == JIT_PKT_TYPE_BEACON;
        uint32_t e_pre = e->pre_delay;
        if (beacon && (type == JIT_PKT_TYPE_DOWNLINK_CLASS_A || type == JIT_PKT_TYPE_DOWNLINK_CLASS_C))
            e_pre = l->beacon_pre_delay_short_us;
        if (!jit_engine_overlaps(p, pre, post, t, e_pre, e->post_delay, l->guard_us))
            continue;
        if (!beacon || type != JIT_PKT_TYPE_BEACON)
            jit_engine_log_collision(l, beacon, type, t, p);
        return beacon ? DOWNLINK_COLLISION_BEACON : DOWNLINK_COLLISION_PACKET;
    }
    entry->pre_delay = pre;
    entry->post_delay = post;
    entries[*num_pkt] = *entry;
    (*num_pkt)++;
    if (type == JIT_PKT_TYPE_BEACON)
        (*num_beacon)++;
    jit_engine_sort(entries, *num_pkt);
    return DOWNLINK_ACCEPTED;
}

/* Removes entry i: the last entry takes its place, the last place is cleared. */
template <class E> void jit_engine_remove(E *entries, uint8_t *num_pkt, uint8_t *num_beacon, int i)
{
    if (entries[i].type == JIT_PKT_TYPE_BEACON)
        (*num_beacon)--;
    (*num_pkt)--;
    if (i != *num_pkt)
        entries[i] = entries[*num_pkt];
    memset((void *)&entries[*num_pkt], 0, sizeof(E));
    jit_engine_sort(entries, *num_pkt);
}

/*
 * The entry due within the peek window (-1: none). Entries whose time has passed are dropped.
 * A drop re-sorts the queue, so the walk starts again rather than keep an index that may now
 * name another entry.
 */
template <class E> int jit_engine_peek(const jit_limits *l, E *entries, uint8_t *num_pkt, uint8_t *num_beacon,
                                       uint32_t now)
{
    int best = -1;
    uint32_t best_diff = 0;
    int i = 0;
    while (i < *num_pkt) {
        const E *e = &entries[i];
        uint32_t d = e->packet.count_us - now;
        if (d < l->advance_max_us) {
            if (best < 0 || d < best_diff) {
                best = i;
                best_diff = d;
            }
            i++;
            continue;
        }
        jit_engine_log_dropped(e->type == JIT_PKT_TYPE_BEACON, now, e->packet.count_us);
        jit_engine_remove(entries, num_pkt, num_beacon, i);
        i = 0;
        best = -1;
    }
    return best >= 0 && best_diff < l->peek_window_us ? best : -1;
}

/* Microseconds from now until the earliest entry enters the peek window: 0 when one is due
 * already, max_us when nothing is due sooner. */
template <class E> uint32_t jit_engine_until_due(const jit_limits *l, const E *entries, int count, uint32_t now,
                                                 uint32_t max_us)
{
    uint32_t wait = max_us;
    for (int i = 0; i < count; i++) {
        uint32_t d = entries[i].packet.count_us - now;
        if (d >= l->advance_max_us)
            continue; /* outdated: the next peek drops it */
        uint32_t until = d < l->peek_window_us ? 0 : d - l->peek_window_us + 1;
        if (until < wait)
            wait = until;
    }
    return wait;
}

/* A queued packet of a back-end's HAL record P (the entry type E of the rules above). */
template <class P> struct jit_slot {
    P packet; /* its count_us is the emission time */
    jit_packet_type type;
    uint32_t pre_delay;  /* µs reserved before count_us */
    uint32_t post_delay; /* µs reserved after count_us */
    uint8_t tx_chain;    /* the back-end's transmitter of the packet, where it has several */
};

/*
 * A back-end's queue of entries E under its lock: each call below holds it for its whole work,
 * and no caller holds it. The queues of one entry type share the lock (a back-end has one queue;
 * its tests make more, one at a time).
 */
template <class E> struct jit_store {
    uint8_t num_pkt;
    uint8_t num_beacon;
    E entries[JIT_QUEUE_MAX]; /* 0..num_pkt-1 used, sorted by emission time */
};

template <class E> std::mutex &jit_store_lock()
{
    static std::mutex lock;
    return lock;
}

template <class E> void jit_store_reset(jit_store<E> *q)
{
    std::lock_guard<std::mutex> hold(jit_store_lock<E>());
    memset((void *)q, 0, sizeof(*q));
}

/* jit_engine_enqueue on the queue; the entry's packet carries back the time and mode the queue
 * gave it. */
template <class E> int jit_store_enqueue(const jit_limits *l, jit_store<E> *q, E *entry, uint32_t post, uint32_t now)
{
    std::lock_guard<std::mutex> hold(jit_store_lock<E>());
    return jit_engine_enqueue(l, q->entries, &q->num_pkt, &q->num_beacon, JIT_QUEUE_MAX, entry, post, now);
}

/* Queues a packet as an entry of its type for tx_chain, post its post-delay: jit_store_enqueue,
 * with the time and mode the queue gave it carried back into the packet. */
template <class P> int jit_store_enqueue_packet(const jit_limits *l, jit_store<jit_slot<P>> *q, P *packet,
                                                jit_packet_type type, uint8_t tx_chain, uint32_t post, uint32_t now)
{
    jit_slot<P> entry;
    memset((void *)&entry, 0, sizeof(entry));
    entry.packet = *packet;
    entry.type = type;
    entry.tx_chain = tx_chain;
    int r = jit_store_enqueue(l, q, &entry, post, now);
    packet->tx_mode = entry.packet.tx_mode;
    packet->count_us = entry.packet.count_us;
    return r;
}

/* false for an empty queue; else true with *index the entry due now (-1: none), the outdated
 * entries dropped. */
template <class E> bool jit_store_peek(const jit_limits *l, jit_store<E> *q, uint32_t now, int *index)
{
    std::lock_guard<std::mutex> hold(jit_store_lock<E>());
    if (q->num_pkt == 0)
        return false;
    *index = jit_engine_peek(l, q->entries, &q->num_pkt, &q->num_beacon, now);
    return true;
}

/* Takes entry index out: 0; 4 empty (logged); 13 an index outside the entries in use (logged),
 * which would count a packet out that never came in. */
template <class E> int jit_store_pop(const jit_limits *l, jit_store<E> *q, int index, E *out)
{
    std::lock_guard<std::mutex> hold(jit_store_lock<E>());
    if (q->num_pkt == 0) {
        jit_engine_log_refusal(l, "dequeue packet, JIT queue is empty");
        return DOWNLINK_QUEUE_EMPTY;
    }
    if (index < 0 || index >= q->num_pkt)
        return jit_engine_invalid(l);
    *out = q->entries[index];
    jit_engine_remove(q->entries, &q->num_pkt, &q->num_beacon, index);
    return DOWNLINK_ACCEPTED;
}

/* jit_store_pop into the entry's parts; tx_chain may be null. */
template <class P> int jit_store_pop_packet(const jit_limits *l, jit_store<jit_slot<P>> *q, int index, P *packet,
                                            jit_packet_type *type, uint8_t *tx_chain)
{
    jit_slot<P> entry;
    memset((void *)&entry, 0, sizeof(entry));
    int r = jit_store_pop(l, q, index, &entry);
    if (r != DOWNLINK_ACCEPTED)
        return r;
    *packet = entry.packet;
    *type = entry.type;
    if (tx_chain)
        *tx_chain = entry.tx_chain;
    return r;
}

template <class E> unsigned jit_store_count(jit_store<E> *q)
{
    std::lock_guard<std::mutex> hold(jit_store_lock<E>());
    return q->num_pkt;
}

template <class E> unsigned jit_store_beacon_count(jit_store<E> *q)
{
    std::lock_guard<std::mutex> hold(jit_store_lock<E>());
    return q->num_beacon;
}

template <class E> uint32_t jit_store_until_due(const jit_limits *l, jit_store<E> *q, uint32_t now, uint32_t max_us)
{
    std::lock_guard<std::mutex> hold(jit_store_lock<E>());
    return jit_engine_until_due(l, q->entries, q->num_pkt, now, max_us);
}

#endif
