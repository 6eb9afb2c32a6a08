// reebridge with the normal world's side (nsbridge) and services of its own: the handshake, the
// sessions and their refusals, withdraw, close and reset, a service that registers late, the
// sweep of a dead owner, a service started again; then launcher and logsink behind it, and the
// rings' rules on their own.
#include "nsbridge.h"
#include "ree.h"

#include "securek_fixture.h"
#include "securelogger_fixture.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <sys/resource.h>
#include <vector>

namespace {

constexpr uint64_t WAIT_US = 30'000'000;  // generous: events, not speed
constexpr uint64_t SERVICE = 0xFF000099 | NSBRIDGE_SERVICE_BIT;
constexpr uint32_t DIE = 666;     // the test service ends while it serves this command
constexpr uint32_t ANSWER = 1000; // and answers every other command c with c + ANSWER
constexpr size_t PAGES = 64;
constexpr int32_t REE_E_GONE_STATUS = 19; // a session to a service whose process has ended

// The test service: registers, then serves; writes "served c" at the session's data.
int serve(kernel_message *m, void *)
{
    uint32_t command = ree_word(m, REE_W_COMMAND);
    if (command == REE_COMMAND_NOTICE)
        return 0;
    if (command == DIE)
        _exit(0);
    std::snprintf(reinterpret_cast<char *>(ree_lib.window) + ree_word(m, REE_W_OFFSET), 32,
                  "served %u", command);
    return static_cast<int>(command + ANSWER);
}

struct ReebridgeTest : ::testing::Test {
    nsbridge ns;
    secure_spawned bridge;
    std::vector<pid_t> services;

    void SetUp() override { start(REESHM_VERSION, REESHM_SESSIONS); }
    // The area first, so that reebridge finds this one and not an earlier test's.
    void start(uint32_t version, uint16_t sessions, uint16_t reserved = REESHM_RESERVED_PAGES)
    {
        // This test is a secure process too (its bridge is the normal world on a connection of
        // its own): its services and the programs launcher starts look it up by name.
        uint64_t self = 0;
        ASSERT_EQ(kernel_self(&self), 0);
        ASSERT_EQ(nsbridge_open(&ns, PAGES, version, sessions), 0);
        std::memcpy(ns.area + REESHM_RESERVED_AT, &reserved, 2);
        bridge.start({REEBRIDGE_PATH}, "", {"SECURE_PROCESS_NAME=ree"});
    }
    void handshake()
    {
        uint32_t version = 0;
        ASSERT_EQ(nsbridge_handshake(&ns, WAIT_US, &version), 0);
    }
    // A service process; held, it registers and maps but takes nothing until told to go (a
    // message from this process), in the regular loop; otherwise it runs the request-only loop.
    pid_t service(uint64_t id = SERVICE, bool held = false, const char *name = nullptr)
    {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("SECURE_PROCESS_NAME", name ? name : held ? "held" : "service", 1);
            uint64_t ree = 0, parent = 0;
            if (kernel_lookup(REE_PROCESS_NAME, &ree) != 0 || kernel_lookup("test_reebridge", &parent) != 0 ||
                ree_register_service(static_cast<uint32_t>(id)) != 0 || ree_map_shared_memory(ree, 18) != 0)
                _exit(2);
            if (!held)
                _exit(ree_server_loop(ree, serve, nullptr, nullptr));
            kernel_message go{};
            (void)kernel_receive(parent, &go, KERNEL_NO_TIMEOUT);
            _exit(ree_server_loop(ree, serve, ignore, nullptr));
        }
        services.push_back(pid);
        return pid;
    }
    static int ignore(kernel_message *, void *) { return 0; }
    // What the logger wrote so far, read and dropped without waiting.
    static void drain_logger()
    {
        pollfd p{secure_logger.out, POLLIN, 0};
        char buf[4096];
        while (poll(&p, 1, 0) == 1 && read(secure_logger.out, buf, sizeof buf) > 0) {
        }
    }
    int32_t configure(uint8_t session, uint64_t id, uint32_t first, uint16_t pages)
    {
        int32_t status = -1;
        EXPECT_EQ(nsbridge_configure(&ns, session, id, first, pages, WAIT_US, &status), 0);
        return status;
    }
    uint32_t request(uint8_t session, uint32_t command)
    {
        uint32_t result = 0;
        EXPECT_EQ(nsbridge_request(&ns, session, command, WAIT_US, &result), 0);
        return result;
    }
    void TearDown() override
    {
        for (pid_t pid : services) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        services.clear();
        bridge.stop();
        nsbridge_close(&ns);
    }
};

TEST_F(ReebridgeTest, HandshakeAnswersTheVersionItSpeaks)
{
    const struct {
        uint32_t offered, answered;
    } cases[] = {{0x3A0, 0x303}, {0x300, 0x300}, {0x303, 0x303}, {0x3FF, 0x303}};
    for (const auto &c : cases) {
        TearDown();
        start(c.offered, REESHM_SESSIONS);
        uint32_t version = 0;
        ASSERT_EQ(nsbridge_handshake(&ns, WAIT_US, &version), 0) << std::hex << c.offered;
        EXPECT_EQ(version, c.answered) << std::hex << c.offered;
        EXPECT_EQ(*reeshm_word(ns.area, REESHM_MAGIC), REESHM_MAGIC_S);
    }
}

TEST_F(ReebridgeTest, RefusedHeadersEndReebridgeWith22)
{
    const struct {
        const char *what;
        uint32_t version;
        uint16_t sessions, reserved;
    } cases[] = {{"version 0x2FF", 0x2FF, 28, 3}, {"version 0x400", 0x400, 28, 3},
                 {"reserved pages 2", 0x303, 28, 2}, {"29 sessions", 0x303, 29, 3}};
    for (const auto &c : cases) {
        TearDown();
        start(c.version, c.sessions, c.reserved);
        int status = bridge.wait_exit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 22) << c.what;
        EXPECT_EQ(*reeshm_word(ns.area, REESHM_MAGIC), REESHM_MAGIC_NS) << c.what;
    }
}

TEST_F(ReebridgeTest, TwentyEightSessionsEachServed)
{
    handshake();
    service();
    for (uint8_t s = 0; s < REESHM_SESSIONS; ++s)
        ASSERT_EQ(configure(s, SERVICE, 3 + s, 1), 0) << int(s);
    for (uint8_t s = 0; s < REESHM_SESSIONS; ++s) {
        EXPECT_EQ(request(s, s), s + ANSWER);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(nsbridge_page(&ns, 3 + s))), "served " + std::to_string(s));
    }
}

TEST_F(ReebridgeTest, BadSessionsAreRefused)
{
    handshake();
    service();
    ASSERT_EQ(configure(0, SERVICE, 10, 4), 0);
    const struct {
        const char *what;
        uint64_t id;
        uint32_t first;
        uint16_t pages;
        int32_t status;
    } cases[] = {
        {"overlapping the start", SERVICE, 8, 3, 22},
        {"overlapping the end", SERVICE, 13, 1, 22},
        {"inside", SERVICE, 11, 1, 22},
        {"zero pages", SERVICE, 20, 0, 22},
        {"in the header pages", SERVICE, 2, 1, 22},
        {"past the area", SERVICE, PAGES - 1, 2, 22},
        {"first page past the area", SERVICE, PAGES, 1, 22},
        {"not a service identifier", 0xFF000099, 20, 1, 95},
        {"adjacent", SERVICE, 14, 1, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(configure(1, c.id, c.first, c.pages), c.status) << c.what;
}

TEST_F(ReebridgeTest, EntriesForSessionsPastTheLastAreSkipped)
{
    handshake();
    service();
    reeshm_entry e{};
    e.payload = SERVICE;
    e.value = 3;
    e.pages = 1;
    e.session = REESHM_SESSIONS;
    e.action = REESHM_NS_CONFIGURE;
    ASSERT_EQ(nsbridge_post(&ns, e), 0);
    // Entries are taken in order: once the next is answered, the skipped one would have been too.
    ASSERT_EQ(configure(0, SERVICE, 3, 1), 0) << "its pages were not taken";
    for (const auto &r : ns.received)
        EXPECT_LT(r.session, REESHM_SESSIONS) << "an answer for session " << int(r.session);
}

TEST_F(ReebridgeTest, RequestValuesMeaningNoticeOrNothingAreAnswered22)
{
    handshake();
    service();
    ASSERT_EQ(configure(0, SERVICE, 3, 1), 0);
    for (uint32_t value : {REE_COMMAND_NOTICE, REE_COMMAND_NOTHING})
        EXPECT_EQ(request(0, value), 22u) << std::hex << value;
    EXPECT_EQ(request(0, 4), 4 + ANSWER) << "the session stays usable";
}

TEST_F(ReebridgeTest, WithdrawnRequestNeverReachesTheService)
{
    handshake();
    service(SERVICE, true);
    ASSERT_EQ(configure(0, SERVICE, 3, 1), 0);
    reeshm_entry e{};
    e.session = 0;
    e.action = REESHM_NS_REQUEST;
    e.value = 7;
    ASSERT_EQ(nsbridge_post(&ns, e), 0);
    e.action = REESHM_NS_WITHDRAW;
    ASSERT_EQ(nsbridge_exchange(&ns, &e, REESHM_S_WITHDRAWN, WAIT_US), 0);
    // The service goes on: the next request is the first it serves.
    uint64_t held = 0;
    ASSERT_EQ(kernel_lookup("held", &held), 0);
    kernel_message go{};
    ASSERT_EQ(kernel_send(held, &go), 0);
    EXPECT_EQ(request(0, 8), 8 + ANSWER);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(nsbridge_page(&ns, 3))), "served 8");
}

// A driver that posts a second request before the first is answered gets an answer for it at
// once (16, busy) and one log line, and the first is served as if nothing had come between.
TEST_F(ReebridgeTest, ASecondRequestOnABusySessionIsAnsweredBusy)
{
    handshake();
    service(SERVICE, true);
    ASSERT_EQ(configure(0, SERVICE, 3, 1), 0);
    reeshm_entry e{};
    e.session = 0;
    e.action = REESHM_NS_REQUEST;
    e.value = 7;
    ASSERT_EQ(nsbridge_post(&ns, e), 0);
    EXPECT_EQ(request(0, 8), 16u) << "answered, not dropped";
    EXPECT_NE(read_logger_until("which is busy").find("request for session 0, which is busy"), std::string::npos);
    uint64_t held = 0;
    ASSERT_EQ(kernel_lookup("held", &held), 0);
    kernel_message go{};
    ASSERT_EQ(kernel_send(held, &go), 0);
    ASSERT_EQ(nsbridge_wait(&ns, 0, REESHM_S_RESPONSE, WAIT_US, &e), 0);
    EXPECT_EQ(e.value, 7 + ANSWER);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(nsbridge_page(&ns, 3))), "served 7");
    EXPECT_EQ(request(0, 9), 9 + ANSWER) << "idle again";
}

// The normal world rewrites a session's service name while reebridge reads it: the name is taken
// once, so every configure is answered (the service found, or the name refused as too long) and
// reebridge never reads past it. The name has 31 characters, the most there are, and its NUL
// comes and goes.
TEST_F(ReebridgeTest, ANameRewrittenWhileItIsReadIsReadOnce)
{
    handshake();
    const std::string name(31, 'n');
    service(SERVICE, false, name.c_str());
    uint8_t *page = nsbridge_page(&ns, 3);
    std::memcpy(page, name.c_str(), name.size() + 1);
    // Acknowledged once the service runs.
    int32_t status = -1;
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(WAIT_US);
    while (status != 0 && std::chrono::steady_clock::now() < until)
        status = configure(0, NSBRIDGE_BY_NAME | 1ull << 63, 3, 1);
    ASSERT_EQ(status, 0);
    std::atomic<bool> stop{false};
    std::thread rewriter([&] {
        volatile uint8_t *nul = page + name.size();
        for (uint32_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
            *nul = (i & 1) ? 'n' : 0;
            if (i % 4096 == 0)
                std::this_thread::yield();  // a machine of two cores must still run the rest
        }
    });
    constexpr int CONFIGURES = 2000;
    int found = 0, refused = 0;
    for (int i = 0; i < CONFIGURES && !HasFailure(); ++i) {
        status = configure(0, NSBRIDGE_BY_NAME | 1ull << 63, 3, 1);
        found += status == 0;
        refused += status == 22;
        EXPECT_TRUE(status == 0 || status == 22) << status;
        if (i % 64 == 0)
            drain_logger();  // every refusal logs a line: the logger must never block on its output
    }
    stop = true;
    rewriter.join();
    std::printf("%d configures found the service, %d refused the name\n", found, refused);
    std::memcpy(nsbridge_page(&ns, 4), name.c_str(), name.size() + 1);
    EXPECT_EQ(configure(1, NSBRIDGE_BY_NAME | 1ull << 63, 4, 1), 0) << "reebridge still serves";
    EXPECT_EQ(request(1, 2), 2 + ANSWER);
}

TEST_F(ReebridgeTest, CloseIsAcknowledgedAndTheSessionFreed)
{
    handshake();
    service();
    ASSERT_EQ(configure(5, SERVICE, 3, 2), 0);
    EXPECT_EQ(request(5, 1), 1 + ANSWER);
    reeshm_entry e{};
    e.session = 5;
    e.action = REESHM_NS_CLOSE;
    ASSERT_EQ(nsbridge_exchange(&ns, &e, REESHM_S_CLOSE_ACK, WAIT_US), 0);
    EXPECT_EQ(configure(6, SERVICE, 3, 2), 0) << "its pages are free again";
}

TEST_F(ReebridgeTest, ResetThenANewAreaIsServedThroughTheNewWindow)
{
    handshake();
    service();
    ASSERT_EQ(configure(0, SERVICE, 3, 1), 0);
    EXPECT_EQ(request(0, 1), 1 + ANSWER);
    ASSERT_EQ(nsbridge_raise(&ns, REESHM_EVENT_RESET), 0);
    // A larger area, then a smaller one: the service follows each through its new window.
    for (size_t pages : {PAGES * 2, PAGES / 2}) {
        ASSERT_EQ(nsbridge_open(&ns, pages, REESHM_VERSION, REESHM_SESSIONS), 0);
        handshake();
        uint32_t last = static_cast<uint32_t>(pages - 1);
        ASSERT_EQ(configure(0, SERVICE, last, 1), 0) << pages;
        EXPECT_EQ(request(0, last), last + ANSWER);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(nsbridge_page(&ns, last))), "served " + std::to_string(last));
        EXPECT_EQ(configure(1, SERVICE, last + 1, 1), 22) << "past the area of " << pages << " pages";
        ASSERT_EQ(nsbridge_raise(&ns, REESHM_EVENT_RESET), 0);
    }
}

// A driver that opens its bridge again gets the new area taken, and a fresh normal world after
// it a working channel too.
TEST_F(ReebridgeTest, ABridgeOpenedAgainAndAFreshOneAreBothServed)
{
    handshake();
    service();
    ASSERT_EQ(configure(0, SERVICE, 3, 1), 0);
    ASSERT_EQ(nsbridge_open(&ns, PAGES, REESHM_VERSION, REESHM_SESSIONS), 0);
    handshake();
    ASSERT_EQ(configure(0, SERVICE, 3, 1), 0);
    EXPECT_EQ(request(0, 1), 1 + ANSWER);
    nsbridge fresh;
    ASSERT_EQ(nsbridge_open(&fresh, PAGES, REESHM_VERSION, REESHM_SESSIONS), 0);
    uint32_t version = 0;
    ASSERT_EQ(nsbridge_handshake(&fresh, WAIT_US, &version), 0);
    int32_t status = -1;
    ASSERT_EQ(nsbridge_configure(&fresh, 0, SERVICE, 3, 1, WAIT_US, &status), 0);
    EXPECT_EQ(status, 0);
    uint32_t result = 0;
    ASSERT_EQ(nsbridge_request(&fresh, 0, 2, WAIT_US, &result), 0);
    EXPECT_EQ(result, 2 + ANSWER);
    nsbridge_close(&fresh);
}

TEST_F(ReebridgeTest, ASessionToALateServiceWaitsUntilItRegisters)
{
    handshake();
    reeshm_entry e{};
    e.payload = SERVICE;
    e.value = 3;
    e.pages = 1;
    e.session = 2;
    e.action = REESHM_NS_CONFIGURE;
    ASSERT_EQ(nsbridge_post(&ns, e), 0);
    EXPECT_EQ(nsbridge_wait(&ns, 2, REESHM_S_CONFIGURE_ACK, 0, &e), NSBRIDGE_ETIMEDOUT) << "not yet";
    service();
    ASSERT_EQ(nsbridge_wait(&ns, 2, REESHM_S_CONFIGURE_ACK, WAIT_US, &e), 0);
    EXPECT_EQ(e.value, 0u);
    EXPECT_EQ(request(2, 3), 3 + ANSWER);
}

TEST_F(ReebridgeTest, ADeadOwnersSessionsAreClosedWithin3s)
{
    handshake();
    service();
    ASSERT_EQ(configure(0, SERVICE, 3, 1), 0);
    ASSERT_EQ(configure(1, SERVICE, 4, 1), 0);
    reeshm_entry e{};
    e.session = 0;
    e.action = REESHM_NS_REQUEST;
    e.value = DIE;
    auto posted = std::chrono::steady_clock::now();
    ASSERT_EQ(nsbridge_post(&ns, e), 0);
    for (uint8_t s : {0, 1})
        ASSERT_EQ(nsbridge_wait(&ns, s, REESHM_S_CLOSED, WAIT_US, &e), 0) << int(s);
    auto took = std::chrono::steady_clock::now() - posted;
    EXPECT_LE(took, std::chrono::seconds(3)) << "the sweep runs 2 s after the request";
}

// A service that ends and starts again takes its identifier back: the sessions of the process
// that ended are closed towards the normal world, and new sessions reach the new process, in the
// same area (a new area would drop the old registration on its own).
TEST_F(ReebridgeTest, AServiceStartedAgainIsServedAgain)
{
    const struct {
        const char *what;
        bool while_serving;
    } cases[] = {{"killed while idle", false}, {"ended while serving a request", true}};
    for (const auto &c : cases) {
        TearDown();
        SetUp();
        handshake();
        pid_t first = service();
        ASSERT_EQ(configure(0, SERVICE, 3, 1), 0) << c.what;
        ASSERT_EQ(request(0, 1), 1 + ANSWER) << c.what;
        uint64_t old = 0;
        ASSERT_EQ(kernel_lookup("service", &old), 0) << c.what;
        if (c.while_serving) {
            // The request the ended process held is completed, once: by the close of its session,
            // which the driver's wait takes as the answer 19.
            EXPECT_EQ(request(0, DIE), static_cast<uint32_t>(REE_E_GONE_STATUS)) << c.what;
            for (const auto &r : ns.received)
                EXPECT_FALSE(r.session == 0 && (r.action == REESHM_S_RESPONSE || r.action == REESHM_S_CLOSED))
                    << c.what << ": a second completion, action " << int(r.action);
        } else {
            kill(first, SIGKILL);
        }
        // The kernel releases a receive from a process that goes away.
        kernel_message m{};
        ASSERT_EQ(kernel_receive(old, &m, WAIT_US), 3) << c.what;
        service();
        if (!c.while_serving) {
            reeshm_entry e{};
            ASSERT_EQ(nsbridge_wait(&ns, 0, REESHM_S_CLOSED, WAIT_US, &e), 0) << c.what;
        }
        // Until the new process has registered, a session is refused as "not available".
        int32_t status = REE_E_GONE_STATUS;
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(WAIT_US);
        while (status == REE_E_GONE_STATUS && std::chrono::steady_clock::now() < until)
            status = configure(1, SERVICE, 4, 1);
        ASSERT_EQ(status, 0) << c.what;
        EXPECT_EQ(request(1, 5), 5 + ANSWER) << c.what;
        EXPECT_EQ(configure(0, SERVICE, 3, 1), 0) << c.what << ": the closed session opens again";
        EXPECT_EQ(request(0, 6), 6 + ANSWER) << c.what;
    }
}

// The program a request names runs: it says hello to this test with the data limit it was
// given (the quota over what it held at start, or this test's own limit without one).
// A service whose every message to reebridge this test writes: the relay sends reebridge, by
// send-receive, each message the test sends it, and sends the answer back.
struct RelayTest : ReebridgeTest {
    uint64_t relay = 0;
    static constexpr uint8_t S = 4; // the relay's session, pages 3 and 4

    void SetUp() override
    {
        ReebridgeTest::SetUp();
        handshake();
        pid_t pid = fork();
        if (pid == 0) {
            setenv("SECURE_PROCESS_NAME", "relay", 1);
            uint64_t ree = 0, parent = 0;
            if (kernel_lookup(REE_PROCESS_NAME, &ree) != 0 || kernel_lookup("test_reebridge", &parent) != 0 ||
                ree_register_service(static_cast<uint32_t>(SERVICE)) != 0)
                _exit(2);
            kernel_message m{};
            while (kernel_receive(parent, &m, KERNEL_NO_TIMEOUT) == 0 && kernel_sendrec(ree, &m) == 0 &&
                   kernel_send(parent, &m) == 0)
                ;
            _exit(3);
        }
        services.push_back(pid);
        // Acknowledged once the relay has registered.
        ASSERT_EQ(configure(S, SERVICE, 3, 2), 0);
        ASSERT_EQ(kernel_lookup("relay", &relay), 0);
    }
    // The relay's next message to reebridge; its answer is taken by answer().
    void order(uint32_t type, uint32_t session = S, uint32_t word20 = 0)
    {
        kernel_message m{};
        m.type = type;
        ree_set_word(&m, 20, word20);
        ree_set_word(&m, REE_W_SESSION, session);
        ASSERT_EQ(kernel_send(relay, &m), 0);
    }
    kernel_message answer()
    {
        kernel_message m{};
        EXPECT_EQ(kernel_receive(relay, &m, WAIT_US), 0) << "reebridge answered the relay";
        return m;
    }
    static uint32_t status(const kernel_message &m) { return ree_word(&m, 20); }
    // Reebridge takes the ring in order: once this refused configuration is answered, what was
    // posted before it has been handled.
    void barrier() { ASSERT_EQ(configure(27, 0xFF000099, PAGES - 1, 1), 95); }
    static uint64_t kind(const kernel_message &m) { return ree_word64(&m, REE_W_KIND); }
    void post(uint8_t action, uint32_t value = 0)
    {
        reeshm_entry e{};
        e.session = S;
        e.action = action;
        e.value = value;
        ASSERT_EQ(nsbridge_post(&ns, e), 0);
    }
    reeshm_entry expect_entry(uint8_t action)
    {
        reeshm_entry e{};
        EXPECT_EQ(nsbridge_wait(&ns, S, action, WAIT_US, &e), 0) << "action " << int(action);
        return e;
    }
    // The relay sends the normal world a request, which arrives.
    void request_to_normal_world(uint32_t value)
    {
        order(REE_MSG_REQUEST, S, value);
        EXPECT_EQ(status(answer()), 0u) << value;
        EXPECT_EQ(expect_entry(REESHM_S_REQUEST).value, value);
    }
    // The normal world's response, given while the relay does not wait, is queued; the relay's
    // next message of this type takes it.
    void queued_response_taken_by(uint32_t type, uint32_t value)
    {
        post(REESHM_NS_RESPONSE, value);
        barrier();
        order(type);
        kernel_message a = answer();
        EXPECT_EQ(kind(a), REE_KIND_RESPONSE) << type;
        EXPECT_EQ(a.type, value) << type;
    }
};

TEST_F(RelayTest, SessionChecksOfAServicesMessages)
{
    ASSERT_EQ(configure(9, SERVICE, 10, 1), 0);
    const struct {
        const char *what;
        uint32_t type, session, status;
    } cases[] = {
        {"request, session past the last", REE_MSG_REQUEST, REESHM_SESSIONS, 22},
        {"request, session not open", REE_MSG_REQUEST, 0, 2},
        {"signal, session not open", REE_MSG_SIGNAL, 0, 2},
        {"cancel, nothing sent", REE_MSG_CANCEL, S, 71},
        {"answer, no request taken", REE_MSG_ANSWER, S, 71},
        {"close, session past the last", REE_MSG_CLOSE, REESHM_SESSIONS, 22},
    };
    for (const auto &c : cases) {
        order(c.type, c.session);
        EXPECT_EQ(status(answer()), c.status) << c.what;
    }
    // A session of another process: the held service's.
    service(0xFF000077 | NSBRIDGE_SERVICE_BIT, true);
    ASSERT_EQ(configure(10, 0xFF000077 | NSBRIDGE_SERVICE_BIT, 12, 1), 0);
    order(REE_MSG_REQUEST, 10);
    EXPECT_EQ(status(answer()), 1u) << "not the session's owner";
}

TEST_F(RelayTest, ARequestToTheNormalWorldGetsItsResponse)
{
    // Waited for: the response reaches the blocked service at once.
    request_to_normal_world(77);
    order(REE_MSG_REQUEST, S, 78);
    EXPECT_EQ(status(answer()), 71u) << "one request at a time";
    order(REE_MSG_WAIT_RESPONSE);
    post(REESHM_NS_RESPONSE, 88);
    kernel_message a = answer();
    EXPECT_EQ(kind(a), REE_KIND_RESPONSE);
    EXPECT_EQ(a.type, 88u) << "the response's value as the command";
    EXPECT_EQ(ree_word(&a, REE_W_SESSION), S);
    // Polled: nothing yet, then the response queued meanwhile.
    request_to_normal_world(79);
    order(REE_MSG_POLL_RESPONSE);
    a = answer();
    EXPECT_EQ(kind(a), REE_KIND_NOTHING);
    EXPECT_EQ(a.type, REE_COMMAND_NOTHING);
    queued_response_taken_by(REE_MSG_POLL_RESPONSE, 89);
}

TEST_F(RelayTest, ACancelledRequestIsAcknowledgedOrAnsweredByItsResponse)
{
    // Sent and not answered: the normal world is asked to cancel and acknowledges.
    request_to_normal_world(1);
    order(REE_MSG_CANCEL);
    expect_entry(REESHM_S_CANCEL);
    post(REESHM_NS_CANCEL_ACK, 125);
    kernel_message a = answer();
    EXPECT_EQ(kind(a), REE_KIND_CANCELLED);
    // Answered already: the cancel gets the queued response.
    request_to_normal_world(2);
    queued_response_taken_by(REE_MSG_CANCEL, 90);
    order(REE_MSG_REQUEST, S, 3);
    EXPECT_EQ(status(answer()), 0u) << "the session is idle again";
}

TEST_F(RelayTest, SignalsTravelBothWays)
{
    order(REE_MSG_SIGNAL, S, 0x5);
    EXPECT_EQ(status(answer()), 0u);
    EXPECT_EQ(*reeshm_word(ns.area, REESHM_SIGNALS_S2NS + 4 * S), 0x5u);
    EXPECT_TRUE(*reeshm_word(ns.area, REESHM_EVENT_S2NS) & (1u << S));
    // Waited for, then polled after it was queued; the bits are taken at delivery.
    for (bool wait : {true, false}) {
        if (wait)
            order(REE_MSG_WAIT_SIGNAL);
        reeshm_or(reeshm_word(ns.area, REESHM_SIGNALS_NS2S + 4 * S), 0x30);
        ASSERT_EQ(nsbridge_raise(&ns, 1u << S), 0);
        if (!wait) {
            barrier();
            reeshm_or(reeshm_word(ns.area, REESHM_SIGNALS_NS2S + 4 * S), 0x01);
            order(REE_MSG_POLL_SIGNAL);
        }
        kernel_message a = answer();
        EXPECT_EQ(kind(a), REE_KIND_SIGNAL) << wait;
        EXPECT_EQ(a.type, wait ? 0x30u : 0x31u) << wait;
        EXPECT_EQ(*reeshm_word(ns.area, REESHM_SIGNALS_NS2S + 4 * S), 0u) << wait;
    }
}

TEST_F(RelayTest, RequestsAreTakenByAnyWaitAndAnswered)
{
    order(REE_MSG_WAIT_ANY);
    post(REESHM_NS_REQUEST, 5);
    kernel_message a = answer();
    EXPECT_EQ(kind(a), REE_KIND_REQUEST);
    EXPECT_EQ(a.type, 5u);
    // Answer and wait in one: the answer is posted, and the next request ends the wait.
    order(REE_MSG_ANSWER_WAIT, S, 6);
    EXPECT_EQ(expect_entry(REESHM_S_RESPONSE).value, 6u);
    post(REESHM_NS_REQUEST, 7);
    a = answer();
    EXPECT_EQ(kind(a), REE_KIND_REQUEST);
    EXPECT_EQ(a.type, 7u);
    order(REE_MSG_ANSWER, S, 8);
    EXPECT_EQ(status(answer()), 0u);
    EXPECT_EQ(expect_entry(REESHM_S_RESPONSE).value, 8u);
}

TEST_F(RelayTest, AServiceClosesItsSession)
{
    order(REE_MSG_CLOSE);
    expect_entry(REESHM_S_CLOSED);
    post(REESHM_NS_CLOSE_ACK);
    kernel_message a = answer();
    EXPECT_EQ(kind(a), REE_KIND_CLOSED);
    EXPECT_EQ(a.type, REE_COMMAND_NOTICE);
    order(REE_MSG_REQUEST, S, 1);
    EXPECT_EQ(status(answer()), 2u) << "the session is free";
    EXPECT_EQ(configure(S, SERVICE, 3, 2), 0) << "and its pages too";
}

// The service library's own edges, with this test as the service.
TEST_F(ReebridgeTest, TheServiceLibraryCachesLookupsPollsAndFollowsTheWindow)
{
    handshake();
    EXPECT_EQ(ree_lookup(nullptr), REE_LOOKUP_FAILED(14));
    ree_name early{0, "service", 0};
    uint64_t failed = ree_lookup(&early);
    EXPECT_TRUE(REE_LOOKUP_IS_FAILED(failed));
    service();
    ASSERT_EQ(configure(0, SERVICE, 3, 1), 0) << "the service runs";
    EXPECT_EQ(ree_lookup(&early), failed) << "a failure is never retried";
    ree_name late{0, "service", 0};
    EXPECT_FALSE(REE_LOOKUP_IS_FAILED(ree_lookup(&late)));

    uint64_t ree = 0;
    ASSERT_EQ(kernel_lookup(REE_PROCESS_NAME, &ree), 0);
    ASSERT_EQ(ree_send_register_service(0xFF000055, ree), 0);
    ASSERT_EQ(ree_map_shared_memory(ree, 18), 0);
    EXPECT_EQ(ree_lib.size, PAGES * REESHM_PAGE);
    struct Seen {
        int calls = 0;
        uint32_t command = 0;
    } seen;
    auto handler = [](kernel_message *m, void *argument) {
        auto *s = static_cast<Seen *>(argument);
        ++s->calls;
        s->command = ree_word(m, REE_W_COMMAND);
        return 0;
    };
    EXPECT_EQ(ree_process_request(ree, handler, &seen), 0);
    EXPECT_EQ(seen.calls, 0) << "nothing pending: no handler call";
    // A new, larger area: the window is mapped again and the handler hears a notice (-1).
    ASSERT_EQ(nsbridge_raise(&ns, REESHM_EVENT_RESET), 0);
    ASSERT_EQ(nsbridge_open(&ns, PAGES * 2, REESHM_VERSION, REESHM_SESSIONS), 0);
    handshake();
    EXPECT_EQ(ree_process_request(ree, handler, &seen), 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.command, REE_COMMAND_NOTICE);
    EXPECT_EQ(ree_lib.size, 2 * PAGES * REESHM_PAGE);
    ASSERT_NE(ree_lib.window, nullptr);
    ns.area[PAGES * REESHM_PAGE + 1] = 0x5A;
    EXPECT_EQ(ree_lib.window[PAGES * REESHM_PAGE + 1], 0x5A) << "the window shows the new area";
}

TEST_F(ReebridgeTest, LauncherRunsAProgramUnderAQuota)
{
    handshake();
    const std::string probe = KERNEL_PROBE_PATH, folder = probe.substr(0, probe.rfind('/'));
    secure_spawned launcher;
    launcher.start({LAUNCHER_PATH, "--programs", folder}, "");
    ASSERT_EQ(configure(0, 0xFF00000D | NSBRIDGE_SERVICE_BIT, 3, 1), 0);
    const std::string touched = "/tmp/launcher-touched", outside = folder + "/../../../platform/secure/securek";
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_DATA, &own), 0);
    constexpr uint64_t QUOTA = 0x1000000;
    enum class Hello { none, limited, unlimited };
    const struct {
        const char *what;
        std::string area;
        uint32_t count, magic;
        int32_t status;
        Hello hello;
    } cases[] = {
        {"program under a quota", probe + '\0' + "--quota" + '\0' + "0x1000000" + '\0' + "test_reebridge" + '\0' + "4096" + '\0', 5, 0xABADCA4E, 0, Hello::limited},
        {"program without a quota", probe + '\0' + "test_reebridge" + '\0' + "4096" + '\0', 3, 0xABADCA4E, 0, Hello::unlimited},
        {"no program", std::string("x\0", 2), 0, 0xABADCA4E, 0, Hello::none},
        {"quota without a value", probe + '\0' + "--quota" + '\0', 2, 0xABADCA4E, 22, Hello::none},
        {"no final NUL", probe, 1, 0xABADCA4E, 9, Hello::none},
        {"bad magic", probe + '\0', 1, 0xABADCA4F, 22, Hello::none},
        {"more strings than bytes", std::string("a\0", 2), 3, 0xABADCA4E, 22, Hello::none},
        {"a host program", "/usr/bin/touch" + std::string(1, '\0') + touched + '\0', 2, 0xABADCA4E, 13, Hello::none},
        {"a path out of the folder", outside + '\0', 1, 0xABADCA4E, 13, Hello::none},
        {"a program that is not there", folder + "/no such program" + '\0', 1, 0xABADCA4E, 2, Hello::none},
    };
    for (const auto &c : cases) {
        uint8_t *p = nsbridge_page(&ns, 3);
        uint32_t length = static_cast<uint32_t>(c.area.size());
        std::memcpy(p, &c.magic, 4);
        std::memcpy(p + 4, &length, 4);
        std::memcpy(p + 8, &c.count, 4);
        std::memcpy(p + 12, c.area.data(), c.area.size());
        reeshm_entry e{};
        e.session = 0;
        e.action = REESHM_NS_REQUEST;
        ASSERT_EQ(nsbridge_post(&ns, e), 0) << c.what;
        if (c.hello != Hello::none) {
            // Launcher answers only once the program has ended, after this hello's answer.
            kernel_message m{};
            do
                ASSERT_EQ(kernel_receive(KERNEL_ANY, &m, WAIT_US), 0) << c.what;
            while (m.source & KERNEL_NOTIFY_BIT); // a doorbell: nsbridge_wait reads the ring anyway
            EXPECT_EQ(m.type, 9u) << c.what;
            uint64_t limit = 0;
            std::memcpy(&limit, m.payload + 4, 8);
            if (c.hello == Hello::limited)
                EXPECT_TRUE(limit >= QUOTA && limit < own.rlim_cur) << c.what << ": " << limit;
            else
                EXPECT_EQ(limit, own.rlim_cur) << c.what;
            ASSERT_EQ(kernel_send(kernel_source_endpoint(m.source), &m), 0) << c.what;
        }
        ASSERT_EQ(nsbridge_wait(&ns, 0, REESHM_S_RESPONSE, WAIT_US, &e), 0) << c.what;
        EXPECT_EQ(static_cast<int32_t>(e.value), c.status) << c.what;
        int32_t written = p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
        EXPECT_EQ(written, c.status) << c.what << ": big-endian over the magic";
    }
    EXPECT_NE(access(touched.c_str(), F_OK), 0) << "the host program never ran";
    EXPECT_NE(read_logger_until("only programs of").find("/usr/bin/touch refused"), std::string::npos);
}

TEST_F(ReebridgeTest, LogsinkReturnsTheStartUpLines)
{
    handshake();
    secure_spawned logsink;
    logsink.start({LOGSINK_PATH}, "");
    ASSERT_EQ(configure(0, 0xFF000024 | NSBRIDGE_SERVICE_BIT, 3, 4), 0);
    // The logger keeps what the earlier tests of this program logged too: more than one session
    // may take, read until nothing new is left.
    std::string all;
    uint32_t bytes = 1;
    for (int requests = 0; requests < 64 && bytes != 0; ++requests) {
        bytes = request(0, 0);
        std::string text(reinterpret_cast<char *>(nsbridge_page(&ns, 3)));
        EXPECT_EQ(bytes, text.size());
        all += text;
    }
    EXPECT_NE(all.rfind("Starting ree application..."), std::string::npos) << all;
    EXPECT_EQ(bytes, 0u) << "nothing new: an empty text";
    EXPECT_EQ(*nsbridge_page(&ns, 3), 0);
}

// A log longer than the session's pages comes out over several requests, every line once and in
// order: what did not fit one request is there for the next.
TEST_F(ReebridgeTest, LogsinkLosesNoLineOfALongLog)
{
    handshake();
    constexpr uint32_t LINES = 120; // about 10 KB of reebridge's refusals, past one page
    for (uint32_t i = 0; i < LINES; ++i)
        ASSERT_EQ(configure(1, SERVICE, PAGES + i, 1), 22) << i;
    secure_spawned logsink;
    logsink.start({LOGSINK_PATH}, "");
    ASSERT_EQ(configure(0, 0xFF000024 | NSBRIDGE_SERVICE_BIT, 3, 1), 0);
    std::string all;
    for (int requests = 0; requests < 64; ++requests) {
        uint32_t bytes = request(0, 0);
        std::string text(reinterpret_cast<char *>(nsbridge_page(&ns, 3)));
        ASSERT_EQ(bytes, text.size());
        ASSERT_LT(bytes, REESHM_PAGE);
        if (bytes == 0)
            break;
        all += text;
    }
    size_t at = 0;
    for (uint32_t i = 0; i < LINES; ++i) {
        std::string line = "invalid buffer (" + std::to_string(PAGES + i) + ", 1)";
        size_t found = all.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " lost";
        at = found + line.size();
    }
}

// The rings' rules on their own, both ends in this process over one area.
struct Ring : ::testing::Test {
    std::vector<uint32_t> words = std::vector<uint32_t>(3 * REESHM_PAGE / 4);
    uint8_t *area = reinterpret_cast<uint8_t *>(words.data());
    uint8_t *ring = area + REESHM_RING_NS2S;
    reeshm_producer producer{};
    reeshm_consumer consumer{};

    void SetUp() override { reeshm_init_header(area, REESHM_VERSION, REESHM_SESSIONS); }
    // Both ends start at index, as after that many entries went through.
    void start_at(uint32_t index)
    {
        for (size_t field : {0, 8, 12})
            *reeshm_word(ring, field) = index;
        reeshm_producer_init(&producer, area, REESHM_RING_NS2S, REESHM_EVENT_NS2S);
        reeshm_consumer_init(&consumer, area, REESHM_RING_NS2S);
    }
    static reeshm_entry entry(uint32_t value) { return reeshm_entry{0, value, 0, 0, 0}; }
};

TEST_F(Ring, AFullRingRefusesTheEntryAndAsksForRoom)
{
    start_at(0xFFFFFF80); // the free-running indexes wrap on the way
    reeshm_entry e{};
    for (uint32_t i = 0; i < REESHM_RING_ENTRIES; ++i) {
        e = entry(i);
        ASSERT_EQ(reeshm_produce(&producer, &e), 0) << i;
    }
    e = entry(999);
    EXPECT_EQ(reeshm_produce(&producer, &e), 12);
    EXPECT_EQ(*reeshm_word(ring, 4), 0xFFFFFF80u) << "the producer's wake index";
    reeshm_publish(&producer);
    ASSERT_EQ(reeshm_consume(&consumer, &e), 1);
    EXPECT_EQ(e.value, 0u);
    for (uint32_t i = 1; i < REESHM_RING_ENTRIES; ++i)
        ASSERT_EQ(reeshm_consume(&consumer, &e), 1);
    ASSERT_EQ(reeshm_consume(&consumer, &e), 0);
    EXPECT_EQ(*reeshm_word(ring, 8), 0x80u) << "the consumer index, written back";
    EXPECT_EQ(*reeshm_word(ring, 12), 0x80u) << "wake me past the last producer index seen";
    e = entry(1000);
    EXPECT_EQ(reeshm_produce(&producer, &e), 0) << "room again";
}

TEST_F(Ring, AProducerIndexMoreThanARingAheadIsNotBelieved)
{
    start_at(10);
    reeshm_entry e = entry(7);
    std::memcpy(ring + 16 + 10 * 16, &e, sizeof e);
    *reeshm_word(ring, 0) = 10 + REESHM_RING_ENTRIES + 1;
    EXPECT_EQ(reeshm_consume(&consumer, &e), 0);
    *reeshm_word(ring, 0) = 11;
    ASSERT_EQ(reeshm_consume(&consumer, &e), 1);
    EXPECT_EQ(e.value, 7u);
}

TEST_F(Ring, TheOtherSideIsRungOnlyWhenItsNotifyIndexIsPassed)
{
    const struct {
        const char *what;
        uint32_t published, notify, entries;
        bool event_set, rings;
    } cases[] = {
        {"the consumer has seen all", 5, 5, 1, false, true},
        {"it waits past the first new entry", 5, 6, 1, false, false},
        {"and is passed by the second", 5, 6, 2, false, true},
        {"its index lies behind", 5, 3, 1, false, false},
        {"across the wrap", 0xFFFFFFFF, 0xFFFFFFFF, 2, false, true},
        {"the event bit is already set", 5, 5, 1, true, false},
    };
    for (const auto &c : cases) {
        SetUp();
        start_at(c.published);
        *reeshm_word(ring, 12) = c.notify;
        if (c.event_set)
            *reeshm_word(area, REESHM_EVENT_NS2S) = REESHM_EVENT_RING;
        for (uint32_t i = 0; i < c.entries; ++i) {
            reeshm_entry e = entry(i);
            ASSERT_EQ(reeshm_produce(&producer, &e), 0) << c.what;
        }
        EXPECT_EQ(reeshm_publish(&producer), c.rings ? 1 : 0) << c.what;
        EXPECT_EQ(*reeshm_word(ring, 0), c.published + c.entries) << c.what;
        EXPECT_EQ(*reeshm_word(area, REESHM_EVENT_NS2S), c.rings || c.event_set ? REESHM_EVENT_RING : 0u)
            << c.what;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    return secure_test_main(argc, argv);
}
