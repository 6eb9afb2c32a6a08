// radioapi against in-test peers: a publisher, a remote-call server and a downlink receiver,
// each on an ipc endpoint in a private temporary directory.
#include "protos/control-rpc.pb.h"
#include "protos/control-scan.pb.h"
#include "protos/control-statistic.pb.h"
#include "protos/control-version.pb.h"
#include "protos/downlink-container.pb.h"
#include "protos/uplink-container.pb.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <zmq.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Bounds every blocking send and receive on sockets made by bind(), so a program that never
// connects makes the test fail after five seconds instead of hanging it.
constexpr int kPeerWaitMs = 5000;

// The program under test, run with stdout captured (and, with `input`, that on its stdin).
class Radioapi {
public:
  // Starts the program and returns while it is still running, so a test can play the peer before
  // it calls finish(). The argument strings need no copying: the forked child has its own image of
  // them until execv replaces it.
  explicit Radioapi(const std::vector<std::string> &args, const std::string *input = nullptr)
  {
    int fds[2], errs[2], in[2] = {-1, -1};
    // Close-on-exec matters because dup2 copies lack the flag: after execv the child keeps only
    // its standard streams. Otherwise it would inherit the write end of its own stdin pipe and
    // never see end of input.
    if (pipe2(fds, O_CLOEXEC) != 0 || pipe2(errs, O_CLOEXEC) != 0 || (input && pipe2(in, O_CLOEXEC) != 0))
      throw std::runtime_error("pipe2");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      dup2(errs[1], STDERR_FILENO);
      if (input)
        dup2(in[0], STDIN_FILENO);
      std::vector<char *> argv;
      argv.push_back(const_cast<char *>(RADIOAPI_PATH));
      for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
      // execv finds the end of the argument list by this null pointer.
      argv.push_back(nullptr);
      execv(RADIOAPI_PATH, argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process, and 127 matches no status the tests expect.
      _exit(127);
    }
    // The parent must drop its write ends, or the reads in finish() would wait for an end of file
    // that never comes, even after the child has exited.
    close(fds[1]);
    close(errs[1]);
    out_ = fds[0];
    err_ = errs[0];
    if (input) {
      close(in[0]);
      // The whole input is written before any output is read, so it has to stay small enough for
      // the pipes; the tests pass a few lines.
      if (write(in[1], input->data(), input->size()) != static_cast<ssize_t>(input->size()))
        throw std::runtime_error("write");
      // Closing the write end is what gives the program end of file on stdin.
      close(in[1]);
    }
  }
  ~Radioapi()
  {
    if (out_ >= 0)
      close(out_);
    if (err_ >= 0)
      close(err_);
    // Covers a test that returned early through a failed ASSERT before finish(): the child is
    // killed and then reaped. After finish() the pid must not be signalled, since the system may
    // have given it to another process.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Reads stdout, then stderr (a few lines), to their ends and returns the exit status (-1 when
  // killed by a signal).
  int finish()
  {
    char buf[4096];
    ssize_t n;
    // The streams are read one after the other, so stderr has to fit in its pipe until stdout
    // closes; a child blocked on a full stderr pipe would never end its stdout.
    while ((n = read(out_, buf, sizeof buf)) > 0)
      output_.append(buf, static_cast<size_t>(n));
    while ((n = read(err_, buf, sizeof buf)) > 0)
      errors_.append(buf, static_cast<size_t>(n));
    int status = 0;
    // Waiting comes after draining, because a child stuck writing to a full pipe could not exit.
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Output and errors are empty until finish() has collected them.
  const std::string &output() const { return output_; }
  const std::string &errors() const { return errors_; }
  // The newline ending the last line adds no empty element: "sent\nsent\n" gives two lines.
  std::vector<std::string> lines() const
  {
    std::vector<std::string> out;
    std::istringstream in(output_);
    for (std::string line; std::getline(in, line);)
      out.push_back(line);
    return out;
  }

private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
  std::string output_, errors_;
};

// Gives each test its own directory and ZeroMQ context. Sockets from bind() belong to the fixture
// and stay bound until TearDown(), so a test that needs several peers of one kind must give each
// its own endpoint name.
class RadioapiTest : public testing::Test {
protected:
  void SetUp() override
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "radioapi.XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so dir_ may be set only after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ctx_ = zmq_ctx_new();
  }
  void TearDown() override
  {
    // Every socket has to be closed before zmq_ctx_term, which blocks while any is open. The
    // directory goes last, since the ipc socket files lie in it.
    for (void *s : sockets_)
      zmq_close(s);
    zmq_ctx_term(ctx_);
    std::filesystem::remove_all(dir_);
  }

  std::string endpoint(const char *name) const { return "ipc://" + dir_ + "/" + name; }

  void *bind(int type, const std::string &endpoint)
  {
    void *s = zmq_socket(ctx_, type);
    // Zero linger discards unsent messages on close, so TearDown() cannot hang on a peer that has
    // gone.
    int linger = 0;
    int timeout = kPeerWaitMs;
    zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(s, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    zmq_setsockopt(s, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
    // EXPECT rather than ASSERT, as ASSERT can only be used in functions returning void.
    EXPECT_EQ(zmq_bind(s, endpoint.c_str()), 0) << zmq_strerror(errno);
    sockets_.push_back(s);
    return s;
  }

  static bool receive(void *s, std::string *out)
  {
    char buf[65536];
    int n = zmq_recv(s, buf, sizeof buf, 0);
    // zmq_recv returns -1 on a timeout, and the full message length even when it cut the message
    // to fit; a length above the buffer size therefore means truncated data and counts as failure.
    if (n < 0 || static_cast<size_t>(n) > sizeof buf)
      return false;
    out->assign(buf, static_cast<size_t>(n));
    return true;
  }
  // A failed ASSERT here marks the test as failed but returns only from send(); the caller carries
  // on.
  static void send(void *s, const std::string &bytes) { ASSERT_GE(zmq_send(s, bytes.data(), bytes.size(), 0), 0); }

  std::string dir_;
  void *ctx_ = nullptr;
  std::vector<void *> sockets_;
};

proto::uplink::Container container(const char *text)
{
  proto::uplink::Container c;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &c)) << text;
  return c;
}

TEST_F(RadioapiTest, SubWithEventPrefixPrintsOnlyEvents)
{
  // XPUB, unlike PUB, lets the test read subscriptions as messages, which tells it when the
  // program has joined.
  void *pub = bind(ZMQ_XPUB, endpoint("uplink"));
  Radioapi sub({"sub", endpoint("uplink"), "--prefix", "1a", "--count", "3"});

  // The subscription arrives before anything is published, so nothing is lost to a late join.
  std::string subscription;
  ASSERT_TRUE(receive(pub, &subscription));
  // A subscription message is the byte 1 followed by the prefix. The prefix 0x1a is 3 << 3 | 2,
  // the protobuf tag of a length-delimited field 3, with which the test expects a serialized event
  // to begin.
  EXPECT_EQ(subscription, std::string("\x01\x1a", 2));

  const char *published[] = {
    "lora { message_id: 1 data { payload: \"a\" } }",
    "event { system { event: STARTED } }",
    "gfsk { message_id: 2 }",
    "scan { receiver_id: 0 microseconds: 10 base_frequency: 868000000 }",
    "event { transmission { message_id: 5 transmission_id: 1 status: TRANSMITTED power: 14 } }",
    "lora { message_id: 3 }",
    "event { system { event: SCAN_STOPPED } }",
  };
  for (const char *text : published)
    send(pub, container(text).SerializeAsString());

  // Three of the seven messages are events, the last one included, so the count of 3 is met
  // exactly there and the program ends with 0.
  ASSERT_EQ(sub.finish(), 0);
  const auto lines = sub.lines();
  ASSERT_EQ(lines.size(), 3u) << sub.output();
  EXPECT_EQ(lines[0], "event { system { event: STARTED } }");
  EXPECT_EQ(lines[1], "event { transmission { message_id: 5 transmission_id: 1 status: TRANSMITTED power: 14 } }");
  EXPECT_EQ(lines[2], "event { system { event: SCAN_STOPPED } }");
}

TEST_F(RadioapiTest, SubEndsWithTimeOutWhenFewerMessagesCome)
{
  void *pub = bind(ZMQ_XPUB, endpoint("uplink"));
  Radioapi sub({"--timeout", "300", "sub", endpoint("uplink"), "--count", "3"});
  std::string subscription;
  ASSERT_TRUE(receive(pub, &subscription));
  // Without --prefix the prefix is empty, leaving just the subscribe byte.
  EXPECT_EQ(subscription, std::string("\x01", 1));  // everything
  send(pub, container("lora { message_id: 1 }").SerializeAsString());
  // Both bytes have the varint continuation bit set, so the first field tag never ends and parsing
  // must fail.
  send(pub, "\xff\xff");  // not a container
  // Two messages cannot satisfy a count of 3, so the 300 ms run out; 3 is the exit status for a
  // time-out.
  EXPECT_EQ(sub.finish(), 3);
  ASSERT_EQ(sub.lines().size(), 2u) << sub.output();
  EXPECT_EQ(sub.lines()[0], "lora { message_id: 1 }");
  EXPECT_EQ(sub.lines()[1], "# undecodable: ff ff");
}

// One remote call against a server that checks the request and answers with a canned reply.
struct CallCase {
  const char *name;
  std::vector<std::string> args;  // after the endpoint
  // Returns void, so it may use ASSERT. A failed one ends only the check, and the reply is still
  // sent.
  std::function<void(const proto::control::Request &)> check;
  std::function<proto::control::Reply()> reply;
  // 0 when the server answers OK, 1 when it answers with another status.
  int status;
  // The exact stdout: the status line, then any reply payload as multi-line text format.
  const char *output;
};

// The payload travels as serialized bytes nested in the reply. A null payload leaves that field
// unset, which is not the same as setting it to empty.
proto::control::Reply reply_with(proto::control::Reply::Status status, const google::protobuf::Message *payload)
{
  proto::control::Reply r;
  r.set_status(status);
  if (payload)
    r.set_protobuf(payload->SerializeAsString());
  return r;
}

const CallCase call_cases[] = {
  {"get_version",
   {"get_version"},
   [](const proto::control::Request &r) {
     EXPECT_EQ(r.service(), "get_version");
     // With no request text the field must be absent, not present and empty.
     EXPECT_FALSE(r.has_protobuf());
   },
   [] {
     proto::version::Reply v;
     v.set_version("radiod 1.0.0");
     return reply_with(proto::control::Reply::OK, &v);
   },
   0, "status: OK\nversion: \"radiod 1.0.0\"\n"},
  {"scan_start",
   {"scan_start", "receiver_id: 1 frequencies: 868100000 frequencies: 868300000"},
   [](const proto::control::Request &r) {
     EXPECT_EQ(r.service(), "scan_start");
     proto::scan::StartRequest s;
     ASSERT_TRUE(s.ParseFromString(r.protobuf()));
     EXPECT_EQ(s.receiver_id(), 1u);
     ASSERT_EQ(s.frequencies_size(), 2);
     EXPECT_EQ(s.frequencies(1), 868300000u);
     // An optional field missing from the text must stay unset in the request.
     EXPECT_FALSE(s.has_samples());
   },
   [] { return reply_with(proto::control::Reply::OK, nullptr); }, 0, "status: OK\n"},
  {"get_statistics",
   {"get_statistics"},
   [](const proto::control::Request &r) { EXPECT_FALSE(r.has_protobuf()); },
   [] {
     proto::statistic::Reply s;
     auto *e = s.add_statistics();
     e->set_name("rx_ok");
     e->set_unsigned_int(12);
     return reply_with(proto::control::Reply::OK, &s);
   },
   0, "status: OK\nstatistics {\n  name: \"rx_ok\"\n  unsigned_int: 12\n}\n"},
  {"unknown service",
   {"Get_Version"},
   [](const proto::control::Request &r) { EXPECT_EQ(r.service(), "Get_Version"); },
   [] { return reply_with(proto::control::Reply::NOT_IMPLEMENTED, nullptr); }, 1, "status: NOT_IMPLEMENTED\n"},
  {"raw request bytes",
   {"scan_stop", "08 07", "--hex"},
   [](const proto::control::Request &r) { EXPECT_EQ(r.protobuf(), std::string("\x08\x07", 2)); },
   [] { return reply_with(proto::control::Reply::BAD_REQUEST, nullptr); }, 1, "status: BAD_REQUEST\n"},
};

TEST_F(RadioapiTest, CallPrintsStatusAndReply)
{
  int n = 0;
  for (const auto &cc : call_cases) {
    SCOPED_TRACE(cc.name);
    // A fresh endpoint per case ("control0", "control1" and so on), because the earlier REP
    // sockets remain bound until TearDown().
    const std::string ep = endpoint(("control" + std::to_string(n++)).c_str());
    void *rep = bind(ZMQ_REP, ep);
    std::vector<std::string> args = {"call", ep};
    args.insert(args.end(), cc.args.begin(), cc.args.end());
    Radioapi call(args);

    std::string bytes;
    ASSERT_TRUE(receive(rep, &bytes));
    proto::control::Request request;
    ASSERT_TRUE(request.ParseFromString(bytes));
    cc.check(request);
    // The reply has to go out before finish(), which blocks until the program exits. A REP socket
    // also allows a send only after a receive.
    send(rep, cc.reply().SerializeAsString());

    EXPECT_EQ(call.finish(), cc.status);
    EXPECT_EQ(call.output(), cc.output);
  }
}

TEST_F(RadioapiTest, FailuresBeforeAnyPeerAnswers)
{
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Nothing binds "nobody". Well-formed requests wait out the 300 ms and end with 3; the rest are
  // usage or input errors that end with 2, such as an unknown field, an odd number of hex digits,
  // a negative count, an unknown command or no arguments.
  const Case cases[] = {
    {{"--timeout", "300", "call", endpoint("nobody"), "get_version"}, 3},
    {{"--timeout", "300", "push", endpoint("nobody"), "lora { message_id: 1 payload: \"\" required_transmissions: 1 }"}, 3},
    {{"call", endpoint("nobody"), "scan_start", "receiver: 1"}, 2},
    {{"call", endpoint("nobody"), "get_version", "version: \"x\""}, 2},
    {{"push", endpoint("nobody"), "lora { message_id: }"}, 2},
    {{"sub", endpoint("nobody"), "--prefix", "1"}, 2},
    {{"sub", endpoint("nobody"), "--count", "-1"}, 2},
    {{"listen", endpoint("nobody")}, 2},
    {{}, 2},
  };
  for (const auto &c : cases) {
    Radioapi r(c.args);
    EXPECT_EQ(r.finish(), c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(r.output(), "");
  }
}

// A wait that ends without a message says why when the ipc endpoint's socket file is the cause: it
// does not exist (the daemon is not running), or is no socket. A bound endpoint that stays silent
// gets no such line.
TEST_F(RadioapiTest, TimeOutNamesAMissingSocket)
{
  const std::string file = endpoint("file");
  // Puts a regular file where the socket would be. The temporary stream closes at the end of the
  // statement, so the text is on disk before the program runs.
  std::ofstream(file.substr(6)) << "not a socket\n";
  // Bound but never read or answered, so the call times out although its socket file exists.
  bind(ZMQ_REP, endpoint("silent"));
  const std::string downlink = "lora { message_id: 1 payload: \"\" required_transmissions: 1 }";
  const struct {
    std::vector<std::string> args;
    std::string first, hint;
  } cases[] = {
    {{"call", endpoint("nobody"), "get_version"}, "radioapi: no reply within 300 ms\n",
     "radioapi: " + endpoint("nobody").substr(6) + ": No such file or directory: no program has bound " +
       endpoint("nobody") + " (is its daemon running?)\n"},
    {{"sub", endpoint("nobody")}, "radioapi: no message within 300 ms\n",
     "radioapi: " + endpoint("nobody").substr(6) + ": No such file or directory: no program has bound " +
       endpoint("nobody") + " (is its daemon running?)\n"},
    {{"push", endpoint("nobody"), downlink}, "radioapi: no receiver took the message in time\n",
     "radioapi: " + endpoint("nobody").substr(6) + ": No such file or directory: no program has bound " +
       endpoint("nobody") + " (is its daemon running?)\n"},
    {{"call", file, "get_version"}, "radioapi: no reply within 300 ms\n",
     "radioapi: " + file.substr(6) + " is not a socket\n"},
    {{"call", endpoint("silent"), "get_version"}, "radioapi: no reply within 300 ms\n", ""},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"--timeout", "300"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Radioapi r(args);
    EXPECT_EQ(r.finish(), 3) << testing::PrintToString(args);
    // Compares all of stderr, so the empty hint of the last case proves that no extra line is
    // printed.
    EXPECT_EQ(r.errors(), c.first + c.hint) << testing::PrintToString(args);
  }
}

TEST_F(RadioapiTest, PushSendsOneDownlinkContainer)
{
  void *pull = bind(ZMQ_PULL, endpoint("downlink"));
  const char *text =
    "lora { message_id: 7 payload: \"ab\" required_transmissions: 1 configurations { radio_id: 0 "
    "frequency: 869525000 bandwidth: BW_125K spreading_factor: SF_9 "
    "timings { transmission_id: 1 priority: 1 counter: 1000 } } }";
  Radioapi push({"push", endpoint("downlink"), text});
  std::string bytes;
  ASSERT_TRUE(receive(pull, &bytes));
  EXPECT_EQ(push.finish(), 0);

  proto::downlink::Container got;
  ASSERT_TRUE(got.ParseFromString(bytes));
  proto::downlink::Container want;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &want));
  // Byte equality with the same text parsed here shows that nothing was added, lost or changed on
  // the way.
  EXPECT_EQ(bytes, want.SerializeAsString());
  EXPECT_EQ(got.lora().configurations(0).timings(0).counter(), 1000u);
}

TEST_F(RadioapiTest, PushSendsEachLineOfItsInputInOrder)
{
  void *pull = bind(ZMQ_PULL, endpoint("downlink"));
  std::string input;
  for (int id = 1; id <= 3; id++)
    input += "lora { message_id: " + std::to_string(id) + " payload: \"\" required_transmissions: 1 }\n";
  // The argument "-" makes push take its messages from stdin, one per line.
  Radioapi push({"push", endpoint("downlink"), "-"}, &input);
  for (unsigned id = 1; id <= 3; id++) {
    std::string bytes;
    ASSERT_TRUE(receive(pull, &bytes));
    proto::downlink::Container got;
    ASSERT_TRUE(got.ParseFromString(bytes));
    EXPECT_EQ(got.lora().message_id(), id);
  }
  EXPECT_EQ(push.finish(), 0);
  // One "sent" line is printed for each message.
  EXPECT_EQ(push.lines(), (std::vector<std::string>{"sent", "sent", "sent"}));

  std::string bad = "lora { message_id: }\n";
  Radioapi refused({"push", endpoint("downlink"), "-"}, &bad);
  EXPECT_EQ(refused.finish(), 2) << "a line that does not parse ends it";
}

TEST_F(RadioapiTest, PushSendsRawBytes)
{
  void *pull = bind(ZMQ_PULL, endpoint("downlink"));
  Radioapi push({"push", endpoint("downlink"), "0a 02 08 01", "--hex"});
  std::string bytes;
  ASSERT_TRUE(receive(pull, &bytes));
  EXPECT_EQ(push.finish(), 0);
  // Hex input is sent as the four bytes it spells, with the spaces dropped.
  EXPECT_EQ(bytes, std::string("\x0a\x02\x08\x01", 4));
}

} // namespace

// --version and --help answer on standard output at once, as the other programs of the gateway do.
TEST_F(RadioapiTest, VersionAndHelpAnswerOnStandardOutput)
{
  struct Case {
    std::vector<std::string> args;
    std::string starts;
  };
  const Case cases[] = {
    {{"--version"}, "radioapi "},
    {{"--help"}, "usage: radioapi"},
    {{"-h"}, "usage: radioapi"},
  };
  for (const auto &c : cases) {
    Radioapi r(c.args);
    EXPECT_EQ(r.finish(), 0) << testing::PrintToString(c.args);
    // Compares only the leading characters, so the version number and the rest of the help text
    // may change. Output shorter than the expected start still fails.
    EXPECT_EQ(r.output().compare(0, c.starts.size(), c.starts), 0) << r.output();
  }
}
