// The GWMP service against UDP sockets of the test acting as the network server: the
// acknowledgement tracker, batch cutting under the datagram limit, messages that can never be
// sent, socket resets under load, name resolution failures, and the forwarder's pacing.
#include "api.h"
#include "configuration.h"
#include "database.h"
#include "lora_uplink.h"
#include "filter.h"
#include "forwarder.h"
#include "gwmp.h"
#include "log_capture.h"
#include "run.h"

#include <gtest/gtest.h>

#include "gwtest/inns.h"
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// One UDP socket of the network server side on 127.0.0.1:port.
class ServerSocket {
public:
    explicit ServerSocket(uint16_t port)
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        EXPECT_EQ(bind(fd, (sockaddr*)&a, sizeof a), 0);
        timeval tv{0, 300000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~ServerSocket() { close(fd); }
    // The next datagram and its source port; empty after 300 ms of silence.
    std::string receive(uint16_t* port = nullptr)
    {
        char buffer[65536];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, (sockaddr*)&from, &length);
        if (n < 0)
            return {};
        last = from;
        if (port)
            *port = ntohs(from.sin_port);
        return std::string(buffer, (std::size_t)n);
    }
    void answer(const std::string& bytes)
    {
        sendto(fd, bytes.data(), bytes.size(), 0, (sockaddr*)&last, sizeof last);
    }
    int fd;
    sockaddr_in last{};
};

message::lora::Uplink uplink(uint32_t id, std::size_t payload_size = 20)
{
    return lora_uplink({id, std::string(payload_size, 'x'), 0, 0, 0, id, -80.0f, std::nullopt});
}

// The rxpk "tmst" values of a PUSH_DATA datagram.
std::vector<uint32_t> tmsts(const std::string& datagram)
{
    std::vector<uint32_t> out;
    if (datagram.size() < 12 || datagram[3] != GWMP_PUSH_DATA)
        return out;
    json body = json::parse(datagram.substr(12));
    for (auto& rxpk : body["rxpk"])
        out.push_back(rxpk["tmst"].get<uint32_t>());
    return out;
}

// True when the socket gets a datagram within the time given.
bool receive_within(ServerSocket& server, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
        if (!server.receive().empty())
            return true;
    return false;
}

// An acknowledgement clears the tracker first; the backlog erase, the release of held messages
// and the counters follow on the acknowledging thread, so each is waited for on its own.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 10s)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool no_pending_within(GWMP& gwmp, std::chrono::milliseconds timeout)
{
    return eventually([&] { return gwmp.uplink_tracker().pending_count() == 0; }, timeout);
}

long stored(const std::string& path)
{
    sqlite3* db = nullptr;
    long count = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM messages", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            count = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return count;
}

// A hosts file of the test's own mount namespace, so that a name can appear and disappear.
class Hosts {
public:
    Hosts() : path("/tmp/gwmp-hosts")
    {
        set("");
        if (!gwtest::inside_inns()) {
            ADD_FAILURE() << "mounts over /etc/hosts: run it through testing/inns (ctest does)";
            return;
        }
        mounted = mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    }
    ~Hosts()
    {
        if (mounted)
            umount("/etc/hosts");
    }
    void set(const std::string& lines) { std::ofstream(path, std::ios::trunc) << "127.0.0.1 localhost\n" << lines; }
    std::string path;
    bool mounted = false;
};

class GwmpService : public ::testing::Test {
protected:
    GwmpService() : uplink_server(1700), downlink_server(1701)
    {
        configuration.gateway_id = 0x0102030405060708ULL;
        configuration.gwmp_node = "127.0.0.1";
        configuration.gwmp_service_uplink = "1700";
        configuration.gwmp_service_downlink = "1701";
        configuration.gwmp_timeout = 1s;
        configuration.gwmp_period_heartbeat = 3600s;
        configuration.gwmp_period_statistics = 3600s;
        configuration.gwmp_limit_datagram = 20000;
    }
    void start()
    {
        api = std::make_unique<API>(configuration, statistics);
        database = std::make_unique<Database>(configuration, db_path);
        ASSERT_TRUE(database->start());
        gwmp = std::make_unique<GWMP>(configuration, statistics);
        connect_gwmp(configuration, *api, *database, *gwmp);
        ASSERT_TRUE(gwmp->start());
        // The first heartbeat leaves at once.
        ASSERT_FALSE(downlink_server.receive().empty());
    }
    void TearDown() override
    {
        if (gwmp)
            gwmp->stop();
        gwmp.reset();
        if (database)
            database->stop();
        database.reset();
        api.reset();
    }

    LogCapture log{6};
    ServerSocket uplink_server;
    ServerSocket downlink_server;
    Configuration configuration;
    Statistics statistics;
    std::string db_path = "/tmp/gwmp-test.sqlite";
    std::unique_ptr<API> api;
    std::unique_ptr<Database> database;
    std::unique_ptr<GWMP> gwmp;
};

}  // namespace

TEST(GwmpTracker, AcknowledgementsTimeOutsAndTheLimit)
{
    LogCapture log(6);
    Configuration c;
    c.gwmp_timeout = 1s;
    GWMP::AckTracker t(c, "Uplink message");
    int acks = 0, timeouts = 0, restarts = 0;
    t.arm([&] { restarts++; }, 2);
    t.set_callbacks([&] { acks++; }, [&] { timeouts++; });
    EXPECT_EQ(t.latency_window(), std::vector<float>{1000.0f});

    uint16_t first = t.next_token();
    EXPECT_EQ(t.next_token(), (uint16_t)(first + 1));
    t.sent(first, {1, 2});
    std::this_thread::sleep_for(50ms);
    t.acknowledged(first);
    EXPECT_EQ(acks, 1);
    ASSERT_EQ(t.latency_window().size(), 2u);
    // The time it took, not the 1000 ms a time-out records: at least the 50 ms slept.
    EXPECT_GE(t.latency_window()[1], 50.0f);
    EXPECT_LT(t.latency_window()[1], 1000.0f);
    EXPECT_EQ(t.pending_count(), 0u);

    // Two datagrams time out in one pass: counters 0 and 1, then one restart.
    t.sent(10, {3});
    t.sent(11, {4});
    t.sent(12, {});
    t.forget(12);  // a send failure is neither acknowledged nor timed out
    std::this_thread::sleep_for(1100ms);
    t.expire();
    EXPECT_EQ(timeouts, 2);
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(t.consecutive_timeouts(), 0u);
    EXPECT_NE(log.text().find("Uplink message (000A) timed out. Counter: 0"), std::string::npos);
    EXPECT_NE(log.text().find("Uplink message (000B) timed out. Counter: 1"), std::string::npos);
    EXPECT_EQ(log.text().find("(000C) timed out"), std::string::npos);
    EXPECT_EQ(t.latency_window(), (std::vector<float>{t.latency_window()[0], 1000.0f, 1000.0f}));
    // A late acknowledgement changes nothing.
    t.acknowledged(10);
    EXPECT_EQ(acks, 1);

    // The same token again overwrites the entry: only the second ids are in flight.
    t.sent(20, {5});
    t.sent(20, {6});
    EXPECT_EQ(t.pending_ids(), std::vector<uint32_t>{6});
}

TEST(GwmpTracker, CallbacksMayCallBackIntoTheTracker)
{
    LogCapture log(6);
    Configuration c;
    c.gwmp_timeout = 1s;
    // Shared with the thread below, which a callback run under the tracker's mutex would block
    // for ever.
    auto t = std::make_shared<GWMP::AckTracker>(c, "Uplink message");
    auto calls = std::make_shared<std::atomic<int>>(0);
    GWMP::AckTracker* tracker = t.get();
    t->arm([tracker, calls] { *calls += 1 + (int)tracker->pending_count(); }, 1);
    t->set_callbacks([tracker, calls] { *calls += 1 + (int)tracker->pending_ids().size(); },
                     [tracker, calls] { tracker->forget(9); *calls += 1; });
    auto acknowledged = std::make_shared<std::promise<std::vector<uint32_t>>>();
    auto done = std::make_shared<std::promise<void>>();
    auto first = acknowledged->get_future();
    auto finished = done->get_future();
    std::thread([t, acknowledged, done] {
        t->sent(1, {1, 2});
        acknowledged->set_value(t->acknowledged(1));
        t->sent(2, {3});
        std::this_thread::sleep_for(1100ms);
        t->expire();
        done->set_value();
    }).detach();
    ASSERT_EQ(finished.wait_for(20s), std::future_status::ready) << "a callback ran under the tracker's mutex";
    EXPECT_EQ(first.get(), (std::vector<uint32_t>{1, 2}));
    // Acknowledged (ids 1 and 2 within their time-out), timed out, then the limit of 1.
    EXPECT_EQ(calls->load(), (1 + 2) + 1 + 1);
}

TEST(GwmpTracker, LimitZeroNeverRestarts)
{
    LogCapture log(6);
    Configuration c;
    c.gwmp_timeout = 1s;
    GWMP::AckTracker t(c, "Heartbeat");
    int restarts = 0;
    t.arm([&] { restarts++; }, 0);
    for (uint16_t token = 1; token <= 3; token++)
        t.sent(token, {});
    std::this_thread::sleep_for(1100ms);
    t.expire();
    EXPECT_EQ(restarts, 0);
    EXPECT_NE(log.text().find("Heartbeat (0003) timed out. Counter: 0"), std::string::npos);
}

TEST_F(GwmpService, PacingFollowsAcknowledgementsAndTimeOuts)
{
    configuration.database_limit_messages = 200;
    configuration.database_delay_cooldown = 100ms;
    configuration.gwmp_timeout = 3s;
    api = std::make_unique<API>(configuration, statistics);
    database = std::make_unique<Database>(configuration, db_path);
    gwmp = std::make_unique<GWMP>(configuration, statistics);
        connect_gwmp(configuration, *api, *database, *gwmp);
    Filter filter(configuration, statistics);
    Forwarder forwarder(configuration, *api, filter, *database, *gwmp);
    connect_pacing(*gwmp, forwarder);
    EXPECT_EQ(forwarder.batch_size(), 200u);
    EXPECT_EQ(forwarder.pause_ms(), 100);
    const std::pair<uint32_t, int64_t> after_timeouts[] = {{100, 200}, {50, 400}, {25, 800}, {12, 1600}, {6, 3000}};
    for (auto [batch, pause] : after_timeouts) {
        forwarder.on_timeout();
        EXPECT_EQ(forwarder.batch_size(), batch);
        EXPECT_EQ(forwarder.pause_ms(), pause);
    }
    forwarder.on_ack();
    EXPECT_EQ(forwarder.batch_size(), 12u);
    EXPECT_EQ(forwarder.pause_ms(), 1500);
    for (int i = 0; i < 10; i++)
        forwarder.on_ack();
    EXPECT_EQ(forwarder.batch_size(), 200u);
    EXPECT_EQ(forwarder.pause_ms(), 100);
    for (int i = 0; i < 10; i++)
        forwarder.on_timeout();
    EXPECT_EQ(forwarder.batch_size(), 1u);
    EXPECT_EQ(forwarder.pause_ms(), 3000);
    // The uplink tracker drives the same callbacks.
    gwmp->uplink_tracker().sent(7, {});
    gwmp->uplink_tracker().acknowledged(7);
    EXPECT_EQ(forwarder.batch_size(), 2u);
    EXPECT_EQ(forwarder.pause_ms(), 1500);
}

TEST_F(GwmpService, BatchIsTheLongestPrefixUnderTheLimit)
{
    configuration.gwmp_limit_datagram = 700;
    start();
    std::vector<message::uplink::Variant> batch;
    for (uint32_t id = 1; id <= 10; id++)
        batch.push_back(uplink(id));
    ASSERT_TRUE(gwmp->send_uplinks(batch));
    std::string first = uplink_server.receive();
    auto ids = tmsts(first);
    ASSERT_FALSE(ids.empty());
    EXPECT_LT(first.size(), 700u);
    // One more object would not have fitted: each object is about the same size.
    EXPECT_GE(first.size() + first.size() / ids.size(), 700u);
    for (std::size_t i = 0; i < ids.size(); i++)
        EXPECT_EQ(ids[i], i + 1);
    // The messages in flight are left out of the next datagram.
    ASSERT_TRUE(gwmp->send_uplinks(batch));
    auto next = tmsts(uplink_server.receive());
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.front(), ids.size() + 1);
    EXPECT_LE(gwmp->max_uplinks_per_datagram(), 700u / 60u);
}

TEST_F(GwmpService, MessagesThatCanNeverBeSentAreDroppedNotBlocking)
{
    configuration.database_enable = true;
    configuration.gwmp_limit_datagram = 520;
    start();
    // Stored: one uplink too large for any datagram, then two ordinary ones.
    ASSERT_TRUE(database->push(uplink(1, 600)));
    ASSERT_TRUE(database->push(uplink(2)));
    ASSERT_TRUE(database->push(uplink(3)));
    std::vector<message::uplink::Variant> batch;
    ASSERT_TRUE(database->wait_fetch(batch, 10));
    ASSERT_EQ(batch.size(), 3u);
    // One that cannot be converted (no demodulator) in the middle.
    auto broken = uplink(4);
    broken.radios[0].has_demodulator = false;
    batch.insert(batch.begin() + 2, broken);

    EXPECT_TRUE(gwmp->send_uplinks(batch));
    EXPECT_EQ(tmsts(uplink_server.receive()), (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(stored(db_path), 2) << "the oversized message stays in the backlog";
    std::string text = log.text();
    EXPECT_NE(text.find("Failed to serialize message: Datagram limit reached"), std::string::npos);
    EXPECT_NE(text.find("Invalid message without demodulator"), std::string::npos);
    // Losing a message is worth a warning that names it.
    EXPECT_NE(text.find("<4> Dropping uplink message (00000001) that cannot be sent\n"), std::string::npos) << text;
    EXPECT_NE(text.find("<4> Dropping uplink message (00000004) that cannot be sent\n"), std::string::npos) << text;

    // A batch of nothing but such messages sends no datagram at all (never an empty "rxpk").
    EXPECT_TRUE(gwmp->send_uplinks({uplink(5, 600), broken}));
    EXPECT_TRUE(uplink_server.receive().empty());
}

TEST_F(GwmpService, ResetsUnderLoadLoseNoDatagram)
{
    configuration.gwmp_autorestart = 0;
    start();
    const int sends = 400;
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (int i = 1; i <= sends; i++)
            EXPECT_TRUE(gwmp->send_uplink(uplink((uint32_t)i)));
        done = true;
    });
    // Files opened while the sockets are reset take the lowest free descriptors.
    std::thread resetter([&] {
        while (!done) {
            gwmp->restart_sockets();
            int fd = open("/tmp/gwmp-reset-probe", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            close(fd);
        }
    });
    std::set<uint32_t> received;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((int)received.size() < sends && std::chrono::steady_clock::now() < deadline) {
        std::string d = uplink_server.receive();
        for (auto id : tmsts(d))
            received.insert(id);
    }
    sender.join();
    resetter.join();
    EXPECT_EQ((int)received.size(), sends);
    EXPECT_EQ(log.text().find("Failed to send data"), std::string::npos);
    EXPECT_EQ(log.text().find("Failed to receive"), std::string::npos);
    EXPECT_TRUE(gwmp->running());
}

TEST_F(GwmpService, ZeroAndShortDatagramsAreSkipped)
{
    start();
    ASSERT_TRUE(gwmp->send_uplink(uplink(1)));
    std::string push = uplink_server.receive();
    ASSERT_GE(push.size(), 12u);
    uplink_server.answer("");
    uplink_server.answer(std::string("\x02\x00", 2));
    uplink_server.answer(std::string{push[0], push[1], push[2], '\x01'});
    ASSERT_TRUE(no_pending_within(*gwmp, 2s));
    EXPECT_TRUE(eventually([&] { return value(statistics.uplink_acknowledged) == 1u; }));
}

TEST_F(GwmpService, NameResolutionFailuresNeverEndTheService)
{
    Hosts hosts;
    ASSERT_TRUE(hosts.mounted);
    configuration.gwmp_node = "gwmp-server.test";
    configuration.gwmp_period_heartbeat = 1s;
    api = std::make_unique<API>(configuration, statistics);
    database = std::make_unique<Database>(configuration, db_path);
    ASSERT_TRUE(database->start());
    gwmp = std::make_unique<GWMP>(configuration, statistics);
        connect_gwmp(configuration, *api, *database, *gwmp);

    // Not resolvable at start: the service starts and waits for the name.
    ASSERT_TRUE(gwmp->start());
    EXPECT_TRUE(gwmp->running());
    EXPECT_NE(log.text().find("Failed to get address info"), std::string::npos);
    EXPECT_FALSE(gwmp->send_uplink(uplink(1)));
    hosts.set("127.0.0.1 gwmp-server.test\n");
    EXPECT_TRUE(receive_within(downlink_server, 3s)) << "no heartbeat once the name resolves";
    ASSERT_TRUE(gwmp->send_uplink(uplink(2)));
    uint16_t before = 0;
    EXPECT_EQ(tmsts(uplink_server.receive(&before)), std::vector<uint32_t>{2});

    // The name disappears: a reset keeps the previous address and the service runs on.
    hosts.set("");
    gwmp->restart_sockets();
    EXPECT_TRUE(gwmp->running());
    EXPECT_NE(log.text().find("Keeping the previous network server address"), std::string::npos);
    EXPECT_EQ(log.text().find("Failed to reset"), std::string::npos);
    ASSERT_TRUE(gwmp->send_uplink(uplink(3)));
    uint16_t after = 0;
    EXPECT_EQ(tmsts(uplink_server.receive(&after)), std::vector<uint32_t>{3});
    EXPECT_NE(before, after) << "the socket was not reopened";
}

TEST_F(GwmpService, RowsFetchedJustBeforeTheirAcknowledgementAreNotSentAgain)
{
    configuration.database_enable = true;
    start();
    for (uint32_t id = 1; id <= 3; id++)
        ASSERT_TRUE(database->push(uplink(id)));
    std::vector<message::uplink::Variant> batch;
    ASSERT_TRUE(database->wait_fetch(batch, 10));
    ASSERT_TRUE(gwmp->send_uplinks(batch));
    std::string push = uplink_server.receive();
    ASSERT_EQ(tmsts(push), (std::vector<uint32_t>{1, 2, 3}));
    // The backlog worker fetched the rows again before the acknowledgement erased them.
    std::vector<message::uplink::Variant> stale;
    ASSERT_TRUE(database->wait_fetch(stale, 10));
    uplink_server.answer(std::string{push[0], push[1], push[2], '\x01'});
    ASSERT_TRUE(no_pending_within(*gwmp, 2s));
    EXPECT_TRUE(eventually([&] { return stored(db_path) == 0; }));
    EXPECT_TRUE(gwmp->send_uplinks(stale));
    EXPECT_TRUE(uplink_server.receive().empty()) << "acknowledged messages were sent again";
}

TEST_F(GwmpService, ErasesThatTheBacklogRefusedAreTriedAgain)
{
    // A backlog whose erases fail (a full file system) until it is told otherwise: it keeps the
    // rows in mind and passes over them; GWMP asks it again once a second.
    std::mutex mutex;
    std::vector<std::vector<uint32_t>> erases;
    std::atomic<bool> refusing{true};
    auto erase = [&](const std::vector<uint32_t>& ids) {
        std::lock_guard<std::mutex> lock(mutex);
        erases.push_back(ids);
        return !refusing.load();
    };
    auto erase_count = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return erases.size();
    };
    api = std::make_unique<API>(configuration, statistics);
    gwmp = std::make_unique<GWMP>(configuration, statistics);
    gwmp->set_storage_callbacks(erase, erase);
    ASSERT_TRUE(gwmp->start());
    ASSERT_FALSE(downlink_server.receive().empty());

    const std::vector<message::uplink::Variant> batch = {uplink(1), uplink(2), uplink(3)};
    ASSERT_TRUE(gwmp->send_uplinks(batch));
    std::string push = uplink_server.receive();
    ASSERT_EQ(tmsts(push), (std::vector<uint32_t>{1, 2, 3}));
    uplink_server.answer(std::string{push[0], push[1], push[2], '\x01'});
    ASSERT_TRUE(eventually([&] { return erase_count() >= 3; }, 20s));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(erases[0], (std::vector<uint32_t>{1, 2, 3}));
    for (std::size_t i = 1; i < erases.size(); i++)
        EXPECT_TRUE(erases[i].empty()) << "erase " << i;
}

// An uplink sent straight from radiod is kept nowhere: when its datagram is not acknowledged in
// time it may be lost, and is counted; a batch of the backlog is sent again and counts nothing.
// Each burst of losses is told once, when it begins and when it is over.
TEST_F(GwmpService, UnacknowledgedUplinksKeptNowhereAreCountedAndToldOncePerBurst)
{
    start();
    ASSERT_TRUE(gwmp->send_uplinks({uplink(1), uplink(2)}));
    for (uint32_t id = 3; id <= 5; id++)
        ASSERT_TRUE(gwmp->send_uplink(uplink(id)));
    ASSERT_TRUE(no_pending_within(*gwmp, 20s));
    EXPECT_EQ(value(statistics.uplink_unacknowledged), 3u);
    EXPECT_TRUE(eventually([&] { return log.contains("<4> Uplink messages lost: missed 0, dropped 0, unacknowledged 3"); },
                           20s))
        << log.text();
    EXPECT_TRUE(log.contains("<4> Losing uplink messages (missed 0, dropped 0, unacknowledged ")) << log.text();
    // The acknowledgements are awaited in a buffer that holds a burst of them.
    EXPECT_GE(gwmp->uplink_receive_buffer(), 200000);
}
