// Fuzz target of reebridge's two sides: the normal world's area (entries on its ring, session
// configures by identifier and by name, signal and reset bits, writes anywhere in the area, a new
// area of another size) and the services' messages (every type, any session word, from owners
// and strangers, services that end). The input is a sequence of such steps. Beyond the
// sanitizers, reebridge must never post an entry for a session index above 27, and after every
// step each message slot in use must be linked exactly once into the queue of a known process
// (a slot linked twice makes a queue a cycle, and the next walk of it never ends).
#include "proc_manager.h"
#include "ree.h"
#include "reeshm.h"
#include "reev3.h"
#include "secure_stubs.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

const uint64_t area_base = 0x40000000;
const uint32_t services[] = {0xFF000000u, 0xFF00000Du, 0xFF000024u, 0xFF00001Au};
const uint64_t endpoints[] = {0x201, 0x202, 0x203, 0x204, 0x205};
const char *const names[] = {"ssto", "launcher", "logsink", "openssl_engine", "other"};

// The sizes a new area may have (pages): none left for sessions, one, the first area's size and
// around it, larger. At most max_areas per input.
const uint32_t area_pages[] = {3, 4, 5, 16, 63, 64, 65, 96};
const size_t max_areas = 8;
// Areas of each size kept between inputs: fresh memory of a few hundred KiB per input would make
// most of the time spent here. Each is of its exact size, so that an overflow is still seen.
std::vector<std::unique_ptr<uint8_t[]>> spare[97];

struct World {
    // Every area stays until the input ends: reebridge may still point into an old one until
    // it has mapped the next, as the old pages stay in memory on a board too.
    std::vector<std::pair<uint32_t, std::unique_ptr<uint8_t[]>>> areas;
    uint8_t *area = nullptr;
    uint32_t size = 0;
    uint16_t generation = 1;
    reeshm_producer ns2s;
    reeshm_consumer s2ns;

    ~World()
    {
        for (auto &a : areas)
            spare[a.first].push_back(std::move(a.second));
    }
};

// A fresh area of pages pages with the normal world's header, reported by the monitor.
void new_area(World &w, uint32_t pages)
{
    w.size = pages * REESHM_PAGE;
    if (spare[pages].empty())
        spare[pages].emplace_back(new uint8_t[w.size]);
    w.areas.emplace_back(pages, std::move(spare[pages].back()));
    spare[pages].pop_back();
    w.area = w.areas.back().second.get();
    std::memset(w.area, 0, w.size);
    reeshm_init_header(w.area, REESHM_VERSION, REESHM_SESSIONS);
    secure_stubs::set_physical(area_base, w.area, w.size);
    secure_stubs::set_area(0xCAFEu | (uint32_t)w.generation << 16, area_base, w.size);
    reeshm_producer_init(&w.ns2s, w.area, REESHM_RING_NS2S, REESHM_EVENT_NS2S);
    reeshm_consumer_init(&w.s2ns, w.area, REESHM_RING_S2NS);
}

void doorbell()
{
    kernel_message m;
    std::memset(&m, 0, sizeof m);
    m.source = KERNEL_NOTIFY_BIT | KERNEL_IRQ_ENDPOINT;
    ree_set_word(&m, 20, 1);
    reev3_handle(&m);
}

// The normal world takes what reebridge posted.
void drain(World &w)
{
    reeshm_entry e;
    while (reeshm_consume(&w.s2ns, &e))
        if (e.session >= REESHM_SESSIONS) {
            std::fprintf(stderr, "entry for session %u posted\n", e.session);
            std::abort();
        }
}

reeshm_entry entry(FuzzedDataProvider &in, const World &w)
{
    reeshm_entry e{};
    uint32_t pages = w.size / REESHM_PAGE;
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: // a configure that may well be accepted
        e.action = REESHM_NS_CONFIGURE;
        e.payload = (1ull << 62) | services[in.ConsumeIntegralInRange<size_t>(0, 3)];
        e.value = in.ConsumeIntegralInRange<uint32_t>(REESHM_RESERVED_PAGES, pages);
        e.pages = in.ConsumeIntegralInRange<uint16_t>(0, 4);
        break;
    case 1: // a configure by name
        e.action = REESHM_NS_CONFIGURE;
        e.payload = (1ull << 63) | 0xFFFFFFFFull;
        e.value = in.ConsumeIntegralInRange<uint32_t>(REESHM_RESERVED_PAGES, pages);
        e.pages = in.ConsumeIntegralInRange<uint16_t>(0, 2);
        break;
    case 2: // a request, withdrawal, close and so on
        e.action = in.ConsumeIntegralInRange<uint8_t>(0, 8);
        e.value = in.ConsumeIntegral<uint32_t>();
        break;
    default: // anything
        in.ConsumeData(&e, sizeof e);
        return e;
    }
    e.session = in.ConsumeIntegralInRange<uint8_t>(0, 29);
    return e;
}

void service_message(FuzzedDataProvider &in)
{
    static const uint32_t types[] = {REE_MSG_POLL, REE_MSG_ANSWER, 2, 3, REE_MSG_SHM, REE_MSG_REGISTER, 6,
                                     REE_MSG_WAIT, REE_MSG_POLL_RESPONSE, REE_MSG_WAIT_RESPONSE,
                                     REE_MSG_POLL_SIGNAL, REE_MSG_WAIT_SIGNAL, REE_MSG_POLL_ANY,
                                     REE_MSG_WAIT_ANY, REE_MSG_REQUEST, REE_MSG_SIGNAL, REE_MSG_ANSWER_WAIT,
                                     REE_MSG_CANCEL, REE_MSG_CLOSE, 18};
    kernel_message m;
    std::memset(&m, 0, sizeof m);
    uint64_t sender = endpoints[in.ConsumeIntegralInRange<size_t>(0, 4)];
    m.source = sender | (in.ConsumeBool() ? KERNEL_SENDREC_BIT : in.ConsumeBool() ? KERNEL_NOTIFY_BIT : 0);
    m.type = types[in.ConsumeIntegralInRange<size_t>(0, sizeof types / sizeof types[0] - 1)];
    if (m.type == REE_MSG_REGISTER && in.ConsumeBool())
        ree_set_word(&m, 20, services[in.ConsumeIntegralInRange<size_t>(0, 3)]);
    else
        ree_set_word(&m, 20, in.ConsumeIntegral<uint32_t>());
    ree_set_word(&m, REE_W_SESSION, in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 29)
                                                     : in.ConsumeIntegral<uint32_t>());
    reev3_handle(&m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    secure_stubs::clear_console();
    secure_stubs::reset_kernel();
    for (size_t i = 0; i < 5; ++i)
        secure_stubs::add_process(names[i], endpoints[i]);
    World w;
    new_area(w, 64);
    if (reev3_open() != 0)
        std::abort();

    while (in.remaining_bytes() > 0) {
        secure_stubs::sent().clear();
        switch (in.ConsumeIntegralInRange(0, 9)) {
        case 0: { // entries on the normal world's ring, then the doorbell
            int count = in.ConsumeIntegralInRange(1, 8);
            for (int i = 0; i < count; ++i) {
                reeshm_entry e = entry(in, w);
                if (reeshm_produce(&w.ns2s, &e) != 0)
                    break;
            }
            (void)reeshm_publish(&w.ns2s);
            doorbell();
            break;
        }
        case 1: { // signals (and the reset bit), then the doorbell
            uint32_t bits = in.ConsumeIntegral<uint32_t>();
            uint32_t session = in.ConsumeIntegralInRange<uint32_t>(0, REESHM_SESSIONS - 1);
            reeshm_or(reeshm_word(w.area, REESHM_SIGNALS_NS2S + 4 * session), in.ConsumeIntegral<uint32_t>());
            reeshm_or(reeshm_word(w.area, REESHM_EVENT_NS2S), bits);
            doorbell();
            break;
        }
        case 2:
        case 3:
            service_message(in);
            break;
        case 4: // a service ends, or one starts (again)
            if (in.ConsumeBool())
                secure_stubs::end_process(endpoints[in.ConsumeIntegralInRange<size_t>(0, 4)]);
            else
                secure_stubs::add_process("", endpoints[in.ConsumeIntegralInRange<size_t>(0, 4)]);
            break;
        case 5: // the loop's time-out
            reev3_sweep();
            break;
        case 6: { // the normal world writes anywhere in its area: header, rings, names
            uint32_t at = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, REESHM_HEADER_END - 1)
                                           : in.ConsumeIntegralInRange<uint32_t>(0, w.size - 1);
            std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 40));
            size_t n = bytes.size() < w.size - at ? bytes.size() : w.size - at;
            if (n)
                std::memcpy(w.area + at, bytes.data(), n);
            if (in.ConsumeBool())
                doorbell();
            break;
        }
        case 7: { // a new area (its size may change), announced by the doorbell
            w.generation = (uint16_t)(w.generation + in.ConsumeIntegralInRange(0, 1));
            if (w.generation == 0)
                w.generation = 1;
            if (w.areas.size() == max_areas)
                break;
            new_area(w, area_pages[in.ConsumeIntegralInRange<size_t>(0, sizeof area_pages / sizeof area_pages[0] - 1)]);
            doorbell();
            break;
        }
        case 8: // a notification from elsewhere, or a message that is no send-receive
            if (in.ConsumeBool()) {
                kernel_message m;
                std::memset(&m, 0, sizeof m);
                m.source = KERNEL_NOTIFY_BIT | endpoints[0];
                reev3_handle(&m);
            } else {
                kernel_message m;
                std::memset(&m, 0, sizeof m);
                m.source = KERNEL_NOTIFY_BIT | KERNEL_IRQ_ENDPOINT;
                reev3_handle(&m);
            }
            break;
        default:
            break;
        }
        drain(w);
        if (proc_check_queues() != 0) {
            std::fprintf(stderr, "a process queue is broken\n");
            std::abort();
        }
    }
    if (std::getenv("FUZZ_CONSOLE")) // what the program logged, to follow an input by hand
        std::fputs(secure_stubs::console().c_str(), stderr);
    return secure_stubs::end_of_input();
}
