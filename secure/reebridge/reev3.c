/*
 * Runs the secure end of the shared area: a table of sessions, one ring read from the normal world
 * and one written to it, and messages to and from the services that own the sessions. reev3_open
 * maps and announces the area; then reev3_handle passes a doorbell to the ring and signal
 * handlers, or a service's message to handle_s_message. Entries written by ree_post stay
 * unannounced until reev3_flush. The process manager calls reev3_delivered and reev3_queued back
 * while messages are sent, and these change session states, so a session may differ after a send.
 * The shared state has no lock.
 */
#include "reev3.h"

#include "log.h"
#include "proc_manager.h"
#include "ree.h"
#include "ree_services.h"
#include "reeshm.h"

#define REE_AREA_REGION 18u
/* One set of numbers serves three fields. open takes FREE, OPEN or CLOSING; server takes IDLE,
   QUEUED, IN_SERVICE or CLOSED_BY_NS; client takes IDLE, QUEUED, SENT or CANCEL_SENT. */
#define REE_OPEN_FREE 0
#define REE_OPEN 2
#define REE_CLOSING 3
#define REE_IDLE 4
#define REE_QUEUED 5
#define REE_IN_SERVICE 6
#define REE_SENT 7
#define REE_CANCEL_SENT 8
#define REE_CLOSED_BY_NS 9
/* A configure entry with this service number carries a name at the start of the session's own
   pages, and the owner is found through the kernel instead of the registry. */
#define REE_BY_NAME 0xFFFFFFFFu
#define REE_NAME_MAX 32
#define REE_SMC_DOORBELL 0xBF000001u
#define REE_SMC_AREA 0xBF000002u
#define REE_DOORBELL_IRQ 1u /* its bit among a hardware notification's */

static const log_module ree_module = {"ree", 2, 0, 0xFFFFFFFF};
#define REE_LOG(level, ...) log_print(&ree_module, level, "reev3", __func__, __LINE__, __VA_ARGS__)
#define REE_ERROR(...) REE_LOG(&log_level_error, __VA_ARGS__)

/* server follows a request from the normal world to the owner and client one in the other
   direction, so both can be in progress at once. first and count are in pages from the start of
   the area. index and next are set when an area is initialised and survive ree_clear. */
typedef struct ree_session {
    uint8_t open, server, client;
    uint64_t owner;
    uint32_t service, first, count;
    reeshm_entry response;
    uint8_t index;
    struct ree_session *next;
} ree_session;

/* phys, size and generation describe the area in use, and ree_reset_shm compares them with the
   monitor's report. busy counts the requests held by services, start is where the next signal
   round begins, and reset_pending turns the next doorbell into a search for a new area. */
static struct {
    uint8_t *area;
    void *mapped;
    uint64_t phys, size;
    uint16_t generation;
    uint32_t version;
    reeshm_consumer ns2s;
    reeshm_producer s2ns;
    ree_session sessions[REESHM_SESSIONS];
    ree_session *start;
    uint32_t busy;
    int reset_pending;
} ree;

static uint32_t *ree_area_word(size_t offset)
{
    return reeshm_word(ree.area, offset);
}

static int ree_smc(uint32_t id, uint32_t out[4])
{
    uint32_t in[8] = {id};
    return kernel_smc(in, out);
}

static void ree_doorbell(void)
{
    uint32_t out[4];
    int status = ree_smc(REE_SMC_DOORBELL, out);
    if (status != 0)
        REE_ERROR("doorbell failure (%d)\n", status);
}

void reev3_flush(void)
{
    /* The monitor is called only when reeshm_publish reports that the other side needs waking, so
       flushing with nothing new is cheap. */
    if (ree.area && reeshm_publish(&ree.s2ns))
        ree_doorbell();
}

static int write_s_message(const reeshm_entry *e)
{
    if (!e) {
        REE_ERROR("%s: null pointer\n", "write_s_message");
        return 9;
    }
    if (reeshm_produce(&ree.s2ns, e) != 0) {
        REE_ERROR("full ring buffer !!!!!!\n");
        return REE_E_FULL;
    }
    return 0;
}

/* Queues an entry without announcing it; fields not named here are zero. A full ring is logged and
   returned as REE_E_FULL, and the entry is lost unless the caller acts on that. */
static int ree_post(uint8_t session, uint8_t action, uint32_t value)
{
    reeshm_entry e = {.value = value, .session = session, .action = action};
    return write_s_message(&e);
}

static int ree_is_busy(const ree_session *s)
{
    return s->server == REE_QUEUED || s->server == REE_IN_SERVICE;
}

/* Frees a record; the busy counter follows a session that held a request. */
static void ree_clear(ree_session *s)
{
    /* The delivery hooks mark a session busy before handle_ns_message counts its request. Testing
       the counter keeps this unsigned value from wrapping below zero when a session is cleared in
       between. */
    if (ree_is_busy(s) && ree.busy)
        --ree.busy;
    /* handle_ns_signal walks the records through next, and messages carry index, so both must
       outlive the wipe. */
    uint8_t index = s->index;
    ree_session *next = s->next;
    memset(s, 0, sizeof *s);
    s->index = index;
    s->next = next;
    s->server = s->client = REE_IDLE;
}

/* Leaving a busy state lowers the count, but entering one does not raise it: handle_ns_message
   does that after a successful send. Going from QUEUED to IN_SERVICE leaves the count alone. */
static void ree_set_server(ree_session *s, uint8_t state)
{
    int was = ree_is_busy(s);
    s->server = state;
    if (was && !ree_is_busy(s) && ree.busy)
        --ree.busy;
}

/* Builds a message about a session, with its page numbers turned into byte offset and size. It
   reads the record, so it has to run before ree_clear. */
static void ree_fill(kernel_message *m, const ree_session *s, uint32_t command, uint32_t kind)
{
    memset(m, 0, sizeof *m);
    ree_set_word(m, REE_W_COMMAND, command);
    ree_set_word(m, REE_W_OFFSET, s->first * REESHM_PAGE);
    ree_set_word64(m, REE_W_KIND, kind);
    ree_set_word(m, REE_W_SIZE, s->count * REESHM_PAGE);
    ree_set_word(m, REE_W_SESSION, s->index);
}

/* Ends what an owner has here: its messages and process record go first, then its sessions are
   closed towards the normal world and freed. A second call for the same endpoint finds no session
   left to close. */
static void terminate_pid(uint64_t endpoint)
{
    proc_drop(endpoint, PROC_ALL_SESSIONS, REE_KIND_ANY, 1);
    for (unsigned i = 0; i < REESHM_SESSIONS; ++i) {
        ree_session *s = &ree.sessions[i];
        if (s->open == REE_OPEN_FREE || s->owner != endpoint)
            continue;
        REE_ERROR("(%s) terminating (%hhu)\n", "terminate_pid", s->index);
        /* The close is the one completion of a request the owner held: the normal world's
         * driver ends whatever waits on the session with it. */
        (void)ree_post(s->index, REESHM_S_CLOSED, 0);
        ree_clear(s);
    }
}

/* A failure other than a lack of slots is taken as the end of the owner, whose sessions are then
   closed; on such a status s has been cleared. The owner is copied first because the hooks may
   clear the record during the send. */
static int notify_new_ns_message(ree_session *s, uint32_t value, uint32_t kind)
{
    kernel_message m;
    ree_fill(&m, s, value, kind);
    uint64_t owner = s->owner;
    int status = proc_send_message(owner, &m);
    if (status != 0) {
        REE_ERROR("%s: send message failure (%#llx): %d\n", "notify_new_ns_message",
                  (unsigned long long)owner, status);
        if (status != PROC_E_NO_SLOT)
            terminate_pid(owner);
    }
    return status;
}

/* Hooks of the process manager. */
void reev3_delivered(const kernel_message *m)
{
    /* Runs when the owner actually receives a message. A response or cancellation completes the
       owner's own request, a real request goes into service, and a notice for a session closed by
       the normal world lets that close finish. */
    uint32_t index = ree_word(m, REE_W_SESSION);
    if (index >= REESHM_SESSIONS)
        return;
    ree_session *s = &ree.sessions[index];
    uint32_t kind = (uint32_t)ree_word64(m, REE_W_KIND);
    uint32_t command = ree_word(m, REE_W_COMMAND);
    if (kind == REE_KIND_RESPONSE || kind == REE_KIND_CANCELLED)
        s->client = REE_IDLE;
    else if (kind == REE_KIND_REQUEST && command != REE_COMMAND_NOTICE)
        ree_set_server(s, REE_IN_SERVICE);
    else if (kind == REE_KIND_REQUEST && s->open != REE_OPEN_FREE && s->server == REE_CLOSED_BY_NS) {
        /* The close is acknowledged when the owner has taken the notice, not when the close
           arrives. Until then open stays set, so ree_pages_free keeps the session's pages from
           being given to another one. */
        ree_clear(s);
        (void)ree_post((uint8_t)index, REESHM_S_CLOSE_ACK, 0);
        reev3_flush();
    }
}

/* The owner has not seen a queued message yet, so a request in this state can still be withdrawn
   and a response can be fetched by a poll or a cancel. A notice changes nothing here, which keeps
   REE_CLOSED_BY_NS in place until its delivery. */
void reev3_queued(const kernel_message *m)
{
    uint32_t index = ree_word(m, REE_W_SESSION);
    if (index >= REESHM_SESSIONS)
        return;
    ree_session *s = &ree.sessions[index];
    uint32_t kind = (uint32_t)ree_word64(m, REE_W_KIND);
    if (kind == REE_KIND_RESPONSE || kind == REE_KIND_CANCELLED)
        s->client = REE_QUEUED;
    else if (kind == REE_KIND_REQUEST && ree_word(m, REE_W_COMMAND) != REE_COMMAND_NOTICE)
        ree_set_server(s, REE_QUEUED);
}

uint32_t reev3_take_signal(uint32_t session)
{
    if (!ree.area || session >= REESHM_SESSIONS)
        return 0;
    /* Sessions have one 4-byte word apiece, so session 3 uses the one at REESHM_SIGNALS_NS2S + 12. */
    return reeshm_take(ree_area_word(REESHM_SIGNALS_NS2S + 4 * session));
}

/* The session's owner, when it waits, hears that the session ends; its queue for it is dropped.
 * Owner and index are taken before the notice goes: its delivery may clear the record. */
static void ree_end_session(ree_session *s)
{
    uint64_t owner = s->owner;
    uint8_t index = s->index;
    /* 0 means that the owner is blocked waiting; other values are error codes. An owner that is
       not waiting gets no notice. */
    if (proc_is_waiting(owner) == 0) {
        kernel_message m;
        ree_fill(&m, s, REE_COMMAND_NOTICE, REE_KIND_REQUEST);
        (void)proc_send_message(owner, &m);
    }
    /* The last argument is 0, so the process itself stays known, unlike in terminate_pid; its
       other sessions keep their messages. */
    proc_drop(owner, index, REE_KIND_ANY, 0);
    ree_clear(s);
}

static int ree_pages_free(uint32_t first, uint32_t count, const ree_session *self)
{
    /* Two ranges overlap when each starts before the other ends. For first 4 and count 4, a
       session at 7 with 2 pages overlaps (4 < 9 and 7 < 8), while one at 8 does not (8 < 8 fails).
       The sums cannot wrap, because handle_ns_config has checked ranges against the area's size. */
    for (unsigned i = 0; i < REESHM_SESSIONS; ++i) {
        const ree_session *o = &ree.sessions[i];
        if (o == self || o->open == REE_OPEN_FREE)
            continue;
        if (first < o->first + o->count && o->first < first + count)
            return 0;
    }
    return 1;
}

/* Configure (ns action 2); also replayed when the service registers. */
static void handle_ns_config(const reeshm_entry *e)
{
    /* The session number must be in range already: ree_on_doorbell checks it, and a replayed entry
       passed that check when it first arrived. */
    ree_session *s = &ree.sessions[e->session];
    uint32_t service = (uint32_t)e->payload;
    int status = 0;
    /* At least one of the top two bits must be set for the payload to count as a service ID; the
       low 32 bits are the identifier. A payload of plain 5 is refused with 95. */
    if (!(e->payload & (3ull << 62))) {
        REE_ERROR("(%s) - (%#llx) not a service ID\n", "handle_ns_config", (unsigned long long)e->payload);
        status = 95;
        goto acknowledge;
    }
    /* The old use ends before the new values are checked, so a refusal further down leaves the
       session free and not as it was. */
    if (s->open != REE_OPEN_FREE)
        ree_end_session(s);
    uint32_t first = e->value, count = e->pages;
    /* first is compared with pages before the subtraction, so pages - first cannot wrap, and no
       sum of first and count is needed. With 16 pages and first 14, the last test accepts a count
       of 2 and refuses 3. */
    uint32_t pages = (uint32_t)(ree.size / REESHM_PAGE);
    /* A session of no pages has no data to serve: refused like a range outside the area. */
    if (count == 0 || first < REESHM_RESERVED_PAGES || first >= pages || count > pages - first) {
        REE_ERROR("(%s) - invalid buffer (%u, %u)\n", "handle_ns_config", first, count);
        status = REE_E_INVALID;
        goto acknowledge;
    }
    if (!ree_pages_free(first, count, s)) {
        REE_ERROR("(%s) - overlapping buffer (%u, %u)\n", "handle_ns_config", first, count);
        status = REE_E_INVALID;
        goto acknowledge;
    }
    uint64_t owner = 0;
    if (service == REE_BY_NAME) {
        /* The name is read once: measured in the area, its NUL could be gone by the copy. */
        char name[REE_NAME_MAX];
        reeshm_copy_in(name, ree.area + (size_t)first * REESHM_PAGE, sizeof name);
        /* A result equal to the buffer size means that no NUL was found, so the longest usable
           name has 31 characters. */
        if (strnlen(name, sizeof name) == sizeof name) {
            REE_ERROR("(%s) - provided service name (%.*s...) has length greater than %zu\n",
                      "handle_ns_config", REE_NAME_MAX, name, (size_t)REE_NAME_MAX - 1);
            status = REE_E_INVALID;
            goto acknowledge;
        }
        int r = kernel_lookup(name, &owner);
        if (r != 0) {
            REE_ERROR("(%s) - invalid service (%#lx) r=%d\n", "handle_ns_config", (unsigned long)service, r);
            status = REE_E_INVALID;
            goto acknowledge;
        }
    } else {
        int r = ree_services_lookup(service, &owner);
        if (r == REE_E_NOT_REGISTERED) {
            /* Acknowledged when the service registers. */
            if (ree_services_add_pending(e) == 0)
                return;
            status = REE_E_FULL;
            goto acknowledge;
        }
        if (r == REE_E_GONE) {
            REE_ERROR("(%s) - service (%#lx) not available anymore\n", "handle_ns_config", (unsigned long)service);
            status = r;
            goto acknowledge;
        }
        if (r != 0) {
            REE_ERROR("(%s) - invalid service (%#lx) r=%d\n", "handle_ns_config", (unsigned long)service, r);
            status = r;
            goto acknowledge;
        }
    }
    /* The record is filled after the last check, so the refusals above leave no half-configured
       session behind. */
    s->owner = owner;
    s->service = service;
    s->first = first;
    s->count = count;
    s->open = REE_OPEN;
    s->server = s->client = REE_IDLE;
acknowledge:
    /* The status travels as the entry's value, 0 for success. Without room for it the normal world
       would not learn that the session is open, so the record is freed again. */
    if (ree_post(e->session, REESHM_S_CONFIGURE_ACK, (uint32_t)status) != 0) {
        REE_ERROR("(%s) config acknowledge failure\n", "handle_ns_config");
        ree_clear(s);
    }
}

void reev3_replay_config(const reeshm_entry *e)
{
    handle_ns_config(e);
}

void reev3_owner_gone(uint64_t endpoint)
{
    terminate_pid(endpoint);
}

/* Owner and index are taken before a notice goes: its delivery may clear the record. */
static void handle_ns_term(const reeshm_entry *e)
{
    ree_session *s = &ree.sessions[e->session];
    uint64_t owner = s->owner;
    uint8_t index = s->index;
    if (e->action == REESHM_NS_CLOSE_ACK) {
        /* Finishes a close that the owner began with REE_MSG_CLOSE and whose end it is waiting
           for. In another state the acknowledgement is ignored, so a stray one cannot free an open
           session. */
        if (s->open == REE_CLOSING) {
            kernel_message m;
            ree_fill(&m, s, REE_COMMAND_NOTICE, REE_KIND_CLOSED);
            (void)proc_send_message(owner, &m);
            proc_drop(owner, index, REE_KIND_ANY, 0);
            ree_clear(s);
        }
        return;
    }
    if (s->open != REE_OPEN) {
        ree_clear(s);
        (void)ree_post(index, REESHM_S_CLOSE_ACK, 0);
        return;
    }
    *ree_area_word(REESHM_SIGNALS_S2NS + 4u * index) = 0;
    /* The order matters. Dropping first keeps the notice below from being removed with the old
       messages, and REE_CLOSED_BY_NS must be set before the send because reev3_delivered tests it,
       possibly during that very call. */
    proc_drop(owner, index, REE_KIND_ANY, 0);
    ree_set_server(s, REE_CLOSED_BY_NS);
    kernel_message m;
    ree_fill(&m, s, REE_COMMAND_NOTICE, REE_KIND_REQUEST);
    int status = proc_send_message(owner, &m);
    if (status != 0) {
        REE_ERROR("%s: send message failure (%#llx): %d\n", "handle_ns_term", (unsigned long long)owner, status);
        /* With no notice under way, no delivery will complete the close, so it is completed here. */
        ree_clear(s);
        (void)ree_post(index, REESHM_S_CLOSE_ACK, 0);
    }
}

static void handle_ns_message(const reeshm_entry *e)
{
    ree_session *s = &ree.sessions[e->session];
    switch (e->action) {
    case REESHM_NS_REQUEST: {
        /* A session that has ended (its service was started again, or its owner died) serves
         * no more: its client hears so at once instead of waiting for good. */
        if (s->open != REE_OPEN) {
            REE_ERROR("(%s) - request for session %hhu, which is not open\n", "handle_ns_message", e->session);
            (void)ree_post(e->session, REESHM_S_RESPONSE, REE_E_GONE);
            break;
        }
        /* One request at a time: a second one is answered at once, or its driver would wait
         * for good. */
        if (s->server != REE_IDLE) {
            REE_ERROR("(%s) - request for session %hhu, which is busy (%d)\n", "handle_ns_message", e->session,
                      s->server);
            (void)ree_post(e->session, REESHM_S_RESPONSE, REE_E_BUSY);
            break;
        }
        /* -1 and -2 mean "notice" and "nothing" to a service, which would never answer them:
         * the normal world gets REE_E_INVALID at once and the session stays idle. */
        if (e->value == REE_COMMAND_NOTICE || e->value == REE_COMMAND_NOTHING) {
            REE_ERROR("(%s) - invalid request (%#lx) for session %hhu\n", "handle_ns_message",
                      (unsigned long)e->value, e->session);
            (void)ree_post(e->session, REESHM_S_RESPONSE, REE_E_INVALID);
            break;
        }
        /* Not delivered: with no message slot free the request is answered so at once and the
         * session stays; an owner that is gone had its sessions closed, this one too, which
         * completes the request. */
        int status = notify_new_ns_message(s, e->value, REE_KIND_REQUEST);
        /* A request counts whether it was handed over or queued. reev3_busy reports the count to
           the main loop, which then sets a deadline for reev3_sweep. */
        if (status == 0)
            ++ree.busy;
        else if (status == PROC_E_NO_SLOT)
            (void)ree_post(e->session, REESHM_S_RESPONSE, PROC_E_NO_SLOT);
        break;
    }
    case REESHM_NS_RESPONSE:
        /* A response is accepted after a cancel has gone out too, since the two can cross on the
           rings. With no request of the owner outstanding, it is ignored. */
        if (s->open == REE_OPEN && (s->client == REE_SENT || s->client == REE_CANCEL_SENT)) {
            s->response = *e;
            (void)notify_new_ns_message(s, e->value, REE_KIND_RESPONSE);
        }
        break;
    case REESHM_NS_WITHDRAW:
        /* Withdrawing works while the request is still queued. Once it is in service the entry is
           ignored, and the service's answer completes the request. */
        if (s->open == REE_OPEN && s->server == REE_QUEUED) {
            proc_drop(s->owner, s->index, REE_KIND_REQUEST, 0);
            ree_set_server(s, REE_QUEUED); /* stays busy until the entry is posted */
            if (ree_post(s->index, REESHM_S_WITHDRAWN, 0) == 0)
                ree_set_server(s, REE_IDLE);
        }
        break;
    case REESHM_NS_CANCEL_ACK:
        /* client is not changed here: reev3_delivered turns it idle when the owner receives the
           cancellation, or reev3_queued marks it queued. */
        if (s->open == REE_OPEN && s->client == REE_CANCEL_SENT) {
            s->response = *e;
            (void)notify_new_ns_message(s, e->value, REE_KIND_CANCELLED);
        }
        break;
    default:
        break;
    }
}

/* Bit n stands for session n, so 5 signals sessions 0 and 2. The walk goes once round the circular
   list from ree.start, which then moves on by one; a different session thus comes first next time,
   which matters when message slots run short. */
static void handle_ns_signal(uint32_t bits)
{
    ree_session *s = ree.start;
    for (unsigned n = 0; n < REESHM_SESSIONS; ++n, s = s->next) {
        if (s->open != REE_OPEN || !(bits & (1u << s->index)))
            continue;
        kernel_message m;
        /* The signal word is not read here. It is taken through reev3_take_signal when the message
           is delivered, so bits added in the meantime go along with it. */
        ree_fill(&m, s, 0, REE_KIND_SIGNAL);
        int status = proc_send_message(s->owner, &m);
        if (status != 0)
            REE_ERROR("%s: send message failure (%#llx): %d\n", "handle_ns_signal", (unsigned long long)s->owner, status);
    }
    ree.start = ree.start->next;
}

/* Needs a mapped area, and serves both the first one and those after a reset. It does not write
   the secure magic: ree_publish does so later, when rings and sessions are ready. */
static int ree_init_shm(void)
{
    uint32_t version;
    reeshm_header seen;
    if (reeshm_check_header(ree.area, &seen, &version) != 0) {
        if (seen.magic != REESHM_MAGIC_NS)
            REE_ERROR("(%s) - invalid magic (0x%lx)\n", "ree_init_shm", (unsigned long)seen.magic);
        else if (seen.version < REESHM_VERSION_MIN || seen.version > REESHM_VERSION_MAX)
            REE_ERROR("(%s) - unsupported version (%lu)\n", "ree_init_shm", (unsigned long)seen.version);
        else
            REE_ERROR("(%s) - unsupported option set (reserved_pages = %hu, max_sessions = %hu)\n",
                      "ree_init_shm", seen.reserved_pages, seen.max_sessions);
        return REE_E_INVALID;
    }
    ree.version = version;
    reeshm_consumer_init(&ree.ns2s, ree.area, REESHM_RING_NS2S);
    reeshm_producer_init(&ree.s2ns, ree.area, REESHM_RING_S2NS, REESHM_EVENT_S2NS);
    for (unsigned i = 0; i < REESHM_SESSIONS; ++i) {
        memset(&ree.sessions[i], 0, sizeof ree.sessions[i]);
        ree.sessions[i].index = (uint8_t)i;
        /* The remainder makes the list circular: the last record leads back to record 0. */
        ree.sessions[i].next = &ree.sessions[(i + 1) % REESHM_SESSIONS];
        ree.sessions[i].server = ree.sessions[i].client = REE_IDLE;
    }
    ree.start = &ree.sessions[0];
    ree.busy = 0;
    return 0;
}

static void ree_publish(void)
{
    /* The version goes in before the magic, with a fence and a release store to keep that order. A
       reader that finds REESHM_MAGIC_S with an acquire load therefore sees the version and the
       prepared rings as well. */
    memcpy(ree.area + REESHM_VERSION_AT, &ree.version, 4);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(ree_area_word(REESHM_MAGIC), REESHM_MAGIC_S, __ATOMIC_RELEASE);
    ree_doorbell();
}

/* 1 and the area's address, size and generation when the monitor reports one. */
static int ree_area_reported(uint64_t *phys, uint64_t *size, uint16_t *generation)
{
    uint32_t out[4];
    /* The low half of the first word must be 0xCAFE and the high half is the generation, where 0
       counts as no area: 0x0003CAFE gives generation 3. The address follows as two 32-bit words,
       low one first. */
    if (ree_smc(REE_SMC_AREA, out) != 0 || (out[0] & 0xFFFF) != 0xCAFE || (out[0] >> 16) == 0)
        return 0;
    *phys = out[1] | (uint64_t)out[2] << 32;
    *size = out[3];
    *generation = (uint16_t)(out[0] >> 16);
    return 1;
}

static int ree_map(uint64_t phys, uint64_t size)
{
    int status = kernel_map(REE_AREA_REGION, phys, size, &ree.mapped);
    if (status != 0)
        return status;
    ree.area = ree.mapped;
    ree.phys = phys;
    ree.size = size;
    return 0;
}

static int ree_map_shm(void)
{
    uint64_t phys, size;
    uint16_t generation;
    /* The area may have been reported before this program took the interrupt: look first. */
    while (!ree_area_reported(&phys, &size, &generation)) {
        kernel_message m;
        /* The message's content is not used; its arrival is just the cue to ask the monitor again. */
        int status = kernel_receive(KERNEL_IRQ_ENDPOINT, &m, KERNEL_NO_TIMEOUT);
        if (status != 0) {
            REE_ERROR("%s: receive_hw failure\n", "ree_map_shm");
            return status;
        }
    }
    ree.generation = generation;
    return ree_map(phys, size);
}

static void ree_reset_shm(void)
{
    uint64_t phys, size;
    uint16_t generation;
    /* Returning here leaves reset_pending set, so the next doorbell asks again. An unchanged
       generation means that the monitor still reports the old area. */
    if (!ree_area_reported(&phys, &size, &generation) || generation == ree.generation)
        return;
    /* Any change of size re-maps, a smaller area too: the window must not reach past it. */
    if (phys != ree.phys || size != ree.size) {
        int status = kernel_unmap(REE_AREA_REGION, ree.mapped, ree.size);
        if (status != 0) {
            REE_ERROR("%s: fail REE unmap (%d) !!!\n", "ree_reset_shm", status);
            return;
        }
        /* Stays null if the map below fails; reev3_flush, which runs after each handled message,
           tests for that before touching the ring. */
        ree.area = NULL;
        status = ree_map(phys, size);
        if (status != 0) {
            REE_ERROR("%s: fail REE map (%d) !!!\n", "ree_reset_shm", status);
            return;
        }
        /* Address or size has changed, so what services were told through REE_MSG_SHM no longer
           holds. */
        ree_services_area_changed();
    }
    int status = ree_init_shm();
    if (status != 0) {
        REE_ERROR("%s: fail REE init (%d) !!!\n", "ree_reset_shm", status);
        return;
    }
    /* Stored after the new header has been accepted: had the check failed, the next doorbell would
       still see a new generation and try again. */
    ree.generation = generation;
    ree_publish();
    ree.reset_pending = 0;
}

static void ree_on_doorbell(void)
{
    /* Between a reset and the next area the event word and ring are left unread. */
    if (ree.reset_pending) {
        ree_reset_shm();
        return;
    }
    /* Taken before the ring is read, so bits set while the entries are being handled remain for
       the next doorbell. */
    uint32_t events = reeshm_take(ree_area_word(REESHM_EVENT_NS2S));
    /* A reset outranks the other bits: signals and ring entries that came with it belong to the
       old area and are not handled. */
    if (events & REESHM_EVENT_RESET) {
        /* Queues go, but the records stay: a service blocked waiting for a request must still
         * be known to wait, or it would never hear of the next area's requests. Configurations
         * still waiting for their service belong to the old area and go too. */
        proc_drop_all();
        ree_services_drop_pending();
        for (unsigned i = 0; i < REESHM_SESSIONS; ++i) {
            ree_session *s = &ree.sessions[i];
            if (s->open != REE_OPEN_FREE) {
                kernel_message m;
                ree_fill(&m, s, REE_COMMAND_NOTICE, REE_KIND_REQUEST);
                (void)proc_send_message(s->owner, &m);
            }
            ree_clear(s);
        }
        ree.busy = 0;
        ree.reset_pending = 1;
        return;
    }
    if (events & ((1u << REESHM_SESSIONS) - 1))
        handle_ns_signal(events & ((1u << REESHM_SESSIONS) - 1));
    if (events & REESHM_EVENT_RING) {
        reeshm_entry e;
        while (reeshm_consume(&ree.ns2s, &e)) {
            /* The handlers index ree.sessions with this number without a check of their own. */
            if (e.session >= REESHM_SESSIONS)
                continue;
            switch (e.action) {
            case REESHM_NS_CONFIGURE:
                handle_ns_config(&e);
                break;
            case REESHM_NS_NOP:
                break;
            case REESHM_NS_CLOSE:
            case REESHM_NS_CLOSE_ACK:
                handle_ns_term(&e);
                break;
            case REESHM_NS_REQUEST:
            case REESHM_NS_RESPONSE:
            case REESHM_NS_WITHDRAW:
            case REESHM_NS_CANCEL_ACK:
                handle_ns_message(&e);
                break;
            default:
                REE_ERROR("(%s) unknown action (%hhu) for session %hhu\n", "ree_on_doorbell", e.action, e.session);
            }
        }
    }
}

/* A session message's check: 0, or the status to answer. */
static int sanity_check_session(uint32_t index, uint64_t sender)
{
    /* The tests build on one another: the index must be in range before the record is read, and
       the record in use before its owner means something. A session in REE_CLOSING still passes. */
    if (index >= REESHM_SESSIONS) {
        REE_ERROR("invalid session index (%lu)\n", (unsigned long)index);
        return REE_E_INVALID;
    }
    ree_session *s = &ree.sessions[index];
    if (s->open == REE_OPEN_FREE) {
        REE_ERROR("session (%lu) not configured (%d)\n", (unsigned long)index, s->open);
        return 2;
    }
    if (s->owner != sender) {
        REE_ERROR("%#llx is not session (%lu) owner (%#llx)\n", (unsigned long long)sender,
                  (unsigned long)index, (unsigned long long)s->owner);
        return 1;
    }
    return 0;
}

/* The result of the send is ignored, so a sender that has ended does not stop the loop. */
static void ree_answer(uint64_t to, int32_t status)
{
    kernel_message a;
    memset(&a, 0, sizeof a);
    ree_set_word(&a, REE_W_STATUS, (uint32_t)status);
    (void)kernel_send(to, &a);
}

/* Answers a poll or a wait out of the sender's queue. A failure ends the sender's sessions, so
   callers must not use them afterwards. */
static void ree_deliver(uint64_t sender, int wait, uint32_t kind)
{
    int status = proc_send_queued_message(sender, wait, kind);
    if (status == 0)
        return;
    if (kind == REE_KIND_SIGNAL)
        REE_ERROR("%s: send message failure (%#llx): %d\n", "ree_deliver", (unsigned long long)sender, status);
    terminate_pid(sender);
}

/* Answer (types 1 and 16): 0, or the status to answer. */
static int handle_s_send_response(const kernel_message *m, uint64_t sender)
{
    uint32_t index = ree_word(m, REE_W_SESSION);
    int status = sanity_check_session(index, sender);
    if (status != 0) {
        REE_ERROR("%s: session check failure\n", "handle_s_send_response");
        return status;
    }
    ree_session *s = &ree.sessions[index];
    if (s->server == REE_IN_SERVICE) {
        (void)ree_post(s->index, REESHM_S_RESPONSE, ree_word(m, REE_W_ARGUMENT));
        ree_set_server(s, REE_IDLE);
        return 0;
    }
    /* The normal world closed the session while the service was still working. The answer has no
       taker, but the service did nothing wrong, so it gets 0 and learns of the close from the
       notice. */
    if (s->server == REE_CLOSED_BY_NS)
        return 0;
    REE_ERROR("(%s) - invalid server (%#llx) state (%d) for session %lu\n", "handle_s_send_response",
              (unsigned long long)sender, s->server, (unsigned long)index);
    return 71;
}

/* A request of the service to the normal world (type 14): the status to answer. */
static int handle_s_send_request(const kernel_message *m, uint64_t sender)
{
    uint32_t index = ree_word(m, REE_W_SESSION);
    int status = sanity_check_session(index, sender);
    if (status != 0)
        return status;
    ree_session *s = &ree.sessions[index];
    /* client turns idle when the response or cancellation is delivered, so a response still in the
       queue also holds back the next request. */
    if (s->client != REE_IDLE) {
        REE_ERROR("%s: invalid client (%#llx) state (%d) to send request for session (%lu)\n",
                  "handle_s_send_request", (unsigned long long)sender, s->client, (unsigned long)index);
        return 71;
    }
    (void)ree_post(s->index, REESHM_S_REQUEST, ree_word(m, REE_W_ARGUMENT));
    s->client = REE_SENT;
    return 0;
}

static void handle_s_message(kernel_message *m)
{
    uint64_t sender = kernel_source_endpoint(m->source);
    uint32_t index = ree_word(m, REE_W_SESSION);
    int status;
    switch (m->type) {
    case REE_MSG_POLL:
    case REE_MSG_WAIT:
        /* The comparison yields the wait flag: 1 for the waiting form of the call, 0 for the poll. */
        ree_deliver(sender, m->type == REE_MSG_WAIT, REE_KIND_REQUEST);
        return;
    case REE_MSG_POLL_RESPONSE:
    case REE_MSG_WAIT_RESPONSE:
        ree_deliver(sender, m->type == REE_MSG_WAIT_RESPONSE, REE_KIND_RESPONSE);
        return;
    case REE_MSG_POLL_SIGNAL:
    case REE_MSG_WAIT_SIGNAL:
        ree_deliver(sender, m->type == REE_MSG_WAIT_SIGNAL, REE_KIND_SIGNAL);
        return;
    case REE_MSG_POLL_ANY:
    case REE_MSG_WAIT_ANY:
        ree_deliver(sender, m->type == REE_MSG_WAIT_ANY, REE_KIND_ANY);
        return;
    case REE_MSG_ANSWER:
    case REE_MSG_ANSWER_WAIT:
        status = handle_s_send_response(m, sender);
        /* The normal world waits for this answer; the service only for its acknowledgement. */
        reev3_flush();
        /* REE_MSG_ANSWER_WAIT joins an answer with the wait for the next request, so on success
           that request is the reply. A refused answer returns its status at once. */
        if (m->type == REE_MSG_ANSWER || status != 0)
            ree_answer(sender, status);
        else
            ree_deliver(sender, 1, REE_KIND_REQUEST);
        return;
    case REE_MSG_SHM: {
        kernel_message a;
        memset(&a, 0, sizeof a);
        ree_set_word64(&a, REE_W_SHM_PHYS, ree.phys);
        ree_set_word(&a, REE_W_SHM_SIZE, (uint32_t)ree.size);
        ree_set_word(&a, REE_W_SHM_VERSION, ree.version);
        (void)kernel_send(sender, &a);
        return;
    }
    case REE_MSG_REGISTER:
        /* Registration may replay waiting configurations before this answer goes out, so the
           service can already own open sessions when it reads the 0. */
        ree_answer(sender, ree_services_register_service(ree_word(m, REE_W_ARGUMENT), sender));
        return;
    case REE_MSG_REQUEST:
        ree_answer(sender, handle_s_send_request(m, sender));
        return;
    case REE_MSG_SIGNAL:
        status = sanity_check_session(index, sender);
        /* The bits are merged into the session's word before its bit goes into the event word, so
           a reader woken by the event finds them. The doorbell is rung only if both were clear
           before; otherwise an earlier signal is still waiting to be taken. Session 2 uses event
           bit 1 << 2, that is 4. */
        if (status == 0 &&
            reeshm_or(ree_area_word(REESHM_SIGNALS_S2NS + 4 * index), ree_word(m, REE_W_ARGUMENT)) == 0 &&
            !(reeshm_or(ree_area_word(REESHM_EVENT_S2NS), 1u << index) & (1u << index)))
            ree_doorbell();
        ree_answer(sender, status);
        return;
    case REE_MSG_CANCEL:
        status = sanity_check_session(index, sender);
        /* The response is here already, so the cancel hands it over and the normal world is not
           asked. */
        if (status == 0 && ree.sessions[index].client == REE_QUEUED) {
            ree_deliver(sender, 0, REE_KIND_RESPONSE);
            return;
        }
        if (status == 0 && ree.sessions[index].client == REE_SENT) {
            (void)ree_post((uint8_t)index, REESHM_S_CANCEL, 0);
            ree.sessions[index].client = REE_CANCEL_SENT;
            /* No answer is sent now: the sender stays blocked until REESHM_NS_CANCEL_ACK brings it
               a message of this kind. */
            proc_wait_for(sender, REE_KIND_CANCELLED);
            return;
        }
        ree_answer(sender, status ? status : 71);
        return;
    case REE_MSG_CLOSE:
        status = sanity_check_session(index, sender);
        if (status != 0) {
            ree_answer(sender, status);
            return;
        }
        *ree_area_word(REESHM_SIGNALS_S2NS + 4 * index) = 0;
        (void)ree_post((uint8_t)index, REESHM_S_CLOSED, 0);
        proc_drop(sender, index, REE_KIND_ANY, 0);
        /* Record and pages stay taken until the normal world acknowledges the close. The sender is
           blocked until then, and handle_ns_term wakes it with REE_KIND_CLOSED. */
        ree.sessions[index].open = REE_CLOSING;
        proc_wait_for(sender, REE_KIND_CLOSED);
        return;
    default:
        return; /* 2, 3, 6 and unknown types get no answer */
    }
}

void reev3_sweep(void)
{
    /* Looks for ended owners among sessions whose server side is not idle, which includes
       REE_CLOSED_BY_NS. terminate_pid clears the owner's other sessions too, and the loop then
       passes over them as free. */
    for (unsigned i = 0; i < REESHM_SESSIONS; ++i) {
        ree_session *s = &ree.sessions[i];
        if (s->open != REE_OPEN_FREE && s->server != REE_IDLE && kernel_process_info(s->owner) != 0)
            terminate_pid(s->owner);
    }
    /* The main loop calls the sweep directly and not through reev3_handle, so the closes posted
       above need their own flush. */
    reev3_flush();
}

int reev3_busy(void)
{
    return ree.busy != 0;
}

void reev3_handle(kernel_message *m)
{
    if (m->source & KERNEL_NOTIFY_BIT) {
        uint64_t from = kernel_source_endpoint(m->source);
        if (from != KERNEL_IRQ_ENDPOINT)
            REE_ERROR("LOOP - bad ipc_notify_src (%llx)\n", (unsigned long long)from);
        else if (!(ree_word(m, KERNEL_IRQ_WORD) & REE_DOORBELL_IRQ))
            REE_ERROR("LOOP - bad ipc_notify_arg (%lx)\n", (unsigned long)ree_word(m, KERNEL_IRQ_WORD));
        else
            ree_on_doorbell();
    } else if (!(m->source & KERNEL_SENDREC_BIT)) {
        REE_ERROR("Message is not a sendrec !\n");
    } else {
        handle_s_message(m);
    }
    /* One flush announces together whatever entries the handling left unpublished, on the error
       paths as well. */
    reev3_flush();
}

int reev3_open(void)
{
    memset(&ree, 0, sizeof ree);
    proc_init();
    ree_services_init();
    /* The interrupt policy is set before ree_map_shm, which may block until an interrupt arrives.
       A failure here is logged and the start goes on, while a failed map or header check ends it. */
    int status = kernel_irqsetpolicy(1, 15, 1, 0, 1);
    if (status != 0)
        REE_ERROR("sys_irqsetpolicy failure (%d)\n", status);
    status = ree_map_shm();
    if (status != 0) {
        REE_ERROR("REE map failure (%d)\n", status);
        return status;
    }
    status = ree_init_shm();
    if (status != 0) {
        REE_ERROR("ree_init_shm failure (%d)\n", status);
        return status;
    }
    ree_publish();
    return 0;
}
