// reebridge's handlers in-process, on the kernel calls of secure_test_stubs: sequences of ring
// entries and service messages whose order matters, with the process manager's queues checked
// after each (every message slot in use linked exactly once).
#include "proc_manager.h"
#include "ree.h"
#include "reeshm.h"
#include "reev3.h"
#include "secure_stubs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint64_t AREA_BASE = 0x40000000;
constexpr uint32_t PAGES = 16;
constexpr uint64_t OWNER = 0x201;
constexpr uint32_t SERVICE = 0xFF00001A;

struct ReebridgeCore : ::testing::Test {
    std::vector<uint8_t> area = std::vector<uint8_t>(PAGES * REESHM_PAGE);
    reeshm_producer ns2s{};
    reeshm_consumer s2ns{};

    void SetUp() override
    {
        secure_stubs::reset_kernel();
        secure_stubs::clear_console();
        secure_stubs::add_process("owner", OWNER);
        reeshm_init_header(area.data(), REESHM_VERSION, REESHM_SESSIONS);
        secure_stubs::set_physical(AREA_BASE, area.data(), area.size());
        secure_stubs::set_area(0xCAFEu | 1u << 16, AREA_BASE, static_cast<uint32_t>(area.size()));
        reeshm_producer_init(&ns2s, area.data(), REESHM_RING_NS2S, REESHM_EVENT_NS2S);
        reeshm_consumer_init(&s2ns, area.data(), REESHM_RING_S2NS);
        ASSERT_EQ(reev3_open(), 0);
        service_message(REE_MSG_REGISTER, 0, SERVICE);
    }
    void TearDown() override { secure_stubs::end_of_input(); }

    // The normal world posts entries and rings.
    void post(std::initializer_list<reeshm_entry> entries)
    {
        for (const auto &e : entries)
            ASSERT_EQ(reeshm_produce(&ns2s, &e), 0);
        (void)reeshm_publish(&ns2s);
        kernel_message m{};
        m.source = KERNEL_NOTIFY_BIT | KERNEL_IRQ_ENDPOINT;
        ree_set_word(&m, 20, 1);
        reev3_handle(&m);
    }
    static reeshm_entry configure(uint8_t session, uint32_t first)
    {
        return reeshm_entry{(1ull << 62) | SERVICE, first, 1, session, REESHM_NS_CONFIGURE};
    }
    static reeshm_entry close(uint8_t session) { return reeshm_entry{0, 0, 0, session, REESHM_NS_CLOSE}; }
    // The owner's send-receive to reebridge.
    static void service_message(uint32_t type, uint32_t session = 0, uint32_t word20 = 0)
    {
        kernel_message m{};
        m.source = OWNER | KERNEL_SENDREC_BIT;
        m.type = type;
        ree_set_word(&m, 20, word20);
        ree_set_word(&m, REE_W_SESSION, session);
        reev3_handle(&m);
    }
    // What reebridge posted for the normal world since the last call.
    std::vector<reeshm_entry> taken()
    {
        std::vector<reeshm_entry> all;
        reeshm_entry e;
        while (reeshm_consume(&s2ns, &e))
            all.push_back(e);
        return all;
    }
};

// The session is closed while its owner does not wait for requests (the notice is queued), the
// owner then waits for a response (so it waits, but the notice stays queued), and the normal world
// configures the session again: the notice delivered then clears the record, and the owner's queue
// must be the one its session's messages are dropped from, not a free record's.
TEST_F(ReebridgeCore, ConfigureAgainAfterACloseLeavesTheQueuesWhole)
{
    post({configure(0, 3)});
    post({close(0)});
    ASSERT_EQ(proc_check_queues(), 0);
    service_message(REE_MSG_WAIT_RESPONSE);
    post({configure(0, 3)});
    ASSERT_EQ(proc_check_queues(), 0) << secure_stubs::console();
    // The owner goes on: its queue serves the next request, once.
    service_message(REE_MSG_POLL);
    post({configure(1, 4), reeshm_entry{0, 7, 0, 1, REESHM_NS_REQUEST}});
    ASSERT_EQ(proc_check_queues(), 0);
    secure_stubs::sent().clear();
    service_message(REE_MSG_WAIT);
    ASSERT_EQ(proc_check_queues(), 0);
    int requests = 0;
    for (const auto &s : secure_stubs::sent())
        if (!s.notify && s.to == OWNER && ree_word64(&s.message, REE_W_KIND) == REE_KIND_REQUEST &&
            ree_word(&s.message, REE_W_COMMAND) == 7)
            ++requests;
    EXPECT_EQ(requests, 1);
    for (const auto &e : taken())
        EXPECT_LT(e.session, REESHM_SESSIONS);
}

}  // namespace
