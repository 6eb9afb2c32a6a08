/*
 * Connects a service to the bridge process by send-receive messages: look up its endpoint,
 * register an identifier, map the shared window, then serve requests. The window's place and size
 * live in ree_lib; ree_map_shared_memory fills it, and ree_remap_shared_memory reuses its endpoint
 * and region when the bridge reports a change. ree_server_loop either answers and waits in one
 * exchange or, given a second handler, receives from any process and polls the bridge when
 * notified.
 */
#include "ree.h"

#include "log.h"

#define REE_REGIONS 18u     /* rows of this build's device-region table */
#define REE_MAP_ALIGN 0x100000ull

/* Threshold 5 lets errors (2) and warnings (5) through and drops info (10); the zero location mask
   keeps the file name passed below out of the line. */
static const log_module ree_log = {"ree:lib", 5, 0, 0xFFFFFFFF};
#define REE_ERROR(...) log_print(&ree_log, &log_level_error, "src/ree", __func__, __LINE__, __VA_ARGS__)
#define REE_WARN(...) log_print(&ree_log, &log_level_warning, "src/ree", __func__, __LINE__, __VA_ARGS__)

ree_state ree_lib;

/* The platform's device regions (4 KB register windows); none is mapped on this machine, but a
 * size-0 answer falls back on them as on the gateway. */
static const struct {
    uint64_t base, size;
} ree_regions[REE_REGIONS] = {
    {0x02020000, 0x1000}, {0x02021000, 0x1000}, {0x02022000, 0x1000}, {0x02023000, 0x1000},
    {0x02024000, 0x1000}, {0x02025000, 0x1000}, {0x02026000, 0x1000}, {0x02027000, 0x1000},
    {0x02028000, 0x1000}, {0x02029000, 0x1000}, {0x0202A000, 0x1000}, {0x0202B000, 0x1000},
    {0x0202C000, 0x1000}, {0x0202D000, 0x1000}, {0x0202E000, 0x1000}, {0x0202F000, 0x1000},
    {0x02030000, 0x1000}, {0x02031000, 0x1000},
};

/* The first result is kept, a failure included, so later calls return it without asking the
   kernel. Error 14 comes back as 0x003F0000000E0000; test with REE_LOOKUP_IS_FAILED before using
   the value as an endpoint. */
uint64_t ree_lookup(ree_name *d)
{
    if (!d)
        return REE_LOOKUP_FAILED(14);
    if (d->resolved)
        return d->endpoint;
    uint64_t endpoint = 0;
    int status = kernel_lookup(d->name, &endpoint);
    d->endpoint = status == 0 ? endpoint : REE_LOOKUP_FAILED(status);
    d->resolved = 1;
    return d->endpoint;
}

static ree_name ree_bridge = {0, REE_PROCESS_NAME, 0};

int ree_register_service(uint32_t service)
{
    uint64_t endpoint = ree_lookup(&ree_bridge);
    if (REE_LOOKUP_IS_FAILED(endpoint))
        return REE_E_NOT_FOUND;
    return ree_send_register_service(service, endpoint);
}

int ree_send_register_service(uint32_t service, uint64_t endpoint)
{
    kernel_message m;
    memset(&m, 0, sizeof m);
    m.type = REE_MSG_REGISTER;
    ree_set_word(&m, REE_W_ARGUMENT, service);
    /* The answer overwrites m, so byte 20, the identifier on the way out, holds the bridge's
       status afterwards. */
    int status = kernel_sendrec(endpoint, &m);
    return status ? status : (int)ree_word(&m, REE_W_STATUS);
}

int ree_map_shared_memory(uint64_t endpoint, uint32_t region)
{
    kernel_message m;
    memset(&m, 0, sizeof m);
    m.type = REE_MSG_SHM;
    int status = kernel_sendrec(endpoint, &m);
    if (status == 0)
        status = (int)ree_word(&m, REE_W_STATUS);
    if (status != 0)
        return status;
    uint64_t base = ree_word64(&m, REE_W_SHM_PHYS);
    uint32_t size = ree_word(&m, REE_W_SHM_SIZE);
    /* Recorded before the mapping is tried, so phys, size and version change even when the call
       then fails. size stays 0 when the region table supplies the range. */
    ree_lib.phys = base;
    ree_lib.size = size;
    ree_lib.version = ree_word(&m, REE_W_SHM_VERSION);
    uint64_t length = size;
    if (size == 0) {
        if (region >= REE_REGIONS)
            return REE_E_INVALID;
        base = ree_regions[region].base;
        length = ree_regions[region].size;
    }
    /* kernel_map wants a 1 MB aligned base, so the range is widened and the window placed inside
       it. Base 0x02021000 with length 0x1000 gives low 0x21000, a mapping of 0x100000 bytes from
       0x02000000, and a window 0x21000 into it. */
    uint64_t low = base & (REE_MAP_ALIGN - 1);
    uint64_t span = (length + low + REE_MAP_ALIGN - 1) & ~(REE_MAP_ALIGN - 1);
    void *mapped;
    status = kernel_map(region, base & ~(REE_MAP_ALIGN - 1), span, &mapped);
    if (status != 0)
        return status;
    ree_lib.endpoint = endpoint;
    ree_lib.region = region;
    ree_lib.mapped = mapped;
    ree_lib.mapped_size = span;
    ree_lib.window = (uint8_t *)mapped + low;
    return 0;
}

/* Pointers taken from the old window are dead after this. Clearing both fields before mapping
   again means a failed attempt leaves a NULL window and nothing for the next call to unmap twice.
   The message is rewritten as a notice, so the handler is told of the change and no answer is
   sent. */
int ree_remap_shared_memory(kernel_message *m)
{
    if (ree_lib.mapped)
        (void)kernel_unmap(ree_lib.region, ree_lib.mapped, ree_lib.mapped_size);
    ree_lib.mapped = NULL;
    ree_lib.window = NULL;
    int status = ree_map_shared_memory(ree_lib.endpoint, ree_lib.region);
    ree_set_word(m, REE_W_COMMAND, REE_COMMAND_NOTICE);
    ree_set_word64(m, REE_W_KIND, REE_KIND_REQUEST);
    return status;
}

int ree_get_message(uint64_t endpoint, kernel_message *m, uint32_t type)
{
    if (!m)
        return REE_E_NO_MESSAGE;
    memset(m, 0, sizeof *m);
    m->type = type;
    int status = kernel_sendrec(endpoint, m);
    if (status != 0)
        return status;
    uint64_t kind = ree_word64(m, REE_W_KIND);
    if (kind == REE_KIND_NOTHING)
        return REE_E_NOTHING;
    if (kind == REE_KIND_SHM_CHANGED)
        return ree_remap_shared_memory(m);
    return 0;
}

int ree_get_request(uint64_t endpoint, kernel_message *m)
{
    return ree_get_message(endpoint, m, REE_MSG_POLL);
}

int ree_send_response(uint64_t endpoint, uint32_t session, uint32_t result)
{
    kernel_message m;
    memset(&m, 0, sizeof m);
    m.type = REE_MSG_ANSWER;
    ree_set_word(&m, REE_W_ARGUMENT, result);
    ree_set_word(&m, REE_W_SESSION, session);
    int status = kernel_sendrec(endpoint, &m);
    return status ? status : (int)ree_word(&m, REE_W_STATUS);
}

int ree_process_request(uint64_t endpoint, ree_handler handler, void *argument)
{
    kernel_message m;
    int status = ree_get_request(endpoint, &m);
    if (status == REE_E_NOTHING)
        return 0;
    if (status != 0) {
        REE_ERROR("failed to read request from ree (%d)\n", status);
        return status;
    }
    /* Saved before the handler runs, since the handler gets the message itself and may write to
       it. The session index is read only afterwards, so a handler must leave word 36 intact. */
    uint32_t command = ree_word(&m, REE_W_COMMAND);
    if (command == REE_COMMAND_NOTHING)
        return 0;
    int result = handler(&m, argument);
    if (command == REE_COMMAND_NOTICE)
        return 0;
    status = ree_send_response(endpoint, ree_word(&m, REE_W_SESSION), (uint32_t)result);
    /* An unsent answer is only logged; returning 0 keeps ree_server_loop running. */
    if (status != 0)
        REE_WARN("%s: server response not sent (%d)\n", "ree_process_request", status);
    return 0;
}

/* Request handler only: answer and wait in one send-receive. */
static int ree_loop_optimized(uint64_t endpoint, ree_handler request, void *argument)
{
    kernel_message m;
    memset(&m, 0, sizeof m);
    m.type = REE_MSG_WAIT;
    for (;;) {
        int status = kernel_sendrec(endpoint, &m);
        if (status != 0) {
            REE_ERROR("unrecoverable sendrec failure (0) (%d)\n", status);
            return status;
        }
        uint64_t kind = ree_word64(&m, REE_W_KIND);
        int answer = 0;
        /* The status is dropped: after a failed mapping the handler still gets the notice and
           finds ree_lib.window NULL. */
        if (kind == REE_KIND_SHM_CHANGED) {
            (void)ree_remap_shared_memory(&m);
            kind = REE_KIND_REQUEST;
        }
        if (kind == REE_KIND_REQUEST) {
            uint32_t command = ree_word(&m, REE_W_COMMAND);
            if (command != REE_COMMAND_NOTHING) {
                int result = request(&m, argument);
                if (command != REE_COMMAND_NOTICE) {
                    /* Taken out before the message is cleared for the answer, which the next
                       kernel_sendrec carries while it waits for more work. */
                    uint32_t session = ree_word(&m, REE_W_SESSION);
                    memset(&m, 0, sizeof m);
                    m.type = REE_MSG_ANSWER;
                    ree_set_word(&m, REE_W_ARGUMENT, (uint32_t)result);
                    ree_set_word(&m, REE_W_SESSION, session);
                    answer = 1;
                }
            }
        }
        /* m still holds the delivered message here, so it is rebuilt as a plain wait. */
        if (!answer) {
            memset(&m, 0, sizeof m);
            m.type = REE_MSG_WAIT;
        }
    }
}

/* Returns only with an error. Without other, the process waits on endpoint alone; with it,
   whatever is not the bridge's notification goes to other, whose result is ignored. If request is
   NULL, those notifications go there too. */
int ree_server_loop(uint64_t endpoint, ree_handler request, ree_handler other, void *argument)
{
    if (!request && !other)
        return REE_E_INVALID;
    if (!other)
        return ree_loop_optimized(endpoint, request, argument);
    for (;;) {
        kernel_message m;
        int status = kernel_receive(KERNEL_ANY, &m, KERNEL_NO_TIMEOUT);
        if (status != 0) {
            REE_ERROR("receive failure (%d)\n", status);
            return status;
        }
        /* A notification only prompts one poll for the request. source still carries the mark
           bits, so they are stripped before the comparison. */
        if (request && (m.source & KERNEL_NOTIFY_BIT) && kernel_source_endpoint(m.source) == endpoint) {
            status = ree_process_request(endpoint, request, argument);
            if (status != 0) {
                REE_ERROR("ree process failure (%d)\n", status);
                return status;
            }
            continue;
        }
        (void)other(&m, argument);
    }
}
