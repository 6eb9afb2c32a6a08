/*
 * Two file-scope arrays hold the state: registrations, each tying a service identifier to its
 * owner's endpoint, and configurations that came before their service did. Registering a new
 * identifier inserts it in order and then feeds the matching configurations back through
 * reev3_replay_config, whose lookup now succeeds. A lookup asks the kernel about the owner, so an
 * ended process is reported as REE_E_GONE and its endpoint is not handed out. ree_services_init
 * empties both arrays by resetting their counts.
 */
#include "ree_services.h"

#include "log.h"
#include "proc_manager.h"
#include "ree.h"

static const log_module srvc_log = {"ree:srvc", 2, 0, 0xFFFFFFFF};
#define SRVC_ERROR(...) log_print(&srvc_log, &log_level_error, "ree_services", __func__, __LINE__, __VA_ARGS__)

typedef struct ree_registration {
    uint32_t service;
    uint64_t owner; /* 0: free */
} ree_registration;

/* Sorted by identifier, largest first. */
static ree_registration ree_registrations[REE_SERVICES_MAX];
static int ree_registered;
/* Newest first. */
static reeshm_entry ree_pending[REE_PENDING_MAX];
static int ree_pending_count;

void ree_services_init(void)
{
    ree_registered = 0;
    ree_pending_count = 0;
}

static int ree_services_matches(const reeshm_entry *e, uint32_t service)
{
    /* The top two payload bits are masked off and the other 30 high bits must be zero:
       0x8000000000000005 matches service 5, 0x0000000100000005 does not. */
    uint32_t high = (uint32_t)(e->payload >> 32) & ~0xC0000000u;
    return (uint32_t)e->payload == service && high == 0;
}

/* The configurations that waited for the service, oldest first: the list holds the newest at
 * the front. */
static void ree_services_replay(uint32_t service)
{
    for (int i = ree_pending_count - 1; i >= 0; --i) {
        if (!ree_services_matches(&ree_pending[i], service))
            continue;
        /* Copied out because closing the gap overwrites this slot. Going downwards, the entries
           that move into slot i were visited already, so no match is skipped. */
        reeshm_entry e = ree_pending[i];
        memmove(&ree_pending[i], &ree_pending[i + 1], (size_t)(ree_pending_count - i - 1) * sizeof e);
        --ree_pending_count;
        reev3_replay_config(&e);
        reev3_flush();
    }
}

int ree_services_register_service(uint32_t service, uint64_t endpoint)
{
    int at = 0;
    /* The scan stops at the first smaller identifier, which is the insertion place: with 9, 5, 2
       registered, 7 ends at index 1. */
    for (; at < ree_registered && ree_registrations[at].service >= service; ++at)
        if (ree_registrations[at].service == service) {
            uint64_t owner = ree_registrations[at].owner;
            if (owner == endpoint)
                return 0;
            /* A holder that ended would keep its identifier for the life of reebridge, and
             * the service, started again, could never be reached: the new process takes the
             * identifier over, and the old one's sessions are closed at once. */
            if (kernel_process_info(owner) != 0) {
                reev3_owner_gone(owner);
                ree_registrations[at].owner = endpoint;
                return 0;
            }
            SRVC_ERROR("Process %#llx already registered service %#lx\n",
                       (unsigned long long)ree_registrations[at].owner, (unsigned long)service);
            return REE_E_BUSY;
        }
    if (ree_registered == REE_SERVICES_MAX)
        return REE_E_FULL;
    memmove(&ree_registrations[at + 1], &ree_registrations[at],
            (size_t)(ree_registered - at) * sizeof ree_registrations[0]);
    ree_registrations[at] = (ree_registration){service, endpoint};
    ++ree_registered;
    ree_services_replay(service);
    return 0;
}

int ree_services_lookup(uint32_t service, uint64_t *endpoint)
{
    if (!endpoint)
        return REE_E_INVALID;
    for (int i = 0; i < ree_registered; ++i)
        if (ree_registrations[i].service == service) {
            /* The dead owner's registration stays in the table until the identifier is registered
               again or the area changes. */
            if (kernel_process_info(ree_registrations[i].owner) != 0)
                return REE_E_GONE;
            *endpoint = ree_registrations[i].owner;
            return 0;
        }
    return REE_E_NOT_REGISTERED;
}

int ree_services_add_pending(const reeshm_entry *entry)
{
    if (ree_pending_count == REE_PENDING_MAX)
        return REE_E_FULL;
    memmove(&ree_pending[1], &ree_pending[0], (size_t)ree_pending_count * sizeof ree_pending[0]);
    ree_pending[0] = *entry;
    ++ree_pending_count;
    return 0;
}

void ree_services_drop_pending(void)
{
    ree_pending_count = 0;
}

void ree_services_area_changed(void)
{
    /* The index moves on past live owners alone: after a removal the next registration sits in
       slot i and still has to be looked at. */
    for (int i = 0; i < ree_registered;) {
        uint64_t owner = ree_registrations[i].owner;
        if (kernel_process_info(owner) != 0) {
            proc_drop(owner, PROC_ALL_SESSIONS, REE_KIND_ANY, 1);
            memmove(&ree_registrations[i], &ree_registrations[i + 1],
                    (size_t)(ree_registered - i - 1) * sizeof ree_registrations[0]);
            --ree_registered;
            continue;
        }
        kernel_message m;
        memset(&m, 0, sizeof m);
        ree_set_word(&m, REE_W_COMMAND, REE_COMMAND_NOTICE);
        ree_set_word64(&m, REE_W_KIND, REE_KIND_SHM_CHANGED);
        (void)proc_send_message(owner, &m);
        ++i;
    }
}
