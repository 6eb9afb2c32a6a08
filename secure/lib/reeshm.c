/*
 * Runs rings of 16-byte entries in a shared memory area, using free-running 32-bit indices that
 * are reduced modulo the ring size only to find a slot. The producer queues entries with
 * reeshm_produce, then calls reeshm_publish, which makes them visible and says whether the
 * consumer needs a ring. The consumer calls reeshm_consume until it returns 0, which is also when
 * its progress is written back. The other side can change the area at any time, so indices are
 * range-checked and entries copied out before use.
 */
#include "reeshm.h"

#include <string.h>

#define REESHM_PRODUCER 0
#define REESHM_WAKE 4
#define REESHM_CONSUMER 8
#define REESHM_NOTIFY 12
#define REESHM_ENTRIES 16

_Static_assert(sizeof(reeshm_entry) == 16, "a ring entry is 16 bytes");
_Static_assert(REESHM_RING_NS2S + 16 + REESHM_RING_ENTRIES * 16 == REESHM_RING_S2NS, "layout");
_Static_assert(REESHM_RING_S2NS + 16 + REESHM_RING_ENTRIES * 16 == REESHM_HEADER_END, "layout");

static uint32_t reeshm_load(uint8_t *ring, size_t at)
{
    return __atomic_load_n(reeshm_word(ring, at), __ATOMIC_ACQUIRE);
}

static void reeshm_store(uint8_t *ring, size_t at, uint32_t value)
{
    __atomic_store_n(reeshm_word(ring, at), value, __ATOMIC_RELEASE);
}

/* Reads and clears in one step, so a bit set meanwhile by reeshm_or is either returned now or left
   for the next call. */
uint32_t reeshm_take(uint32_t *word)
{
    return __atomic_exchange_n(word, 0, __ATOMIC_SEQ_CST);
}

uint32_t reeshm_or(uint32_t *word, uint32_t bits)
{
    return __atomic_fetch_or(word, bits, __ATOMIC_SEQ_CST);
}

void reeshm_init_header(uint8_t *area, uint32_t version, uint16_t max_sessions)
{
    memset(area, 0, REESHM_HEADER_END);
    uint16_t reserved = REESHM_RESERVED_PAGES;
    memcpy(area + REESHM_VERSION_AT, &version, 4);
    memcpy(area + REESHM_RESERVED_AT, &reserved, 2);
    memcpy(area + REESHM_MAX_SESSIONS_AT, &max_sessions, 2);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    /* The magic goes in last, so that a reader who finds it also finds the other fields filled in. */
    reeshm_store(area, REESHM_MAGIC, REESHM_MAGIC_NS);
}

int reeshm_check_header(const uint8_t *area, reeshm_header *seen, uint32_t *version)
{
    /* The tests run on one copy, so a field cannot change between its test and its use. seen is
       filled even on refusal; *version is written only on success, as the lower of the two sides'
       versions. */
    uint8_t header[REESHM_MAX_SESSIONS_AT + 2];
    reeshm_copy_in(header, area, sizeof header);
    memcpy(&seen->magic, header + REESHM_MAGIC, 4);
    memcpy(&seen->version, header + REESHM_VERSION_AT, 4);
    memcpy(&seen->reserved_pages, header + REESHM_RESERVED_AT, 2);
    memcpy(&seen->max_sessions, header + REESHM_MAX_SESSIONS_AT, 2);
    if (seen->magic != REESHM_MAGIC_NS || seen->version < REESHM_VERSION_MIN || seen->version > REESHM_VERSION_MAX ||
        seen->reserved_pages != REESHM_RESERVED_PAGES || seen->max_sessions > REESHM_SESSIONS)
        return 22;
    *version = seen->version < REESHM_VERSION ? seen->version : REESHM_VERSION;
    return 0;
}

void reeshm_producer_init(reeshm_producer *p, uint8_t *area, size_t ring, size_t event)
{
    p->ring = area + ring;
    p->event = reeshm_word(area, event);
    p->local = p->published = reeshm_load(p->ring, REESHM_PRODUCER);
}

void reeshm_consumer_init(reeshm_consumer *c, uint8_t *area, size_t ring)
{
    c->ring = area + ring;
    c->consumer = c->written = reeshm_load(c->ring, REESHM_CONSUMER);
    c->seen = c->consumer;
}

int reeshm_produce(reeshm_producer *p, const reeshm_entry *e)
{
    uint32_t consumer = reeshm_load(p->ring, REESHM_CONSUMER);
    /* Unsigned subtraction stays right across the wrap: local 2 and consumer 0xFFFFFFFE mean 4
       entries in flight. */
    if (p->local - consumer >= REESHM_RING_ENTRIES) {
        /* Ask to be woken when room comes, and look once more. */
        reeshm_store(p->ring, REESHM_WAKE, consumer);
        consumer = reeshm_load(p->ring, REESHM_CONSUMER);
        if (p->local - consumer >= REESHM_RING_ENTRIES)
            return 12;
    }
    memcpy(p->ring + REESHM_ENTRIES + (p->local % REESHM_RING_ENTRIES) * 16, e, 16);
    ++p->local;
    return 0;
}

int reeshm_publish(reeshm_producer *p)
{
    if (p->local == p->published)
        return 0;
    uint32_t previous = p->published;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    reeshm_store(p->ring, REESHM_PRODUCER, p->local);
    /* This fence keeps the load of the notify index from passing the store of the producer index.
       With its counterpart in reeshm_consume, either the producer sees the new notify index or the
       consumer sees the new entry. */
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    p->published = p->local;
    /* Going from 5 to 7, a notify index of 5 or 6 lies 0 or 1 ahead, less than 2, and rings; 7
       lies 2 ahead and 4 wraps to 0xFFFFFFFF, so neither does. The result is 1 only when the event
       bit was not yet set, so a ring still pending is not repeated. */
    uint32_t notify = reeshm_load(p->ring, REESHM_NOTIFY);
    /* Ring only when the consumer's notify index lies between the old and new index. */
    if (p->local - previous > notify - previous)
        return !(reeshm_or(p->event, REESHM_EVENT_RING) & REESHM_EVENT_RING);
    return 0;
}

static int reeshm_refresh(reeshm_consumer *c)
{
    uint32_t producer = reeshm_load(c->ring, REESHM_PRODUCER);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    /* An index more than a ring ahead is not believed: keep the previous view. */
    if (producer - c->consumer <= REESHM_RING_ENTRIES)
        c->seen = producer;
    return c->consumer != c->seen;
}

int reeshm_consume(reeshm_consumer *c, reeshm_entry *e)
{
    if (c->consumer == c->seen && !reeshm_refresh(c)) {
        /* Ask to be rung for the next entry, then look once more: an entry published before
         * the producer saw the new notify index would otherwise wait for the next one. */
        reeshm_store(c->ring, REESHM_NOTIFY, c->seen);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (!reeshm_refresh(c)) {
            /* Progress is written back only here, once the ring looks empty twice, so the producer
               gains room after a drain and not entry by entry. */
            if (c->consumer != c->written) {
                reeshm_store(c->ring, REESHM_CONSUMER, c->consumer);
                __atomic_thread_fence(__ATOMIC_SEQ_CST);
                c->written = c->consumer;
            }
            return 0;
        }
    }
    /* The producer may rewrite the slot meanwhile: the entry is taken once, and only the copy is used. */
    reeshm_copy_in(e, c->ring + REESHM_ENTRIES + (c->consumer % REESHM_RING_ENTRIES) * 16, 16);
    ++c->consumer;
    return 1;
}
