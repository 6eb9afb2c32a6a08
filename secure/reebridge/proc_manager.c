/*
 * Delivers messages to processes, each of which has a record with its waiting state and a
 * first-in, first-out queue linked through one shared pool of slots. proc_send_message answers a
 * process that already waits for such a message; otherwise it queues the message and notifies the
 * process if needed. The process then fetches it through proc_send_queued_message, which can also
 * leave it waiting. proc_init must run before anything else, because zeroed records would claim
 * slot 0 as their queue.
 */
#include "proc_manager.h"

#include "log.h"
#include "ree.h"

static const log_module proc_log = {"ree:proc", 2, 0, 0xFFFFFFFF};
#define PROC_ERROR(...) log_print(&proc_log, &log_level_error, "proc_manager", __func__, __LINE__, __VA_ARGS__)

typedef struct proc_slot {
    kernel_message message;
    /* Slots are linked by index into proc_slots, and used alone tells whether a slot is free; next
       may be stale in a free one. */
    int next; /* -1: last */
    int used;
} proc_slot;

typedef struct proc_record {
    uint64_t endpoint; /* 0: free */
    /* waiting means the process is owed a reply of wait_kind. notified means it was sent a
       notification and has fetched nothing since, so further messages join the queue silently. */
    int waiting, notified;
    uint32_t wait_kind;
    int head, tail; /* queue, -1: empty */
} proc_record;

static proc_record proc_records[PROC_RECORDS];
static proc_slot proc_slots[PROC_SLOTS];

/* A free record holds an empty queue: slot 0 is a slot like any other, and a record that took it
 * for its head would share a live queue. */
static void proc_free_record(proc_record *p)
{
    *p = (proc_record){.endpoint = 0, .wait_kind = REE_KIND_ANY, .head = -1, .tail = -1};
}

void proc_init(void)
{
    for (int i = 0; i < PROC_RECORDS; ++i)
        proc_free_record(&proc_records[i]);
    memset(proc_slots, 0, sizeof proc_slots);
}

/* Endpoint 0 is no process (it marks the free records): never found, never given a record. */
static proc_record *proc_find(uint64_t endpoint)
{
    if (endpoint == 0)
        return NULL;
    for (int i = 0; i < PROC_RECORDS; ++i)
        if (proc_records[i].endpoint == endpoint)
            return &proc_records[i];
    return NULL;
}

/* Finds the record or takes a free one. The whole table is searched first, so that an endpoint
   never gets a second record and a second queue. */
static proc_record *lookup_proc(uint64_t endpoint)
{
    proc_record *p = proc_find(endpoint);
    if (p)
        return p;
    for (int i = 0; endpoint != 0 && i < PROC_RECORDS; ++i)
        if (proc_records[i].endpoint == 0) {
            p = &proc_records[i];
            proc_free_record(p);
            p->endpoint = endpoint;
            return p;
        }
    PROC_ERROR("%s: %#llx not found\n", "lookup_proc", (unsigned long long)endpoint);
    return NULL;
}

static uint32_t proc_kind(const kernel_message *m)
{
    return (uint32_t)ree_word64(m, REE_W_KIND);
}

/* Signal bits are taken at the moment of delivery, not when the message is queued, so a queued
   signal message does not yet carry them. */
static void proc_fill_signal(kernel_message *m)
{
    if (proc_kind(m) == REE_KIND_SIGNAL)
        ree_set_word(m, REE_W_COMMAND, reev3_take_signal(ree_word(m, REE_W_SESSION)));
}

static int push_message(proc_record *p, const kernel_message *m)
{
    int s = 0;
    while (s < PROC_SLOTS && proc_slots[s].used)
        ++s;
    if (s == PROC_SLOTS) {
        PROC_ERROR("%s: no msg slot in pool\n", "push_message");
        return PROC_E_NO_SLOT;
    }
    proc_slots[s].used = 1;
    proc_slots[s].message = *m;
    proc_slots[s].next = -1;
    if (p->tail >= 0)
        proc_slots[p->tail].next = s;
    else
        p->head = s;
    p->tail = s;
    return 0;
}

static int proc_free_slot_exists(void)
{
    for (int s = 0; s < PROC_SLOTS; ++s)
        if (!proc_slots[s].used)
            return 1;
    return 0;
}

/* A process waiting for another kind gets the message queued without a notification. Changes of
   the shared memory and session notices go through whatever kind is awaited. */
int proc_send_message(uint64_t endpoint, kernel_message *m)
{
    if (!m) {
        PROC_ERROR("%s: null pointer.\n", "proc_send_message");
        return 9;
    }
    proc_record *p = lookup_proc(endpoint);
    if (!p)
        return 2;
    uint32_t kind = proc_kind(m);
    uint32_t command = ree_word(m, REE_W_COMMAND);
    if (p->waiting &&
        (p->wait_kind == REE_KIND_ANY || kind == p->wait_kind || kind == REE_KIND_SHM_CHANGED ||
         (kind == REE_KIND_RESPONSE && p->wait_kind == REE_KIND_CANCELLED) ||
         command == REE_COMMAND_NOTICE)) {
        /* The wait is used up before the send, so each wait gets at most one message; if the send
           fails, the message is not queued either. */
        p->waiting = 0;
        p->wait_kind = REE_KIND_ANY;
        proc_fill_signal(m);
        int status = kernel_send(endpoint, m);
        if (status != 0) {
            PROC_ERROR("%s: send failure (%d)\n", "proc_send_message", status);
            return status;
        }
        reev3_delivered(m);
        return 0;
    }
    if (!p->waiting && !p->notified) {
        /* Checked before the notification, so that a process is not woken for a message that then
           finds no slot. */
        if (!proc_free_slot_exists()) {
            PROC_ERROR("%s: no msg slot in pool\n", "proc_send_message");
            return PROC_E_NO_SLOT;
        }
        int status = kernel_notify(endpoint);
        if (status != 0) {
            PROC_ERROR("%s: notify failure (%d)\n", "proc_send_message", status);
            return status;
        }
        p->notified = 1;
        reev3_queued(m);
    }
    return push_message(p, m);
}

/* Answers a process's fetch with the oldest message that matches kind, which need not be the head
   of the queue. */
int proc_send_queued_message(uint64_t endpoint, int wait, uint32_t kind)
{
    proc_record *p = lookup_proc(endpoint);
    if (!p)
        return 2;
    int prev = -1;
    for (int s = p->head; s >= 0; prev = s, s = proc_slots[s].next) {
        uint32_t k = proc_kind(&proc_slots[s].message);
        if (kind != REE_KIND_ANY && k != kind && k != REE_KIND_SHM_CHANGED)
            continue;
        /* Copied out first: the slot goes back to the pool below, and the signal bits are filled
           into the copy. */
        kernel_message m = proc_slots[s].message;
        if (prev >= 0)
            proc_slots[prev].next = proc_slots[s].next;
        else
            p->head = proc_slots[s].next;
        if (p->tail == s)
            p->tail = prev;
        proc_slots[s].used = 0;
        proc_fill_signal(&m);
        p->notified = 0;
        int status = kernel_send(endpoint, &m);
        if (status != 0) {
            PROC_ERROR("%s: send failure (%d)\n", "proc_send_queued_message", status);
            return status;
        }
        reev3_delivered(&m);
        /* One notification covers one fetch. With two messages queued, fetching the first clears
           notified and notifies again for the second. */
        if (p->head >= 0) {
            status = kernel_notify(endpoint);
            if (status != 0) {
                PROC_ERROR("%s: notify failure (%d)\n", "proc_send_queued_message", status);
                return status;
            }
            p->notified = 1;
            reev3_queued(&proc_slots[p->head].message);
        }
        return 0;
    }
    /* No reply is sent now; the process stays blocked until proc_send_message finds a message for
       it. Without wait, it gets an explicit "nothing" message at once. */
    if (wait) {
        p->waiting = 1;
        p->wait_kind = kind;
        return 0;
    }
    kernel_message none;
    memset(&none, 0, sizeof none);
    ree_set_word(&none, REE_W_COMMAND, REE_COMMAND_NOTHING);
    ree_set_word64(&none, REE_W_KIND, REE_KIND_NOTHING);
    return kernel_send(endpoint, &none);
}

/* Returns 0 when the process is waiting, so the result reads as a status and not as a truth value.
   Asking does not create a record. */
int proc_is_waiting(uint64_t endpoint)
{
    proc_record *p = proc_find(endpoint);
    if (!p)
        return 2;
    return p->waiting ? 0 : PROC_E_NOT_WAITING;
}

/* Only records the wait and does not look at the queue: a matching message already queued stays
   there. */
int proc_wait_for(uint64_t endpoint, uint32_t kind)
{
    proc_record *p = lookup_proc(endpoint);
    if (!p)
        return 2;
    p->waiting = 1;
    p->wait_kind = kind;
    return 0;
}

int proc_drop(uint64_t endpoint, uint32_t session, uint32_t kind, int forget)
{
    proc_record *p = proc_find(endpoint);
    if (!p)
        return 2;
    /* prev moves only past messages that are kept. With slots 2, 5, 6 queued and 5 and 6 dropped,
       2 is linked to 6, then to -1, and tail becomes 2. */
    int prev = -1;
    for (int s = p->head; s >= 0;) {
        int next = proc_slots[s].next;
        const kernel_message *m = &proc_slots[s].message;
        if ((session == PROC_ALL_SESSIONS || ree_word(m, REE_W_SESSION) == session) &&
            (kind == REE_KIND_ANY || proc_kind(m) == kind)) {
            if (prev >= 0)
                proc_slots[prev].next = next;
            else
                p->head = next;
            if (p->tail == s)
                p->tail = prev;
            proc_slots[s].used = 0;
        } else {
            prev = s;
        }
        s = next;
    }
    /* With nothing left to fetch, the old notification no longer counts; if notified stayed set,
       the next message would be queued without waking the process. */
    if (!p->waiting && p->head < 0) {
        p->notified = 0;
        p->wait_kind = REE_KIND_ANY;
    }
    if (forget) {
        /* Slots that the filter kept are released before the record is reset, since resetting head
           loses the only way to reach them. */
        for (int s = p->head; s >= 0; s = proc_slots[s].next)
            proc_slots[s].used = 0;
        proc_free_record(p);
    }
    return 0;
}

/* Empties the queues but keeps the records, so a process that is waiting goes on waiting. */
void proc_drop_all(void)
{
    for (int i = 0; i < PROC_RECORDS; ++i)
        if (proc_records[i].endpoint)
            proc_drop(proc_records[i].endpoint, PROC_ALL_SESSIONS, REE_KIND_ANY, 0);
}

/* Returns 0 when the queues are sound, 1 otherwise. Stopping at a slot already seen also ends the
   walk of a cycle. */
int proc_check_queues(void)
{
    uint8_t linked[PROC_SLOTS] = {0};
    for (int i = 0; i < PROC_RECORDS; ++i) {
        const proc_record *p = &proc_records[i];
        if (p->endpoint == 0) {
            if (p->head != -1 || p->tail != -1)
                return 1;
            continue;
        }
        int last = -1;
        for (int s = p->head; s >= 0; last = s, s = proc_slots[s].next) {
            /* A slot seen twice is linked into two queues, or into a cycle. */
            if (s >= PROC_SLOTS || !proc_slots[s].used || linked[s])
                return 1;
            linked[s] = 1;
        }
        if (p->tail != last)
            return 1;
    }
    /* A used slot that no queue reaches could never be delivered or freed. */
    for (int s = 0; s < PROC_SLOTS; ++s)
        if (proc_slots[s].used && !linked[s])
            return 1;
    return 0;
}
