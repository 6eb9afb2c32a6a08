// The forwarder end to end with the backlog: a network server outage with the adaptive pacing
// and the reopened sockets, sockets that cannot be reopened, and a hard kill with stored uplinks
// delivered after the restart.
#include "e2e_harness.h"
#include "fake_radiod.h"
#include "gwmp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sys/mount.h>
#include <sys/resource.h>

using namespace e2e;

namespace {

std::string payload_for(uint32_t id)
{
    std::string p = {'\x40', '\x01', '\x02', '\x03', '\x04', '\x00', '\x05', '\x00', '\x01'};
    for (int i = 0; i < 4; i++)
        p += (char)(id >> (8 * i) & 0xFF);
    return p + std::string("\x11\x22\x33\x44", 4);
}

// The ids (tmst) of the rxpk objects received after `since`.
std::map<uint32_t, std::vector<json>> delivered(const NetServer& server, double since = 0)
{
    std::map<uint32_t, std::vector<json>> out;
    for (auto& rxpk : server.rxpks())
        if (rxpk["_t"].get<double>() >= since)
            out[rxpk["tmst"].get<uint32_t>()].push_back(rxpk);
    return out;
}

// Uplink datagrams (not "stat") received in [from, to): time and number of rxpk objects.
std::vector<std::pair<double, std::size_t>> uplink_datagrams(const NetServer& server, double from, double to)
{
    std::vector<std::pair<double, std::size_t>> out;
    for (auto& e : server.received("PUSH_DATA")) {
        double t = e["t"].get<double>();
        if (t >= from && t < to && e["body"].contains("rxpk"))
            out.emplace_back(t, e["body"]["rxpk"].size());
    }
    return out;
}

class ForwarderEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { directory = make_directory(); }
    void TearDown() override
    {
        if (HasFailure() && skyrelay) {
            std::string log = skyrelay->log();
            std::cerr << log.substr(log.size() > 30000 ? log.size() - 30000 : 0);
        }
    }
    std::string directory;
    std::unique_ptr<NetServer> netserver;
    std::unique_ptr<FakeRadiod> radiod;
    std::unique_ptr<Skyrelay> skyrelay;
};

// The lowest descriptor among the UDP sockets of a process; -1 when it has none.
int lowest_udp_descriptor(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    for (const char* table : {"/net/udp", "/net/udp6"}) {
        std::ifstream in(proc + table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string field;
            for (int i = 0; i < 10 && fields >> field; i++) {
            }
            inodes.insert("socket:[" + field + "]");  // the tenth field is the inode
        }
    }
    int lowest = -1;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
        std::error_code error;
        auto target = std::filesystem::read_symlink(entry.path(), error);
        if (error || !inodes.count(target.string()))
            continue;
        int fd = std::stoi(entry.path().filename().string());
        if (lowest < 0 || fd < lowest)
            lowest = fd;
    }
    return lowest;
}

// The tokens of the uplink datagrams whose acknowledgement skyrelay took, as its log says. An
// answer that came after skyrelay had given the datagram up (a server slow to read its socket,
// sockets reopened) acknowledges nothing: the uplinks are rightly sent again.
std::set<uint16_t> taken_acknowledgements(const std::string& log)
{
    static const std::regex line("Uplink message \\(([0-9A-F]{4})\\) acknowledged");
    std::set<uint16_t> tokens;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        tokens.insert(static_cast<uint16_t>(std::stoul((*it)[1].str(), nullptr, 16)));
    return tokens;
}

// How often each message id reached the server again after skyrelay had taken the PUSH_ACK that
// acknowledged it (its log: skyrelay_log).
std::map<uint32_t, int> repeated_after_acknowledgement(const NetServer& server, const std::string& skyrelay_log)
{
    const std::set<uint16_t> taken = taken_acknowledgements(skyrelay_log);
    EXPECT_FALSE(taken.empty()) << "no acknowledgement taken: nothing to check repeats against";
    std::map<uint16_t, std::vector<uint32_t>> carried;  // token -> ids of the last PUSH_DATA
    std::set<uint32_t> acknowledged;
    std::map<uint32_t, int> repeats;
    for (auto& e : server.entries()) {
        if (e["dir"] == "in" && e["type"] == "PUSH_DATA" && e["body"].is_object() && e["body"].contains("rxpk")) {
            std::vector<uint32_t> ids;
            for (auto& rxpk : e["body"]["rxpk"]) {
                uint32_t id = rxpk["tmst"].get<uint32_t>();
                ids.push_back(id);
                if (acknowledged.count(id))
                    repeats[id]++;
            }
            carried[e["token"].get<uint16_t>()] = ids;
        } else if (e["dir"] == "out" && e["type"] == "PUSH_ACK" && taken.count(e["token"].get<uint16_t>())) {
            for (uint32_t id : carried[e["token"].get<uint16_t>()])
                acknowledged.insert(id);
        }
    }
    return repeats;
}

// The message ids of every uplink datagram that the server acknowledged.
std::set<uint32_t> acknowledged_ids(const NetServer& server)
{
    std::map<uint16_t, std::vector<uint32_t>> carried;  // token -> ids of the last PUSH_DATA
    std::set<uint32_t> acknowledged;
    for (auto& e : server.entries()) {
        if (e["dir"] == "in" && e["type"] == "PUSH_DATA" && e["body"].is_object() && e["body"].contains("rxpk")) {
            std::vector<uint32_t> ids;
            for (auto& rxpk : e["body"]["rxpk"])
                ids.push_back(rxpk["tmst"].get<uint32_t>());
            carried[e["token"].get<uint16_t>()] = ids;
        } else if (e["dir"] == "out" && e["type"] == "PUSH_ACK") {
            for (uint32_t id : carried[e["token"].get<uint16_t>()])
                acknowledged.insert(id);
        }
    }
    return acknowledged;
}

std::size_t occurrences(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        n++;
    return n;
}

// Writes to `path` until the file system is full; true when it is.
bool fill(const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const std::string block(4096, 'x');
    bool full = false;
    for (;;) {
        ssize_t n = ::write(fd, block.data(), block.size());
        if (n < 0) {
            full = errno == ENOSPC;
            break;
        }
    }
    ::close(fd);
    return full;
}

#ifdef __SANITIZE_ADDRESS__
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

}  // namespace

TEST_F(ForwarderEndToEnd, OutageSlowsTheBacklogReopensSocketsAndDrains)
{
    netserver = std::make_unique<NetServer>(directory);
    radiod = std::make_unique<FakeRadiod>();
    skyrelay = std::make_unique<Skyrelay>(
        directory, configuration("timeout = 2\nautorestart = 3\nperiod.heartbeat = 1\nperiod.statistics = 3600\n",
                                 "[database]\nenable = true\nlimit.messages = 200\ndelay.cooldown = 100\n"));
    skyrelay->start();
    ASSERT_TRUE(radiod->wait_subscriber(10s));
    uint32_t id = 1;
    for (; id <= 20; id++)
        radiod->publish(lora_uplink(id, payload_for(id)));
    ASSERT_TRUE(eventually(10s, [&] { return delivered(*netserver).size() == 20; }));

    // Twenty seconds of silence while 200 uplinks come in.
    ASSERT_EQ(netserver->ctl("silent on"), "ok");
    double silence = realtime();
    long most_stored = 0;
    for (; id <= 220; id++) {
        radiod->publish(lora_uplink(id, payload_for(id)));
        std::this_thread::sleep_for(50ms);
        most_stored = std::max(most_stored, skyrelay->stored());
    }
    while (realtime() < silence + 20) {
        most_stored = std::max(most_stored, skyrelay->stored());
        std::this_thread::sleep_for(200ms);
    }
    double answer = realtime();
    ASSERT_EQ(netserver->ctl("silent off"), "ok");

    ASSERT_TRUE(eventually(60s, [&] { return delivered(*netserver).size() == 220; }))
        << delivered(*netserver).size() << " of 220 delivered";
    ASSERT_TRUE(eventually(20s, [&] { return skyrelay->stored() == 0; })) << skyrelay->stored() << " stored";
    EXPECT_EQ(skyrelay->stop(), 0);

    EXPECT_GE(most_stored, 150) << "the backlog did not grow during the outage";
    // Batches halve down to one message and the pause grows to the acknowledgement time-out.
    auto during = uplink_datagrams(*netserver, silence, answer);
    ASSERT_GE(during.size(), 4u);
    EXPECT_EQ(during.back().second, 1u) << "the last batch of the outage carried more than one message";
    for (std::size_t i = during.size() - 3; i < during.size(); i++)
        EXPECT_GE(during[i].first - during[i - 1].first, 1.8) << "datagram " << i << " of the outage";
    std::size_t largest_late = 0;
    for (auto& [t, n] : during)
        if (t > silence + 12)
            largest_late = std::max(largest_late, n);
    EXPECT_LE(largest_late, 2u);
    // Reopened sockets: the server saw new source ports on both sockets.
    auto stats = json::parse(netserver->ctl("stats"));
    EXPECT_GE(stats["ports"]["up"].size(), 2u);
    EXPECT_GE(stats["ports"]["down"].size(), 2u);
    std::string log = skyrelay->log();
    EXPECT_NE(log.find("Uplink message ("), std::string::npos);
    EXPECT_NE(log.find(") timed out. Counter: 2"), std::string::npos);
    EXPECT_NE(log.find("Restarting GWMP sockets"), std::string::npos);
    EXPECT_EQ(log.find("Failed to reset"), std::string::npos);
    // After the outage the pace comes back: the rest drains in a few large batches.
    auto after = uplink_datagrams(*netserver, answer, realtime());
    std::size_t largest_after = 0;
    for (auto& [t, n] : after)
        largest_after = std::max(largest_after, n);
    EXPECT_GE(largest_after, 16u);
}

TEST_F(ForwarderEndToEnd, BurstFasterThanOneCommitPerUplinkArrivesWhole)
{
    // Published as fast as the fake radiod can, far faster than one durable commit per uplink
    // on a disk (the build tree's; /tmp is tmpfs here, where a commit costs next to nothing):
    // what the subscription cannot hold is dropped by the publisher without a trace, so only
    // completeness at the network server shows it.
    const uint32_t count = 10000;
    const std::string disk = make_directory(env("GW_BUILD_DIR"));
    struct Remove {
        std::string path;
        ~Remove() { std::filesystem::remove_all(path); }
    } remove{disk};
    netserver = std::make_unique<NetServer>(directory);
    radiod = std::make_unique<FakeRadiod>();
    skyrelay = std::make_unique<Skyrelay>(
        directory,
        configuration("period.statistics = 3600\nlimit.datagram = 60000\n",
                      "[database]\nenable = true\nlimit.messages = 20000\ndelay.cooldown = 1\n"),
        disk + "/database.sqlite");
    skyrelay->start();
    ASSERT_TRUE(radiod->wait_subscriber(10s));
    for (uint32_t id = 1; id <= count; id++)
        ASSERT_TRUE(radiod->publish(lora_uplink(id, payload_for(id))));

    // Stored first (the counter of the backlog's row keys), then delivered.
    ASSERT_TRUE(eventually(120s, [&] { return skyrelay->stored_ever() >= count; }))
        << skyrelay->stored_ever() << " of " << count << " stored";
    ASSERT_TRUE(eventually(120s, [&] { return delivered(*netserver).size() >= count; }))
        << delivered(*netserver).size() << " of " << count << " delivered";
    ASSERT_TRUE(eventually(20s, [&] { return skyrelay->stored() == 0; })) << skyrelay->stored() << " stored";
    EXPECT_EQ(skyrelay->stop(), 0);

    auto seen = delivered(*netserver);
    EXPECT_EQ(seen.size(), count);
    EXPECT_EQ(seen.begin()->first, 1u);
    EXPECT_EQ(seen.rbegin()->first, count);
    EXPECT_EQ(skyrelay->stored_ever(), count) << "an uplink was stored twice";
    std::string log = skyrelay->log();
    EXPECT_EQ(log.find("Failed to insert"), std::string::npos);
}

TEST_F(ForwarderEndToEnd, HardKillKeepsStoredUplinksForTheRestart)
{
    netserver = std::make_unique<NetServer>(directory, std::vector<std::string>{"--no-ack-push"});
    radiod = std::make_unique<FakeRadiod>();
    const std::string toml = configuration("timeout = 2\nperiod.heartbeat = 1\nperiod.statistics = 3600\n",
                                           "[database]\nenable = true\nlimit.messages = 5000\n");
    skyrelay = std::make_unique<Skyrelay>(directory, toml);
    skyrelay->start();
    ASSERT_TRUE(radiod->wait_subscriber(10s));
    for (uint32_t id = 1; id <= 300; id++) {
        radiod->publish(lora_uplink(id, payload_for(id)));
        if (id % 50 == 0)
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(eventually(20s, [&] { return skyrelay->stored() == 300; })) << skyrelay->stored() << " stored";
    skyrelay->kill_hard();
    ASSERT_EQ(netserver->ctl("ack push on"), "ok");

    double restart = realtime();
    skyrelay->start();
    ASSERT_TRUE(eventually(60s, [&] { return delivered(*netserver, restart).size() == 300; }))
        << delivered(*netserver, restart).size() << " of 300 delivered after the restart";
    ASSERT_TRUE(eventually(20s, [&] { return skyrelay->stored() == 0; }));
    EXPECT_EQ(skyrelay->stop(), 0);
    for (auto& [id, copies] : delivered(*netserver, restart)) {
        EXPECT_EQ(copies.size(), 1u) << "message " << id;
        EXPECT_EQ(copies[0]["delayed"], true) << "message " << id;
        EXPECT_EQ(copies[0]["data"], base64_encode(payload_for(id)));
    }
}

TEST_F(ForwarderEndToEnd, SocketsThatCannotBeReopenedEndTheProcessAsAFailure)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own (UBSan probes memory "
                        "through a pipe): starved of them, the process fails in the sanitizer";
    netserver = std::make_unique<NetServer>(directory);
    radiod = std::make_unique<FakeRadiod>();
    skyrelay = std::make_unique<Skyrelay>(
        directory, configuration("timeout = 1\nautorestart = 2\nperiod.heartbeat = 1\nperiod.statistics = 3600\n"));
    skyrelay->start();
    ASSERT_TRUE(radiod->wait_subscriber(10s));
    ASSERT_TRUE(eventually(10s, [&] { return !netserver->received("PULL_DATA").empty(); }));

    // From now on no descriptor that skyrelay creates can take the place of its UDP sockets;
    // unanswered heartbeats make it close and reopen both.
    int lowest = lowest_udp_descriptor(skyrelay->process());
    ASSERT_GT(lowest, 2);
    rlimit old{};
    ASSERT_EQ(prlimit(skyrelay->process(), RLIMIT_NOFILE, nullptr, &old), 0);
    rlimit low = old;
    low.rlim_cur = (rlim_t)lowest;
    ASSERT_EQ(prlimit(skyrelay->process(), RLIMIT_NOFILE, &low, nullptr), 0);
    ASSERT_EQ(netserver->ctl("silent on"), "ok");
    // Once the downlink socket is lost the end is certain; the limit goes back, so that
    // nothing of the teardown fails for want of a descriptor.
    bool lost = eventually(30s, [&] {
        return skyrelay->log().find("Failed to reset downlink socket") != std::string::npos;
    });
    prlimit(skyrelay->process(), RLIMIT_NOFILE, &old, nullptr);
    ASSERT_TRUE(lost);

    EXPECT_EQ(skyrelay->wait(20s), 1) << "a lost socket must end skyrelay as a failure";
    std::string log = skyrelay->log();
    EXPECT_NE(log.find("Restarting GWMP sockets"), std::string::npos);
    EXPECT_NE(log.find("Failed to create socket: "), std::string::npos);
    EXPECT_TRUE(log.find("heartbeat manager stopped because socket not running") != std::string::npos ||
                log.find("acknowledger manager stopped because socket not running") != std::string::npos);
    EXPECT_NE(log.find("Killing skyrelay process"), std::string::npos);
    struct stat st;
    EXPECT_NE(::stat(skyrelay->pidfile().c_str(), &st), 0) << "the PID file stays behind";
}

TEST_F(ForwarderEndToEnd, FullFileSystemStillErasesAcknowledgedUplinksAndStoresNewOnes)
{
    // The backlog on a small file system of its own (the test's mounts are private: testing/inns),
    // which another file then fills to the last byte.
    const std::string disk = directory + "/disk";
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};

    netserver = std::make_unique<NetServer>(directory, std::vector<std::string>{"--no-ack-push"});
    radiod = std::make_unique<FakeRadiod>();
    skyrelay = std::make_unique<Skyrelay>(
        directory, configuration("timeout = 1\nperiod.heartbeat = 1\nperiod.statistics = 3600\n",
                                 "[database]\nenable = true\nlimit.messages = 1000\n"),
        disk + "/database.sqlite");
    skyrelay->start();
    ASSERT_TRUE(radiod->wait_subscriber(10s));
    // Stored while the network server does not acknowledge them.
    for (uint32_t id = 1; id <= 40; id++)
        radiod->publish(lora_uplink(id, payload_for(id)));
    ASSERT_TRUE(eventually(20s, [&] { return skyrelay->stored() == 40; })) << skyrelay->stored() << " stored";

    // The file system fills up: the backlog's rows can still be deleted, in the room its log
    // keeps, and new uplinks stored in the room the deleted rows leave.
    ASSERT_TRUE(fill(disk + "/filler"));
    // Taken before the switch: a datagram the server takes while the switch is under way is
    // acknowledged, and its uplinks, rightly, never come again.
    double acknowledging = realtime();
    ASSERT_EQ(netserver->ctl("ack push on"), "ok");
    // The backlog drains at the pace its outage slowed it to: generous on a loaded sanitizer run.
    ASSERT_TRUE(eventually(60s, [&] { return delivered(*netserver, acknowledging).size() >= 40; }))
        << delivered(*netserver, acknowledging).size() << " of 40 delivered once acknowledged";
    EXPECT_TRUE(eventually(20s, [&] { return skyrelay->stored() == 0; })) << skyrelay->stored() << " stored";
    for (uint32_t id = 41; id <= 60; id++) {
        radiod->publish(lora_uplink(id, payload_for(id)));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(eventually(60s, [&] { return delivered(*netserver).size() == 60; }))
        << delivered(*netserver).size() << " of 60 delivered while the file system is full";
    EXPECT_TRUE(eventually(20s, [&] { return skyrelay->stored() == 0; })) << skyrelay->stored() << " stored";
    EXPECT_GT(skyrelay->stored_ever(), 40) << "the new uplinks were not stored";
    // Several acknowledgement time-outs pass (one heartbeat a second): time enough for a row
    // whose erase failed to be fetched and sent again.
    std::size_t heartbeats = netserver->received("PULL_DATA").size();
    ASSERT_TRUE(eventually(20s, [&] { return netserver->received("PULL_DATA").size() >= heartbeats + 4; }));
    EXPECT_EQ(repeated_after_acknowledgement(*netserver, skyrelay->log()), (std::map<uint32_t, int>{}))
        << "acknowledged uplinks were sent again";

    // Room again: nothing changes.
    ASSERT_EQ(unlink((disk + "/filler").c_str()), 0);
    for (uint32_t id = 61; id <= 70; id++)
        radiod->publish(lora_uplink(id, payload_for(id)));
    ASSERT_TRUE(eventually(20s, [&] { return delivered(*netserver).size() == 70; }));
    EXPECT_TRUE(eventually(20s, [&] { return skyrelay->stored() == 0; }));
    EXPECT_EQ(skyrelay->stop(), 0);
    EXPECT_EQ(repeated_after_acknowledgement(*netserver, skyrelay->log()), (std::map<uint32_t, int>{}));
    EXPECT_TRUE(netserver->faults().empty()) << netserver->faults().front();

    std::string log = skyrelay->log();
    EXPECT_EQ(occurrences(log, "Failed to insert uplink message"), 0u) << "with a full file system";
    EXPECT_EQ(occurrences(log, "Sending uplink messages directly"), 0u);
    EXPECT_EQ(occurrences(log, "Dropping the last message"), 0u) << "room enough once delivered rows went";
}

TEST_F(ForwarderEndToEnd, FullFileSystemInTwoOutagesLosesOnlyTheOldestAndTellsEachOne)
{
    // The backlog alone on a small file system of its own (private mounts: testing/inns), which
    // the uplinks stored during each outage fill.
    const std::string disk = directory + "/disk";
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k"), 0) << strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};

    netserver = std::make_unique<NetServer>(directory);
    radiod = std::make_unique<FakeRadiod>();
    const std::string toml = configuration("timeout = 2\nperiod.heartbeat = 1\nperiod.statistics = 3600\n",
                                           "[database]\nenable = true\nlimit.messages = 100000\n");
    skyrelay = std::make_unique<Skyrelay>(directory, toml, disk + "/database.sqlite");
    skyrelay->start();
    ASSERT_TRUE(radiod->wait_subscriber(10s));

    // 250 uplinks a second throughout; the network server goes away twice, each time until the
    // file system is full and at least six seconds. Over UDP a silent server is one that is away.
    uint32_t id = 1;
    auto traffic = [&](double seconds, const std::function<bool()>& until) {
        const double end = realtime() + seconds;
        double looked = 0;
        bool reached = false;
        while (!(reached && realtime() >= end)) {
            ASSERT_LT(id, 40000u) << "the file system did not fill up";
            for (int i = 0; i < 5; i++, id++)
                ASSERT_TRUE(radiod->publish(lora_uplink(id, payload_for(id))));
            std::this_thread::sleep_for(20ms);
            if (!reached && realtime() >= looked + 0.5) {
                reached = until();
                looked = realtime();
            }
        }
    };
    const auto always = [] { return true; };
    std::size_t drops = 0;
    const auto dropping = [&] { return occurrences(skyrelay->log(), "Dropping the last message") > drops; };
    traffic(1, always);
    for (int outage = 1; outage <= 2; outage++) {
        ASSERT_EQ(netserver->ctl("silent on"), "ok");
        traffic(6, dropping);
        ASSERT_FALSE(HasFatalFailure());
        drops = occurrences(skyrelay->log(), "Dropping the last message");
        ASSERT_EQ(netserver->ctl("silent off"), "ok");
        traffic(3, always);
    }
    const uint32_t published = id - 1;

    // Every uplink is taken, and the backlog drains.
    ASSERT_TRUE(eventually(60s, [&] { return occurrences(skyrelay->log(), "Received uplink message: ") >= published; }));
    ASSERT_TRUE(eventually(120s, [&] { return skyrelay->stored() == 0; })) << skyrelay->stored() << " stored";
    // Acknowledgement time-outs pass (one heartbeat a second): time enough for a row to go out twice.
    std::size_t heartbeats = netserver->received("PULL_DATA").size();
    ASSERT_TRUE(eventually(20s, [&] { return netserver->received("PULL_DATA").size() >= heartbeats + 4; }));
    EXPECT_EQ(skyrelay->stop(), 0);

    // Delivered: acknowledged by the server. Each of the others was dropped from the backlog, and
    // told so; none was sent into an outage.
    const std::set<uint32_t> acknowledged = acknowledged_ids(*netserver);
    std::size_t undelivered = 0;
    for (uint32_t m = 1; m <= published; m++)
        undelivered += acknowledged.count(m) ? 0 : 1;
    std::string log = skyrelay->log();
    const std::size_t dropped = occurrences(log, "Dropping the last message");
    EXPECT_GT(dropped, 0u) << "the file system never needed room";
    EXPECT_LE(undelivered, dropped) << undelivered << " of " << published << " uplinks lost, " << dropped
                                    << " dropped from the backlog";
    EXPECT_EQ(occurrences(log, "Sending uplink messages directly"), 0u);
    EXPECT_EQ(repeated_after_acknowledgement(*netserver, log), (std::map<uint32_t, int>{}))
        << "acknowledged uplinks were sent again";
    for (uint32_t stored_id : skyrelay->stored_ids())
        EXPECT_EQ(acknowledged.count(stored_id), 0u) << "delivered uplink " << stored_id << " left in the file";
    EXPECT_TRUE(netserver->faults().empty()) << netserver->faults().front();

    // A restart sends nothing that was acknowledged.
    const double restart = realtime();
    skyrelay->start();
    heartbeats = netserver->received("PULL_DATA").size();
    ASSERT_TRUE(eventually(20s, [&] { return netserver->received("PULL_DATA").size() >= heartbeats + 4; }));
    EXPECT_EQ(skyrelay->stop(), 0);
    for (auto& [again, copies] : delivered(*netserver, restart))
        EXPECT_EQ(acknowledged.count(again), 0u) << "acknowledged uplink " << again << " sent again after the restart";
}

TEST_F(ForwarderEndToEnd, DatagramLimitAboveTheLargestUdpPayloadStillDrainsTheBacklog)
{
    // Batches cut under a limit of 70000 bytes make datagrams that UDP cannot carry: the send
    // fails, nothing is acknowledged, and the same batch is tried again for ever.
    netserver = std::make_unique<NetServer>(directory, std::vector<std::string>{"--no-ack-push"});
    radiod = std::make_unique<FakeRadiod>();
    skyrelay = std::make_unique<Skyrelay>(
        directory, configuration("period.statistics = 3600\nlimit.datagram = 70000\n",
                                 "[database]\nenable = true\nlimit.messages = 1000\n"));
    skyrelay->start();
    ASSERT_TRUE(radiod->wait_subscriber(10s));
    const uint32_t count = 600;
    for (uint32_t id = 1; id <= count; id++)
        ASSERT_TRUE(radiod->publish(lora_uplink(id, payload_for(id))));
    ASSERT_TRUE(eventually(30s, [&] { return skyrelay->stored() == count; })) << skyrelay->stored() << " stored";
    ASSERT_EQ(netserver->ctl("ack push on"), "ok");

    EXPECT_TRUE(eventually(60s, [&] { return delivered(*netserver).size() == count; }))
        << delivered(*netserver).size() << " of " << count << " delivered";
    EXPECT_TRUE(eventually(20s, [&] { return skyrelay->stored() == 0; })) << skyrelay->stored() << " stored";
    EXPECT_EQ(skyrelay->stop(), 0);
    std::string log = skyrelay->log();
    EXPECT_NE(log.find(": 70000 is above the largest UDP payload of 65507 bytes, using 65507"), std::string::npos);
    EXPECT_EQ(log.find("Failed to send data"), std::string::npos);
}
