#include "nsbridge.h"

#include "kernel.h"
#include "kwire.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

// One kernel call on the bridge's own connection, made on first use: the normal world's, never a
// secure process's, whatever this process is.
int nsbridge_call(nsbridge *b, const kwire_request &request, kwire_reply *reply, int pass_fd = -1,
                  int *received_fd = nullptr)
{
    if (b->kernel < 0) {
        int status = kernel_wire_open_normal_world(&b->kernel);
        if (status != 0)
            return status;
    }
    return kernel_wire_call_on(b->kernel, &request, reply, pass_fd, received_fd);
}

int nsbridge_doorbell(nsbridge *b)
{
    kwire_request request{};
    request.op = KWIRE_OP_DOORBELL;
    kwire_reply reply{};
    return nsbridge_call(b, request, &reply);
}

// Takes what the secure side published: its event word, then the ring's entries.
void nsbridge_drain(nsbridge *b)
{
    uint32_t events = reeshm_take(reeshm_word(b->area, REESHM_EVENT_S2NS));
    (void)events;  // signals are read from their words by whoever waits for them
    reeshm_entry e;
    while (reeshm_consume(&b->s2ns, &e))
        b->received.push_back(e);
}

uint64_t nsbridge_now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One doorbell from the secure side, or 110 once the deadline has passed.
int nsbridge_wait_doorbell(nsbridge *b, uint64_t deadline)
{
    uint64_t now = nsbridge_now_us();
    if (now >= deadline)
        return NSBRIDGE_ETIMEDOUT;
    kwire_request request{};
    request.op = KWIRE_OP_RECEIVE;
    request.endpoint = KERNEL_IRQ_ENDPOINT;
    request.timeout_us = deadline - now;
    kwire_reply reply{};
    return nsbridge_call(b, request, &reply);
}

// Rings and waits for the secure side's interrupt in one call (0, or 110 at the deadline).
int nsbridge_doorbell_and_wait(nsbridge *b, uint64_t deadline)
{
    uint64_t now = nsbridge_now_us();
    kwire_request request{};
    request.op = KWIRE_OP_DOORBELL;
    request.args[0] = KWIRE_DOORBELL_WAIT;
    request.timeout_us = deadline > now ? deadline - now : 0;
    kwire_reply reply{};
    return nsbridge_call(b, request, &reply);
}

constexpr uint64_t NSBRIDGE_RING_AGAIN_US = 100'000;
constexpr uint32_t NSBRIDGE_MONITOR_AREA = 0xBF000002;
constexpr uint32_t NSBRIDGE_AREA_REGION = 18;

// The area reported last (an earlier normal world's, or this one's own) is reset first (bit 31
// of its event word), so that the secure side drops its sessions and waits for the new area.
int nsbridge_reset_previous(nsbridge *b)
{
    kwire_request request{};
    request.op = KWIRE_OP_SMC;
    std::memcpy(request.message, &NSBRIDGE_MONITOR_AREA, sizeof NSBRIDGE_MONITOR_AREA);
    kwire_reply reply{};
    int status = nsbridge_call(b, request, &reply);
    uint32_t out[4];
    std::memcpy(out, reply.message, sizeof out);
    if (status != 0 || (out[0] & 0xFFFF) != 0xCAFE)
        return status;
    request = kwire_request{};
    request.op = KWIRE_OP_MAP;
    request.args[0] = NSBRIDGE_AREA_REGION;
    request.args[1] = out[1] | uint64_t{out[2]} << 32;
    request.args[2] = out[3];
    int fd = -1;
    status = nsbridge_call(b, request, &reply, -1, &fd);
    if (status != 0 || fd < 0) {
        if (fd >= 0)
            close(fd);
        return status ? status : EIO;
    }
    void *old = mmap(nullptr, out[3], PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(reply.value));
    close(fd);
    if (old == MAP_FAILED)
        return errno;
    (void)reeshm_or(reeshm_word(static_cast<uint8_t *>(old), REESHM_EVENT_NS2S), REESHM_EVENT_RESET);
    munmap(old, out[3]);
    return nsbridge_doorbell(b);
}

// This bridge's area is let go (the secure side may still hold it until it takes a new one).
void nsbridge_release_area(nsbridge *b)
{
    if (b->area)
        munmap(b->area, b->size);
    if (b->fd >= 0)
        close(b->fd);
    b->area = nullptr;
    b->fd = -1;
    b->size = 0;
}

}  // namespace

int nsbridge_open(nsbridge *b, size_t pages, uint32_t version, uint16_t max_sessions)
{
    if (pages < REESHM_RESERVED_PAGES || pages * REESHM_PAGE > KWIRE_AREA_MAX)
        return EINVAL;
    // The area the monitor reports, this bridge's own from an earlier open too: the secure side
    // takes a new area only after a reset of the one it holds.
    int previous = nsbridge_reset_previous(b);
    if (previous != 0)
        return previous;
    int fd = memfd_create("ree-area", MFD_CLOEXEC);
    if (fd < 0)
        return errno;
    size_t size = pages * REESHM_PAGE;
    void *area = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(size)) == 0)
        area = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (area == MAP_FAILED) {
        int e = errno;
        close(fd);
        return e;
    }
    nsbridge_release_area(b);
    b->fd = fd;
    b->area = static_cast<uint8_t *>(area);
    b->size = size;
    b->received.clear();
    reeshm_init_header(b->area, version, max_sessions);
    reeshm_producer_init(&b->ns2s, b->area, REESHM_RING_NS2S, REESHM_EVENT_NS2S);
    reeshm_consumer_init(&b->s2ns, b->area, REESHM_RING_S2NS);
    kwire_request request{};
    request.op = KWIRE_OP_AREA;
    request.args[0] = size;
    kwire_reply reply{};
    int status = nsbridge_call(b, request, &reply, fd);
    if (status != 0)
        return status;
    b->generation = static_cast<uint16_t>(reply.value);
    return nsbridge_doorbell(b);
}

int nsbridge_handshake(nsbridge *b, uint64_t timeout_us, uint32_t *version)
{
    uint64_t deadline = nsbridge_now_us() + timeout_us;
    for (;;) {
        uint32_t magic = __atomic_load_n(reeshm_word(b->area, REESHM_MAGIC), __ATOMIC_ACQUIRE);
        if (magic == REESHM_MAGIC_S) {
            *version = *reeshm_word(b->area, REESHM_VERSION_AT);
            return 0;
        }
        // Doorbells coalesce: one rung while the secure side still handled a reset may be taken
        // as part of it. Until the answer comes, the doorbell is rung again now and then.
        uint64_t now = nsbridge_now_us();
        int status = nsbridge_wait_doorbell(b, std::min(deadline, now + NSBRIDGE_RING_AGAIN_US));
        if (status == NSBRIDGE_ETIMEDOUT && nsbridge_now_us() < deadline)
            status = nsbridge_doorbell(b);
        if (status != 0)
            return status;
    }
}

int nsbridge_post(nsbridge *b, const reeshm_entry &entry)
{
    if (reeshm_produce(&b->ns2s, &entry) != 0)
        return 12;
    return reeshm_publish(&b->ns2s) ? nsbridge_doorbell(b) : 0;
}

int nsbridge_raise(nsbridge *b, uint32_t event_bits)
{
    (void)reeshm_or(reeshm_word(b->area, REESHM_EVENT_NS2S), event_bits);
    return nsbridge_doorbell(b);
}

// Waits until deadline for the secure side's entry for session with action; with ended_by_close,
// the secure side's close of the session ends the wait as well (that entry is then the one given).
static int nsbridge_wait_until(nsbridge *b, uint8_t session, uint8_t action, uint64_t deadline,
                               reeshm_entry *entry, bool ended_by_close = false)
{
    for (;;) {
        nsbridge_drain(b);
        for (auto it = b->received.begin(); it != b->received.end(); ++it)
            if (it->session == session && (it->action == action || (ended_by_close && it->action == REESHM_S_CLOSED))) {
                *entry = *it;
                b->received.erase(it);
                return 0;
            }
        int status = nsbridge_wait_doorbell(b, deadline);
        if (status != 0)
            return status;
    }
}

int nsbridge_wait(nsbridge *b, uint8_t session, uint8_t action, uint64_t timeout_us,
                  reeshm_entry *entry)
{
    return nsbridge_wait_until(b, session, action, nsbridge_now_us() + timeout_us, entry);
}

int nsbridge_exchange(nsbridge *b, reeshm_entry *entry, uint8_t answer, uint64_t timeout_us)
{
    uint64_t deadline = nsbridge_now_us() + timeout_us;
    // A close of the session that came before this entry ended what was then under way; what is
    // posted now is answered on its own (on a session no longer open, at once).
    nsbridge_drain(b);
    b->received.erase(std::remove_if(b->received.begin(), b->received.end(),
                                     [entry](const reeshm_entry &e) {
                                         return e.session == entry->session && e.action == REESHM_S_CLOSED;
                                     }),
                      b->received.end());
    if (reeshm_produce(&b->ns2s, entry) != 0)
        return 12;
    // The answer cannot come before the secure side has seen the entry: when the ring asks for
    // the doorbell, ringing and the first wait are one call.
    if (reeshm_publish(&b->ns2s)) {
        int r = nsbridge_doorbell_and_wait(b, deadline);
        if (r != 0 && r != NSBRIDGE_ETIMEDOUT)
            return r;
    }
    // The secure side's close of the session completes whatever waits on it, as a driver's
    // would (the close acknowledgement itself is awaited as such).
    return nsbridge_wait_until(b, entry->session, answer, deadline, entry,
                               answer != REESHM_S_CLOSE_ACK && answer != REESHM_S_CLOSED);
}

int nsbridge_configure(nsbridge *b, uint8_t session, uint64_t service, uint32_t first,
                       uint16_t pages, uint64_t timeout_us, int32_t *status)
{
    reeshm_entry e{};
    e.payload = service;
    e.value = first;
    e.pages = pages;
    e.session = session;
    e.action = REESHM_NS_CONFIGURE;
    int r = nsbridge_exchange(b, &e, REESHM_S_CONFIGURE_ACK, timeout_us);
    if (r == 0)
        *status = e.action == REESHM_S_CLOSED ? NSBRIDGE_GONE : static_cast<int32_t>(e.value);
    return r;
}

int nsbridge_request(nsbridge *b, uint8_t session, uint32_t command, uint64_t timeout_us,
                     uint32_t *result)
{
    reeshm_entry e{};
    e.value = command;
    e.session = session;
    e.action = REESHM_NS_REQUEST;
    int r = nsbridge_exchange(b, &e, REESHM_S_RESPONSE, timeout_us);
    if (r == 0)
        *result = e.action == REESHM_S_CLOSED ? NSBRIDGE_GONE : e.value;
    return r;
}

uint8_t *nsbridge_page(nsbridge *b, uint32_t page)
{
    return b->area + static_cast<size_t>(page) * REESHM_PAGE;
}

void nsbridge_close(nsbridge *b)
{
    nsbridge_release_area(b);
    if (b->kernel >= 0)
        close(b->kernel);
    b->kernel = -1;
}
