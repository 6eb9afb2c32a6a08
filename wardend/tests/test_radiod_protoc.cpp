// The radio API client against an in-process replier: what each remote call sends, what it takes
// from the reply, its result codes, and the unpacking of uplink containers.
#include <gtest/gtest.h>
#include <syslog.h>
#include <zmq.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gwtest/log_capture.h"
#include "protos/control-rpc.pb-c.h"
#include "protos/control-scan.pb-c.h"
#include "protos/control-statistic.pb-c.h"
#include "protos/uplink-container.pb-c.h"
#include "radiod_protoc.h"

namespace {

// A fresh endpoint per replier: a closed socket releases its endpoint only some time later.
std::string next_endpoint() {
  // The counter is raised before use, so the first name ends in 1 and no two repliers in this
  // process share an endpoint.
  static int n = 0;
  return "inproc://radiod-test-" + std::to_string(++n);
}

// The client's log lines on standard error, for the log captures.
const int log_opened = (openlog("test", LOG_PERROR, LOG_USER), 0);

// A null payload leaves has_protobuf at 0, so the field is absent from the wire rather than
// present and empty. The reply borrows the payload bytes, which packing only reads.
std::string pack_reply(int status, const uint8_t* payload, size_t size) {
  Proto__Control__Reply reply = PROTO__CONTROL__REPLY__INIT;
  reply.status = static_cast<Proto__Control__Reply__Status>(status);
  if (payload) {
    reply.has_protobuf = 1;
    reply.protobuf.data = const_cast<uint8_t*>(payload);
    reply.protobuf.len = size;
  }
  // The pack call writes without a size check, so the buffer must first get exactly the packed
  // size. The string is a plain byte buffer here and may hold zero bytes.
  std::string out(proto__control__reply__get_packed_size(&reply), '\0');
  proto__control__reply__pack(&reply, reinterpret_cast<uint8_t*>(&out[0]));
  return out;
}

// One replier on the client's shared context: answers the next request with reply and keeps
// the request.
class Replier {
 public:
  Replier() : endpoint(next_endpoint()) {
    // An inproc endpoint is reachable only within one ZeroMQ context, so the replier must bind on
    // the same context the client connects from.
    radiod_protoc_context_get(&context_);
    socket_ = zmq_socket(context_, ZMQ_REP);
    bound = zmq_bind(socket_, endpoint.c_str()) == 0;
  }
  const std::string endpoint;
  bool bound = false;
  ~Replier() { zmq_close(socket_); }
  // Pair each call with one request(): destroying or reassigning a std::thread that is still
  // joinable ends the program.
  void answer(const std::string& reply) {
    // The socket moves from the test thread to this one. ZeroMQ allows that with a full memory
    // barrier, which starting and joining the thread provide. The reply is captured by value
    // because the caller's string may be a temporary.
    thread_ = std::thread([this, reply] {
      zmq_msg_t msg;
      zmq_msg_init(&msg);
      zmq_msg_recv(&msg, socket_, 0);
      // Unpacking allocates its own copy of the fields, so the request stays valid after the
      // message is closed. It is null if the bytes do not parse.
      request_ = proto__control__request__unpack(nullptr, zmq_msg_size(&msg), static_cast<uint8_t*>(zmq_msg_data(&msg)));
      zmq_msg_close(&msg);
      zmq_send(socket_, reply.data(), reply.size(), 0);
    });
  }
  // Joining makes the thread's write to request_ visible and blocks until a request has arrived
  // and been answered. The caller takes ownership and must free the result.
  Proto__Control__Request* request() {
    thread_.join();
    return request_;
  }

 private:
  void* context_ = nullptr;
  void* socket_ = nullptr;
  std::thread thread_;
  Proto__Control__Request* request_ = nullptr;
};

class RadiodProtoc : public ::testing::Test {
 protected:
  // As a member, the replier is bound before SetUp connects and closed after TearDown has closed
  // the client's socket.
  Replier replier;
  void* socket = nullptr;
  void SetUp() override {
    void* context = nullptr;
    radiod_protoc_context_get(&context);
    ASSERT_TRUE(replier.bound);
    ASSERT_EQ(radiod_protoc_ctrl_connect(context, replier.endpoint.c_str(), &socket), 0);
  }
  void TearDown() override { radiod_protoc_close(socket); }
};

TEST(RadiodProtocAddress, EnvironmentOrDefault) {
  struct {
    const char* variable;
    const char* value;
    int (*get)(char**);
    const char* expected;
  } rows[] = {{"RADIOD_CONTROL_ADDRESS", nullptr, radiod_protoc_ctrl_address, "ipc:///var/run/lora/radiod"},
              {"RADIOD_UPLINK_ADDRESS", nullptr, radiod_protoc_uplink_address, "ipc:///var/run/lora/uplink"},
              {"RADIOD_CONTROL_ADDRESS", "any text", radiod_protoc_ctrl_address, "any text"},
              {"RADIOD_UPLINK_ADDRESS", "tcp://1.2.3.4:5", radiod_protoc_uplink_address, "tcp://1.2.3.4:5"}};
  // A null value means the variable is unset. The getter returns the length with the terminator,
  // so "any text" gives 8 + 1 = 9, and the caller frees the string. The final unsetenv keeps a
  // row's value from reaching later tests.
  for (auto& r : rows) {
    if (r.value) setenv(r.variable, r.value, 1);
    else unsetenv(r.variable);
    char* address = nullptr;
    EXPECT_EQ(r.get(&address), static_cast<int>(strlen(r.expected) + 1));
    EXPECT_STREQ(address, r.expected);
    free(address);
    unsetenv(r.variable);
  }
}

TEST_F(RadiodProtoc, ScanStopReceiverLimit) {
  gwtest::LogCapture log;
  // No replier thread is running yet, so the refusal of 11 must come from the client's own
  // argument check, before any exchange. 10 is still accepted.
  EXPECT_EQ(radiod_protoc_ctrl_spectral_scan_stop(socket, 11), 1);
  EXPECT_TRUE(log.contains("Error with argument receiver Id (11)"));
  replier.answer(pack_reply(0, nullptr, 0));
  EXPECT_EQ(radiod_protoc_ctrl_spectral_scan_stop(socket, 10), 0);
  Proto__Control__Request* r = replier.request();
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->service, "scan_stop");
  // The request is an envelope: its protobuf field holds the packed bytes of a second message,
  // which needs its own unpack and free.
  Proto__Scan__StopRequest* stop = proto__scan__stop_request__unpack(nullptr, r->protobuf.len, r->protobuf.data);
  EXPECT_EQ(stop->receiver_id, 10u);
  proto__scan__stop_request__free_unpacked(stop, nullptr);
  proto__control__request__free_unpacked(r, nullptr);
}

TEST_F(RadiodProtoc, ScanStartSamplesOnlyWhenGiven) {
  const uint32_t frequencies[] = {863000000, 863200000};
  // With 0 the optional field must be left out, with 5 it must be carried. Both rounds use the
  // same connection, and request() joins the first thread before the next answer() starts another.
  for (uint32_t samples : {0u, 5u}) {
    replier.answer(pack_reply(0, nullptr, 0));
    EXPECT_EQ(radiod_protoc_ctrl_spectral_scan_start(socket, 0, frequencies, 2, samples), 0);
    Proto__Control__Request* r = replier.request();
    EXPECT_STREQ(r->service, "scan_start");
    Proto__Scan__StartRequest* s = proto__scan__start_request__unpack(nullptr, r->protobuf.len, r->protobuf.data);
    ASSERT_EQ(s->n_frequencies, 2u);
    EXPECT_EQ(s->frequencies[1], 863200000u);
    EXPECT_EQ(s->has_samples, samples > 0);
    if (samples) {
      EXPECT_EQ(s->samples, samples);
    }
    proto__scan__start_request__free_unpacked(s, nullptr);
    proto__control__request__free_unpacked(r, nullptr);
  }
}

TEST_F(RadiodProtoc, StatisticsTakeUnsignedCountersByName) {
  Proto__Statistic__Reply__Statistic received = PROTO__STATISTIC__REPLY__STATISTIC__INIT;
  received.name = const_cast<char*>("uplink_received");
  // The case tag selects which member of the union is packed, so it must match the value that is
  // set.
  received.statistics_case = PROTO__STATISTIC__REPLY__STATISTIC__STATISTICS_FLOAT;
  received.float_ = 3.5f;
  Proto__Statistic__Reply__Statistic valid = PROTO__STATISTIC__REPLY__STATISTIC__INIT;
  valid.name = const_cast<char*>("uplink_valid");
  valid.statistics_case = PROTO__STATISTIC__REPLY__STATISTIC__STATISTICS_UNSIGNED_INT;
  valid.unsigned_int = 41;
  Proto__Statistic__Reply__Statistic other = valid;
  other.name = const_cast<char*>("radio_temperature");
  Proto__Statistic__Reply__Statistic* entries[] = {&received, &valid, &other};
  Proto__Statistic__Reply stats = PROTO__STATISTIC__REPLY__INIT;
  stats.n_statistics = 3;
  stats.statistics = entries;
  std::vector<uint8_t> payload(proto__statistic__reply__get_packed_size(&stats));
  proto__statistic__reply__pack(&stats, payload.data());
  replier.answer(pack_reply(0, payload.data(), payload.size()));
  // The counters start at nonzero values so that an untouched one can be told from one that was
  // cleared.
  radiod_counters c{};
  c.uplink_received = 7;
  c.downlink_scheduled = 9;
  gwtest::LogCapture log;
  EXPECT_EQ(radiod_protoc_ctrl_statistics(socket, &c), 0);
  proto__control__request__free_unpacked(replier.request(), nullptr);
  EXPECT_EQ(c.uplink_valid, 41u);
  EXPECT_EQ(c.uplink_received, 7u) << "a float is not stored";
  EXPECT_EQ(c.downlink_scheduled, 9u) << "a counter the reply does not name keeps its value";
  EXPECT_TRUE(log.contains("Type of statsData->value (uplink_received) not handled or unknown !"));
}

TEST_F(RadiodProtoc, StatusCodesAndOversizedReply) {
  // Statuses 1, 2 and 3 come back as 10, 11 and 12, that is status + 9. The 5000-byte reply gives
  // 8, and two 0xff bytes, an unfinished varint, give 9.
  struct {
    std::string reply;
    int code;
  } rows[] = {{pack_reply(2, nullptr, 0), 11},
              {pack_reply(1, nullptr, 0), 10},
              {pack_reply(3, nullptr, 0), 12},
              {std::string(5000, '\x08'), 8},
              {"\xff\xff", 9}};
  for (auto& r : rows) {
    replier.answer(r.reply);
    // Starting at 1 shows that the client clears the flag even though each row ends in an error.
    int busy = 1;
    EXPECT_EQ(radiod_protoc_ctrl_spectral_scan_status(socket, 0, &busy), r.code);
    EXPECT_EQ(busy, 0);
    // The next row uses the same socket, so a failed call must leave it ready for another request.
    proto__control__request__free_unpacked(replier.request(), nullptr);
  }
}

std::vector<uint8_t> pack_container(const Proto__Uplink__Container& c) {
  std::vector<uint8_t> out(proto__uplink__container__get_packed_size(&c));
  proto__uplink__container__pack(&c, out.data());
  return out;
}

TEST(RadiodProtocUplink, Kinds) {
  Proto__Scan__Uplink scan = PROTO__SCAN__UPLINK__INIT;
  scan.receiver_id = 2;
  scan.microseconds = 123456;
  scan.base_frequency = 863000000;
  Proto__Uplink__Container c = PROTO__UPLINK__CONTAINER__INIT;
  c.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_SCAN;
  c.scan = &scan;
  auto bytes = pack_container(c);
  // A protobuf tag is the field number shifted left by 3 plus the wire type: (4 << 3) | 2 = 0x22,
  // field 4 with a length. The kind reported below is that field number.
  EXPECT_EQ(bytes[0], 0x22);
  int kind = 0;
  radiod_scan_result* result = nullptr;
  ASSERT_EQ(radiod_protoc_uplink_process_message(bytes.data(), static_cast<int>(bytes.size()), &kind, nullptr, &result), 4);
  EXPECT_EQ(kind, 4);
  EXPECT_EQ(result->receiver_id, 2u);
  // Parts absent from the message come back as null pointers, so a reader of the result must check
  // them. The result is heap memory, released with radiod_protoc_scan_free.
  EXPECT_EQ(result->start_time, nullptr);
  EXPECT_EQ(result->scans, nullptr);
  radiod_protoc_scan_free(result);

  Proto__Event__System system = PROTO__EVENT__SYSTEM__INIT;
  system.event = PROTO__EVENT__SYSTEM__EVENT__SCAN_STOPPED;
  Proto__Event__Uplink event = PROTO__EVENT__UPLINK__INIT;
  event.events_case = PROTO__EVENT__UPLINK__EVENTS_SYSTEM;
  event.system = &system;
  // The message pointers share a union, so setting the event replaces the scan pointer. The tag
  // has to change with it.
  c.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_EVENT;
  c.event = &event;
  bytes = pack_container(c);
  int value = -1;
  EXPECT_EQ(radiod_protoc_uplink_process_message(bytes.data(), static_cast<int>(bytes.size()), &kind, &value, nullptr), 3);
  EXPECT_EQ(value, PROTO__EVENT__SYSTEM__EVENT__SCAN_STOPPED);
  // The same bytes that gave 3 give 2 when there is no place to store the event value.
  EXPECT_EQ(radiod_protoc_uplink_process_message(bytes.data(), static_cast<int>(bytes.size()), &kind, nullptr, nullptr), 2);

  // 0x0A is field 1 with a length, 2 the length, and 08 01 the inner field 1 with value 1. The
  // kind is set to 1 even though both output pointers are null.
  const uint8_t lora[] = {0x0A, 0x02, 0x08, 0x01};   // a LoRa uplink with message id 1
  EXPECT_EQ(radiod_protoc_uplink_process_message(lora, 4, &kind, nullptr, nullptr), 7);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(radiod_protoc_uplink_process_message(lora, 0, &kind, nullptr, nullptr), 2);
  // Each 0xff has the continuation bit set, so the first tag never ends and parsing fails with 1.
  // That differs from the 2 for a length of zero above.
  const uint8_t garbage[] = {0xff, 0xff, 0xff};
  EXPECT_EQ(radiod_protoc_uplink_process_message(garbage, 3, &kind, nullptr, nullptr), 1);
}

}  // namespace
