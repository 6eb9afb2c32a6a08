/*
 * Runs a secure program's library in-process: each kernel_ and log_ function below answers from
 * variables in this file, which a test sets and reads through the secure_stubs functions.
 * Processes, peers, messages, memory ranges and grants live in one Kernel object, so reset_kernel
 * drops them together by assigning a fresh one. The monitor's mode, the reported area, the
 * counters and the clock sit outside it and outlive a reset. A test therefore sets up processes,
 * peers and memory after the reset, runs the code, then looks at sent(), granted() or console().
 */
#include "secure_stubs.h"

#include "kernel.h"
#include "log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

namespace {
std::string console_text;
secure_stubs::Monitor monitor_mode = secure_stubs::Monitor::random;
uint64_t calls;
// The fixed seed gives the same sequence in each run. Resets don't rewind it, so the words a test
// gets depend on the draws made before it.
std::mt19937 words(20261217);
uint64_t clock_us;

uint32_t area_status;
uint64_t area_phys;
uint32_t area_size;
uint64_t doorbell_count;

// A range as the program addresses it (base) and the test's buffer behind it (bytes). The buffer
// is borrowed, so it must outlive its use here.
struct Memory {
    uint64_t base;
    uint8_t *bytes;
    size_t length;
};
struct Grant {
    uint64_t grantee;
    uint32_t rights;
    void *address;
    uint64_t size;
};
struct Kernel {
    std::map<std::string, uint64_t> names;
    std::map<uint64_t, bool> alive;
    std::map<uint64_t, secure_stubs::Peer> peers;
    std::vector<secure_stubs::Sent> sent;
    std::vector<kernel_message> received;
    // Index of the next message to hand out; entries stay in received, and the queue is empty when
    // this equals its size.
    size_t next_received = 0;
    Memory physical{};
    std::map<uint64_t, Memory> foreign;
    std::map<uint32_t, Grant> grants;
    uint32_t next_grant = 1;
};
Kernel kernel;
alignas(4096) uint8_t info_page[4096];

// Inside [base, base + length) of m, without wrapping.
uint8_t *inside(const Memory &m, uint64_t at, uint64_t size)
{
    // The order matters: at < base is ruled out before the subtraction, and size is compared with
    // what is left instead of being added to at, so nothing wraps. With base 0x1000 and length
    // 0x100, at 0x10F0 takes a size up to 0x10; 0x11 gives null. An empty range passes, even right
    // at the end.
    if (!m.bytes || at < m.base || at - m.base > m.length || size > m.length - (at - m.base))
        return nullptr;
    return m.bytes + (at - m.base);
}
}  // namespace

namespace secure_stubs {
std::string console() { return console_text; }
void clear_console() { console_text.clear(); }

int end_of_input()
{
    reset_kernel();
    clear_console();
    return 0;
}
void set_monitor(Monitor monitor) { monitor_mode = monitor; }
uint64_t monitor_calls() { return calls; }

void set_area(uint32_t status, uint64_t phys, uint32_t size)
{
    area_status = status;
    area_phys = phys;
    area_size = size;
}
uint64_t doorbells() { return doorbell_count; }

void reset_kernel() { kernel = Kernel(); }
void add_process(const std::string &name, uint64_t endpoint)
{
    // Without a name the process exists for kernel_process_info, but kernel_lookup can't find it.
    if (!name.empty())
        kernel.names[name] = endpoint;
    kernel.alive[endpoint] = true;
}
// Only the alive flag changes: the name still resolves and a peer still answers, as with a stale
// endpoint.
void end_process(uint64_t endpoint) { kernel.alive[endpoint] = false; }
void set_peer(uint64_t endpoint, Peer peer) { kernel.peers[endpoint] = std::move(peer); }
// The reference stays good across reset_kernel, which assigns into the same object, so a test may
// keep it or clear the list through it.
std::vector<Sent> &sent() { return kernel.sent; }
void queue_receive(const kernel_message &message) { kernel.received.push_back(message); }
void set_physical(uint64_t base, uint8_t *memory, size_t length) { kernel.physical = {base, memory, length}; }
void set_foreign(uint64_t grantor, uint64_t address, uint8_t *memory, size_t length)
{
    // One range for each grantor: a second call replaces the first.
    kernel.foreign[grantor] = {address, memory, length};
}
bool granted(uint64_t grantee, void **address, uint64_t *size, uint32_t *rights)
{
    // Walks from the highest grant number down, so the newest grant to this grantee wins. With
    // grants 1 and 2 to the same peer it reports 2, and 1 once 2 is revoked.
    for (auto g = kernel.grants.rbegin(); g != kernel.grants.rend(); ++g)
        if (g->second.grantee == grantee) {
            *address = g->second.address;
            *size = g->second.size;
            *rights = g->second.rights;
            return true;
        }
    return false;
}
}  // namespace secure_stubs

// A constant time keeps any stamp in the console text the same from run to run.
extern "C" uint64_t log_uptime_us(void) { return 0; }
extern "C" void log_console_write(const char *bytes, size_t length) { console_text.append(bytes, length); }
extern "C" void log_console_flush(void) { console_text += '\n'; }

extern "C" int kernel_smc(const uint32_t in[8], uint32_t out[4])
{
    // Counted before the mode is looked at, so failing calls count too.
    ++calls;
    // The mode comes before the function number: in any mode but random, the area, doorbell and
    // device word functions get the failure answer as well, and no doorbell is counted.
    switch (monitor_mode) {
    case secure_stubs::Monitor::kernel_error:
        return 38;
    case secure_stubs::Monitor::absent:
        out[0] = 0xFFFFFFFFu; /* and the other words 0, as the stand-in's monitor answers */
        out[1] = out[2] = out[3] = 0;
        return 0;
    case secure_stubs::Monitor::zero_word:
        out[0] = 1;
        out[1] = 0;
        out[2] = out[3] = 1;
        return 0;
    case secure_stubs::Monitor::random:
        break;
    }
    if (in[0] == secure_stubs::area_function) {
        out[0] = area_status;
        // The address goes out as two words, low first: 0x123456000 becomes 0x23456000 and 1.
        out[1] = static_cast<uint32_t>(area_phys);
        out[2] = static_cast<uint32_t>(area_phys >> 32);
        out[3] = area_size;
        return 0;
    }
    if (in[0] == secure_stubs::doorbell_function) {
        ++doorbell_count;
        out[0] = out[1] = out[2] = out[3] = 0;
        return 0;
    }
    if (in[0] == secure_stubs::device_words_function) {
        // Four consecutive words for each call: in[1] = 4 yields words 4 to 7, the first being
        // 0xD4040404.
        for (uint32_t i = 0; i < 4; ++i)
            out[i] = secure_stubs::device_word(in[1] + i);
        return 0;
    }
    // Any other function number is answered as the random function. Setting the low bit keeps each
    // word non-zero, which sets this mode apart from zero_word.
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint32_t>(words()) | 1u;
    return 0;
}

// Time moves one microsecond for each call, so two readings are never equal and a loop waiting on
// a deadline does end.
extern "C" int kernel_uptime_us(uint64_t *uptime)
{
    *uptime = ++clock_us;
    return 0;
}

extern "C" int kernel_send(uint64_t destination, const kernel_message *message)
{
    // The message is copied and the destination isn't checked, so sending to an unknown or ended
    // endpoint succeeds too. Peers don't see it; they answer only kernel_sendrec.
    kernel.sent.push_back({destination, false, *message});
    return 0;
}

extern "C" int kernel_notify(uint64_t destination)
{
    kernel_message none;
    std::memset(&none, 0, sizeof none);
    kernel.sent.push_back({destination, true, none});
    return 0;
}

extern "C" int kernel_receive(uint64_t, kernel_message *message, uint64_t)
{
    // An empty queue times out at once, without waiting, so a receive loop under test needs to
    // leave on the timeout.
    if (kernel.next_received == kernel.received.size())
        return KERNEL_ETIMEDOUT;
    *message = kernel.received[kernel.next_received++];
    return 0;
}

extern "C" int kernel_sendrec(uint64_t destination, kernel_message *message)
{
    auto peer = kernel.peers.find(destination);
    if (peer == kernel.peers.end())
        return 3;
    return peer->second(*message);
}

extern "C" int kernel_self(uint64_t *endpoint)
{
    *endpoint = secure_stubs::self_endpoint;
    return 0;
}

extern "C" int kernel_lookup(const char *name, uint64_t *endpoint)
{
    auto found = kernel.names.find(name);
    if (found == kernel.names.end())
        return 2;
    *endpoint = found->second;
    return 0;
}

extern "C" int kernel_process_info(uint64_t endpoint)
{
    auto found = kernel.alive.find(endpoint);
    // An endpoint never added and one that has ended both give 3.
    return found != kernel.alive.end() && found->second ? 0 : 3;
}

// No process is made or replaced in-process: a program under test that tries fails.
extern "C" int kernel_fork(uint64_t *) { return 38; }
extern "C" int kernel_exec(const char *, char *const[], char *const[], uint64_t) { return 38; }

extern "C" void kernel_exit(int status)
{
    std::fprintf(stderr, "secure_stubs: the program under test ended (%d)\n", status);
    // The caller doesn't expect a return, and aborting makes the test or fuzz run fail visibly
    // whatever the status was.
    std::abort();
}

// In-process, buffers need not lie below 4 GiB: a peer finds them by their grant.
extern "C" int kernel_address32(const void *p, uint32_t *address)
{
    *address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
    return 0;
}

extern "C" int kernel_map(uint32_t region, uint64_t base, uint64_t length, void **address)
{
    // Base and length are ignored for this region. The page starts zeroed, and what is written to
    // it survives reset_kernel.
    if (region == KERNEL_INFO_REGION) {
        *address = info_page;
        return 0;
    }
    uint8_t *at = inside(kernel.physical, base, length);
    // inside() accepts an empty range, so length 0 is refused here.
    if (!at || length == 0)
        return 22;
    *address = at;
    return 0;
}

extern "C" int kernel_unmap(uint32_t, void *address, uint64_t length)
{
    // Nothing is released, since the memory belongs to the test; only a null address or zero
    // length is refused.
    return address && length ? 0 : 22;
}

extern "C" int kernel_irqsetpolicy(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
extern "C" int kernel_brk(void *) { return 0; }

extern "C" int kernel_grant(uint64_t grantee, uint32_t rights, const void *address, uint64_t size,
                            uint32_t *grant)
{
    *grant = kernel.next_grant++;
    // The rights are recorded, not enforced: a peer gets them from granted() and has to respect
    // them itself. The const is dropped because a grant may let the peer write.
    kernel.grants[*grant] = {grantee, rights, const_cast<void *>(address), size};
    return 0;
}

extern "C" int kernel_revoke(uint32_t grant)
{
    // erase returns how many entries it removed, so revoking a grant twice gives 22 the second
    // time.
    return kernel.grants.erase(grant) ? 0 : 22;
}

extern "C" int kernel_copy_from(uint64_t grantor, uint32_t, uint64_t offset, void *to, uint64_t size)
{
    // The grant number plays no part: the grantor alone selects the memory, and offset is an
    // address within its range.
    auto memory = kernel.foreign.find(grantor);
    uint8_t *from = memory == kernel.foreign.end() ? nullptr : inside(memory->second, offset, size);
    if (!from)
        return 14;
    std::memcpy(to, from, size);
    return 0;
}

extern "C" int kernel_copy_to(uint64_t grantor, uint32_t, uint64_t offset, const void *from, uint64_t size)
{
    auto memory = kernel.foreign.find(grantor);
    uint8_t *to = memory == kernel.foreign.end() ? nullptr : inside(memory->second, offset, size);
    if (!to)
        return 14;
    std::memcpy(to, from, size);
    return 0;
}

