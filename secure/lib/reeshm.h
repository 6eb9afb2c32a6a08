/* reeshm: the shared-memory area between the normal world and the secure world, version 3: the
 * header, the two rings of 16-byte entries and their producer and consumer rules. Both sides use
 * it (reebridge here, the normal world's stand-in in platform/secure). All fields little-endian;
 * the only concurrent party is the other world, met with atomic exchange or OR on the event and
 * signal words and barriers around ring indexes. */
#ifndef SECURE_REESHM_H
#define SECURE_REESHM_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define REESHM_PAGE 4096u
#define REESHM_MAGIC_NS 0xDEADCAFEu
#define REESHM_MAGIC_S 0xFEE1CA4Eu
#define REESHM_VERSION_MIN 0x300u
#define REESHM_VERSION_MAX 0x3FFu
#define REESHM_VERSION 0x303u
#define REESHM_RESERVED_PAGES 3u
#define REESHM_SESSIONS 28u
#define REESHM_RING_ENTRIES 256u

#define REESHM_MAGIC 0x000
#define REESHM_VERSION_AT 0x004
#define REESHM_RESERVED_AT 0x008
#define REESHM_MAX_SESSIONS_AT 0x00A
#define REESHM_EVENT_NS2S 0x010
#define REESHM_EVENT_S2NS 0x014
#define REESHM_SIGNALS_NS2S 0x018
#define REESHM_SIGNALS_S2NS 0x088
#define REESHM_RING_NS2S 0x0F8
#define REESHM_RING_S2NS 0x1108
#define REESHM_HEADER_END 0x2118

#define REESHM_EVENT_RESET (1u << 31)
#define REESHM_EVENT_RING (1u << 30)

/* Actions, normal to secure and secure to normal. */
enum {
    REESHM_NS_REQUEST = 0, REESHM_NS_RESPONSE = 1, REESHM_NS_CONFIGURE = 2, REESHM_NS_NOP = 3,
    REESHM_NS_WITHDRAW = 4, REESHM_NS_CANCEL_ACK = 5, REESHM_NS_CLOSE = 6, REESHM_NS_CLOSE_ACK = 7
};
enum {
    REESHM_S_REQUEST = 0, REESHM_S_RESPONSE = 1, REESHM_S_CONFIGURE_ACK = 3, REESHM_S_CANCEL = 4,
    REESHM_S_WITHDRAWN = 5, REESHM_S_CLOSED = 6, REESHM_S_CLOSE_ACK = 7
};

typedef struct reeshm_entry {
    uint64_t payload; /* configure: the service identifier */
    uint32_t value;   /* command, result or status; configure: first page */
    uint16_t pages;   /* configure: page count */
    uint8_t session;
    uint8_t action;
} reeshm_entry;

/* A producer's view of one ring. */
typedef struct reeshm_producer {
    uint8_t *ring;
    uint32_t *event;   /* the consuming side's event word */
    uint32_t local;    /* entries written */
    uint32_t published;
} reeshm_producer;

/* A consumer's view of one ring. */
typedef struct reeshm_consumer {
    uint8_t *ring;
    uint32_t consumer;
    uint32_t written; /* consumer index last written */
    uint32_t seen;    /* producer index last accepted */
} reeshm_consumer;

#ifdef __cplusplus
extern "C" {
#endif

static inline uint32_t *reeshm_word(uint8_t *area, size_t offset)
{
    return (uint32_t *)(void *)(area + offset);
}

/* The normal world's header: magic, offered version, 3 reserved pages, max sessions; the event
 * and signal words and both rings zero. */
void reeshm_init_header(uint8_t *area, uint32_t version, uint16_t max_sessions);
/* The header's fields as the secure side read them, once. */
typedef struct reeshm_header {
    uint32_t magic, version;
    uint16_t reserved_pages, max_sessions;
} reeshm_header;

/* The secure side's check of the header, read once into *seen (what a refusal reports): 0 and
 * the version to answer, or 22. */
int reeshm_check_header(const uint8_t *area, reeshm_header *seen, uint32_t *version);
/* Bytes the other world may be rewriting, copied once into private memory: only the copy is used
 * afterwards (the compiler barrier keeps it from reading the shared bytes again in its place). */
static inline void reeshm_copy_in(void *to, const void *from, size_t size)
{
    memcpy(to, from, size);
    __asm__ __volatile__("" ::: "memory");
}
void reeshm_producer_init(reeshm_producer *p, uint8_t *area, size_t ring, size_t event);
void reeshm_consumer_init(reeshm_consumer *c, uint8_t *area, size_t ring);
/* 0, or 12 when the ring stays full (the entry is dropped). */
int reeshm_produce(reeshm_producer *p, const reeshm_entry *e);
/* Publishes what was produced; 1 when the other side must be rung (its event bit was not set). */
int reeshm_publish(reeshm_producer *p);
/* 1 and the next entry, or 0 when none is left (then the indexes are written back). */
int reeshm_consume(reeshm_consumer *c, reeshm_entry *e);
/* Atomic exchange with 0, and atomic OR returning the previous value. */
uint32_t reeshm_take(uint32_t *word);
uint32_t reeshm_or(uint32_t *word, uint32_t bits);

#ifdef __cplusplus
}
#endif
#endif
