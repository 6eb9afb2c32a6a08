// The control endpoint, asked by a plain REQ client over its ipc endpoint.
#include "api.h"
#include "log_capture.h"

#include "protos/control-rpc.pb.h"
#include "protos/control-statistic.pb.h"
#include "protos/control-verbosity.pb.h"
#include "protos/control-version.pb.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <ctime>

namespace {

// Runs a real API object on an ipc endpoint and talks to it as an outside client would, with
// protobuf requests over a ZeroMQ REQ socket. SetUp gives each test its own server, context and
// socket; call wraps a service name and optional payload in a Request, and call_raw sends the
// bytes and parses the answer. Tests change the shared statistics or the log mask and look for the
// effect in the reply or in the captured log. A REQ socket must alternate send and receive, so one
// unanswered request also spoils the later calls of that test.
class ControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must be the same string as in zmq_connect below. An ipc endpoint is a socket file, so
        // its directory has to exist.
        configuration.api_control = {"ipc:///var/run/lora/control-test"};
        statistics.devaddr_filter = "[ [00000000, FFFFFFFF] ]\n";
        statistics.join_eui_filter = "[ {0000000000000005} ]\n";
        api = std::make_unique<API>(configuration, statistics);
        // A failure leaves SetUp here with context and client still null; googletest then skips
        // the test body but still runs TearDown.
        ASSERT_TRUE(api->start());
        context = zmq_ctx_new();
        client = zmq_socket(context, ZMQ_REQ);
        int timeout = 3000, zero = 0;
        // Without a receive timeout, a server that does not answer would hang the test run; with
        // it zmq_recv gives -1 after 3 seconds.
        zmq_setsockopt(client, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
        // Drops unsent messages on close, since otherwise zmq_ctx_term could wait for them.
        zmq_setsockopt(client, ZMQ_LINGER, &zero, sizeof zero);
        zmq_connect(client, "ipc:///var/run/lora/control-test");
    }

    void TearDown() override
    {
        // The socket closes first because zmq_ctx_term blocks until the sockets of its context are
        // closed.
        zmq_close(client);
        zmq_ctx_term(context);
        api.reset();
    }

    proto::control::Reply call_raw(const std::string& bytes)
    {
        zmq_send(client, bytes.data(), bytes.size(), 0);
        char buffer[4096];
        int n = zmq_recv(client, buffer, sizeof buffer, 0);
        EXPECT_GE(n, 0) << "no answer";
        proto::control::Reply reply;
        // After a timeout n is -1, so the length is set to 0 and the parser never sees a negative
        // size.
        EXPECT_TRUE(reply.ParseFromArray(buffer, n > 0 ? n : 0));
        return reply;
    }

    proto::control::Reply call(const std::string& service, const std::string* payload = nullptr)
    {
        proto::control::Request request;
        request.set_service(service);
        // A null payload leaves the field unset, which is not the same as setting it to an empty
        // string.
        if (payload)
            request.set_protobuf(*payload);
        return call_raw(request.SerializeAsString());
    }

    Configuration configuration;
    // Declared before api and so destroyed after it. The API reads it live: counters raised after
    // its construction show up in the reply.
    Statistics statistics;
    std::unique_ptr<API> api;
    void* context = nullptr;
    void* client = nullptr;
};

}  // namespace

TEST_F(ControlTest, GetVersion)
{
    const std::string junk = "anything";
    // The payload makes no difference to get_version. The cast gives both list elements one type,
    // which the braced list needs.
    for (const std::string* payload : {static_cast<const std::string*>(nullptr), &junk}) {
        auto reply = call("get_version", payload);
        EXPECT_EQ(reply.status(), proto::control::Reply_Status_OK);
        proto::version::Reply version;
        ASSERT_TRUE(version.ParseFromString(reply.protobuf()));
        EXPECT_EQ(version.version(), "skyrelay 1.4.0");
    }
}

TEST_F(ControlTest, GetStatisticsReportsEveryFieldInOrder)
{
    // One and two increments give the two counters different values, so swapping them would be
    // noticed.
    increment(statistics.uplink_sent);
    increment(statistics.join_req_sent);
    increment(statistics.join_req_sent);
    auto before = std::time(nullptr);
    auto reply = call("get_statistics");
    ASSERT_EQ(reply.status(), proto::control::Reply_Status_OK);
    proto::statistic::Reply s;
    ASSERT_TRUE(s.ParseFromString(reply.protobuf()));
    const char* names[] = {"uplink_forwarded", "uplink_sent", "uplink_acknowledged", "heartbeat_sent",
                           "heartbeat_acknowledged", "ping_status_sent", "ping_status_acknowledged",
                           "downlink_received", "downlink_acknowledged", "lorawan_uplink_msg_recv",
                           "lorawan_uplink_msg_sent", "join_req_recv", "join_req_sent"};
    // The counters of uplinks lost inside skyrelay follow the two texts.
    const char* losses[] = {"uplink_missed", "uplink_dropped", "uplink_unacknowledged"};
    // 13 counters and 2 filter texts make 15, and the 3 loss counters bring the total to 18.
    ASSERT_EQ(s.statistics_size(), 15 + (int)(sizeof losses / sizeof *losses));
    for (int i = 0; i < 13; i++) {
        EXPECT_EQ(s.statistics(i).name(), names[i]);
        // A counter at zero must still be set explicitly, not left out.
        ASSERT_TRUE(s.statistics(i).has_unsigned_int()) << names[i];
        uint32_t expected = i == 1 ? 1 : i == 12 ? 2 : 0;
        EXPECT_EQ(s.statistics(i).unsigned_int(), expected) << names[i];
    }
    EXPECT_EQ(s.statistics(13).name(), "devaddr_filter");
    EXPECT_EQ(s.statistics(13).string(), "[ [00000000, FFFFFFFF] ]\n");
    EXPECT_EQ(s.statistics(14).name(), "join_eui_filter");
    EXPECT_EQ(s.statistics(14).string(), "[ {0000000000000005} ]\n");
    for (int i = 15; i < s.statistics_size(); i++) {
        EXPECT_EQ(s.statistics(i).name(), losses[i - 15]);
        EXPECT_EQ(s.statistics(i).unsigned_int(), 0u) << losses[i - 15];
    }
    ASSERT_TRUE(s.has_time());
    EXPECT_EQ(s.time().format(), proto::time::Time_TimeFormat_UNIX_TIME);
    EXPECT_FALSE(s.time().has_microseconds());
    // The reported time lies between two clock readings around the call, so the check holds even
    // when the second changes meanwhile.
    EXPECT_GE(s.time().time(), before);
    EXPECT_LE(s.time().time(), std::time(nullptr));
}

TEST_F(ControlTest, SetVerbosityChangesTheMask)
{
    // Starts at 4, the value of LOG_WARNING, so a debug line can only appear because of the
    // request below.
    LogCapture log(4);
    proto::verbosity::Request request;
    request.set_level(proto::verbosity::Request_Level_DEBUG);
    std::string payload = request.SerializeAsString();
    auto reply = call("set_verbosity", &payload);
    EXPECT_EQ(reply.status(), proto::control::Reply_Status_OK);
    EXPECT_FALSE(reply.has_protobuf());
    // The dump of this answer already passes the new mask.
    EXPECT_TRUE(log.contains("<7>    api.rep:  08 00 ")) << log.text();
    // The request arrived under the old mask, so its own dump must be missing.
    EXPECT_FALSE(log.contains("api.req")) << log.text();

    request.set_level(proto::verbosity::Request_Level_WARNING);
    payload = request.SerializeAsString();
    EXPECT_EQ(call("set_verbosity", &payload).status(), proto::control::Reply_Status_OK);
    // The request that lowers the level still arrives under the debug mask, so whatever it logged
    // is dropped before the silent call is checked.
    log.clear();
    call("get_version");
    EXPECT_EQ(log.text(), "");
}

TEST_F(ControlTest, VerbosityLevelsOutsideTheEnumFollowRadiodsRule)
{
    // Read as radiod reads them: above debug counts as debug, below emergency is no level.
    const struct {
        // Wire bytes written by hand, as several cases are malformed or hold values the generated
        // enum has no name for.
        std::string bytes;
        proto::control::Reply_Status status;
        bool debug;  // the dump of the answer passes the mask
    } cases[] = {
        {std::string("\x08\x07", 2), proto::control::Reply_Status_OK, true},
        {std::string("\x08\x09", 2), proto::control::Reply_Status_OK, true},
        {std::string("\x08\xff\xff\xff\xff\x07", 6), proto::control::Reply_Status_OK, true},  // INT32_MAX
        {std::string("\x08\x09\x08\x03", 4), proto::control::Reply_Status_OK, false},        // the last one
        {std::string("\x08\x03", 2), proto::control::Reply_Status_OK, false},
        {std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11), proto::control::Reply_Status_BAD_REQUEST,
         false},  // -1
        {std::string("\x08\x80\x80\x80\x80\xf8\xff\xff\xff\xff\x01", 11), proto::control::Reply_Status_BAD_REQUEST,
         false},  // INT32_MIN
        {std::string("\x0a\x01\x07", 3), proto::control::Reply_Status_BAD_REQUEST, false},  // field 1 as bytes
        {std::string("\x10\x07", 2), proto::control::Reply_Status_BAD_REQUEST, false},      // no level
        {std::string("\x08", 1), proto::control::Reply_Status_BAD_REQUEST, false},          // cut short
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        // Each case begins at LOG_WARNING again, so a debug level set by one case does not carry
        // over to the next.
        LogCapture log(LOG_WARNING);
        EXPECT_EQ(call("set_verbosity", &c.bytes).status(), c.status);
        EXPECT_EQ(log.contains("<7>    api.rep:  "), c.debug) << log.text();
        if (c.status == proto::control::Reply_Status_OK)
            continue;
        // A refused level leaves the mask alone.
        log.clear();
        // Had the refused request raised the mask, this call would leave a debug dump in the log.
        call("get_version");
        EXPECT_EQ(log.text(), "");
    }
}

TEST_F(ControlTest, BadRequestsAndUnknownServices)
{
    LogCapture log;
    auto reply = call("set_verbosity");
    EXPECT_EQ(reply.status(), proto::control::Reply_Status_BAD_REQUEST);
    EXPECT_FALSE(reply.has_protobuf());

    reply = call("scan_start");
    EXPECT_EQ(reply.status(), proto::control::Reply_Status_NOT_IMPLEMENTED);
    EXPECT_FALSE(reply.has_protobuf());

    // Each byte has the varint continuation bit set, so the first tag never ends and parsing
    // fails.
    reply = call_raw(std::string("\xFF\xFF\xFF", 3));
    EXPECT_EQ(reply.status(), proto::control::Reply_Status_BAD_REQUEST);
    EXPECT_FALSE(reply.has_protobuf());
    EXPECT_TRUE(log.contains("<3> Failed to de-serialize message\n"));
    reply = call_raw(std::string());  // no service name
    EXPECT_EQ(reply.status(), proto::control::Reply_Status_BAD_REQUEST);

    // The same server and socket still answer normally after the refusals above.
    reply = call("get_version");
    EXPECT_EQ(reply.status(), proto::control::Reply_Status_OK);
}
