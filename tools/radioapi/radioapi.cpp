// radioapi: a client of the radio API over ZeroMQ, for tests and diagnosis.
//
//   radioapi call ENDPOINT SERVICE [REQUEST]   one remote call; prints the status and the reply
//   radioapi sub ENDPOINT [--prefix HEX]... [--count N]
//                                              prints each uplink container, one line each
//   radioapi push ENDPOINT DOWNLINK            sends one downlink container
//   radioapi push ENDPOINT -                   sends one per line of standard input, each
//                                              answered "sent" once gone (one process for many)
//
// Messages are read and written in the protobuf text format; --hex takes REQUEST or DOWNLINK as
// the bytes to send instead. Every wait is bounded by --timeout.
#include "protos/control-rpc.pb.h"
#include "protos/downlink-container.pb.h"
#include "protos/radioapi.h"
#include "protos/uplink-container.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;   // call answered with a status other than OK; message that does not parse
constexpr int kExitUsage = 2;    // bad command line or message text
constexpr int kExitTimeout = 3;  // nothing within the time-out, or a ZeroMQ failure

constexpr int kDefaultTimeoutMs = 5000;
// Set as the socket's receive time-out. A signal that arrives just before a blocking call does not
// interrupt it, but is then seen when the slice ends.
constexpr int kSliceMs = 200;                     // longest single blocking wait, so signals are seen
constexpr size_t kMaxMessageSize = 1024 * 1024;   // larger messages are refused by the socket
constexpr long kMaxCount = 1000000000L;

// The handler does nothing but set this flag; Socket::receive and the input loop of do_push look
// at it between their steps.
volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) { stop_requested = 1; }

void usage(FILE *out)
{
  std::fprintf(out,
               "usage: radioapi [--timeout MS] call ENDPOINT SERVICE [REQUEST] [--hex]\n"
               "       radioapi [--timeout MS] sub ENDPOINT [--prefix HEX]... [--count N]\n"
               "       radioapi [--timeout MS] push ENDPOINT DOWNLINK [--hex]\n"
               "       radioapi --version | --help\n"
               "\n"
               "  call   one remote call; REQUEST is the text of the service's request message;\n"
               "         prints \"status: NAME\" and the reply message as text\n"
               "  sub    prints each uplink container as one line of text; --prefix subscribes to\n"
               "         messages that start with the given bytes (1a: events), default all\n"
               "  push   sends DOWNLINK, the text of a proto.downlink.Container; with DOWNLINK \"-\",\n"
               "         one per line of standard input, each answered \"sent\" once gone, until\n"
               "         the input ends\n"
               "\n"
               "  --timeout MS  bound of every wait (default %d; 0 waits without bound)\n"
               "  --count N     sub ends after N messages\n"
               "  --hex         REQUEST or DOWNLINK is given as hexadecimal bytes, sent as they are\n"
               "\n"
               "exit status: 0 done, 1 status other than OK or a message that does not parse,\n"
               "             2 usage or text error, 3 time-out or ZeroMQ failure\n",
               kDefaultTimeoutMs);
}

struct Options {
  int timeout_ms = kDefaultTimeoutMs;
  // Negative means no limit. Zero can't come from the command line, since parse_options refuses
  // it.
  long count = -1;
  bool hex = false;
  // Raw bytes, already decoded from hexadecimal.
  std::vector<std::string> prefixes;
  // The command itself is args[0], so the size checks in the do_ functions count it: a call with a
  // request has four entries.
  std::vector<std::string> args;  // command and its operands
};

// Takes a whole decimal number from 0 to max and writes *out only on success. "12x", "-1" and the
// empty string fail; leading blanks pass, because strtol skips them.
bool parse_number(const char *text, long max, long *out)
{
  char *end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > max)
    return false;
  *out = v;
  return true;
}

int hex_digit(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// "1a", "0a 02 08 00" or "0a:02": blanks and colons between bytes are ignored.
bool parse_hex(const std::string &text, std::string *out)
{
  // Separators are dropped before the digits are paired, so "1 a" gives the same byte as "1a".
  // Empty text succeeds with no bytes, and an odd number of digits fails.
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != ':')
      digits += c;
  if (digits.size() % 2 != 0)
    return false;
  out->clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    // For "1a", hi is 1 and lo is 10, which gives 1 * 16 + 10 = 26. After a bad digit *out keeps
    // the bytes decoded so far, so callers must not use it when the result is false.
    int hi = hex_digit(digits[i]);
    int lo = hex_digit(digits[i + 1]);
    if (hi < 0 || lo < 0)
      return false;
    *out += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

// Writes the form that parse_hex reads, such as "0a 02", so printed bytes can be given back with
// --hex.
std::string to_hex(const std::string &bytes)
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, because a byte of 0x80 or more in a signed char would give a negative index into
  // digits.
  for (unsigned char c : bytes) {
    if (!out.empty())
      out += ' ';
    out += digits[c >> 4];
    out += digits[c & 0x0f];
  }
  return out;
}

// Returns false after printing what is wrong.
bool parse_options(int argc, char **argv, Options *opt)
{
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the next argument and moves the loop's own i past it, so the value is not read again
    // as an option or operand. It takes the argument as it is, even when that begins with "--".
    auto value = [&](const char *name) -> const char * {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "radioapi: %s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      usage(stdout);
      std::exit(kExitOk);
    } else if (a == "--version") {
      std::printf("radioapi %s\n", RADIOAPI_VERSION);
      std::exit(kExitOk);
    } else if (a == "--timeout") {
      const char *v = value("--timeout");
      long ms = 0;
      // The limit is one day, 86400000 ms, which fits the int that the value is narrowed to below.
      if (v == nullptr || !parse_number(v, 24L * 3600 * 1000, &ms)) {
        // Without a value the lambda has already printed its message, so only a bad value is
        // reported here; the other options do the same.
        if (v)
          std::fprintf(stderr, "radioapi: bad --timeout: %s\n", v);
        return false;
      }
      opt->timeout_ms = static_cast<int>(ms);
    } else if (a == "--count") {
      const char *v = value("--count");
      if (v == nullptr || !parse_number(v, kMaxCount, &opt->count) || opt->count == 0) {
        if (v)
          std::fprintf(stderr, "radioapi: bad --count: %s\n", v);
        return false;
      }
    } else if (a == "--prefix") {
      const char *v = value("--prefix");
      std::string bytes;
      if (v == nullptr || !parse_hex(v, &bytes)) {
        if (v)
          std::fprintf(stderr, "radioapi: bad --prefix (hexadecimal bytes expected): %s\n", v);
        return false;
      }
      opt->prefixes.push_back(bytes);
    } else if (a == "--hex") {
      opt->hex = true;
    } else if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      std::fprintf(stderr, "radioapi: unknown option %s\n", a.c_str());
      return false;
    } else {
      // Operands and options may be mixed in any order. A lone "-" also ends up here, which
      // do_push relies on for reading standard input.
      opt->args.push_back(a);
    }
  }
  return true;
}

class TextErrors : public google::protobuf::io::ErrorCollector {
public:
  // Keeps only the pointer, so the text must outlive the collector; parse_text uses both within
  // one call.
  explicit TextErrors(const char *what) : what_(what) {}
  void AddError(int line, google::protobuf::io::ColumnNumber column, const std::string &message) override
  {
    // The parser counts lines and columns from 0, people from 1.
    std::fprintf(stderr, "radioapi: %s, line %d column %d: %s\n", what_, line + 1, column + 1, message.c_str());
  }

private:
  const char *what_;
};

// Reads message text into m. Required fields may be left out, so that incomplete messages can be
// sent on purpose; that is reported on stderr.
bool parse_text(const std::string &text, const char *what, google::protobuf::Message *m)
{
  TextErrors errors(what);
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errors);
  parser.AllowPartialMessage(true);
  if (!parser.ParseFromString(text, m))
    return false;
  // Only a note: the message is still accepted, and the callers serialize it with
  // SerializePartialAsString, which allows the gaps.
  if (!m->IsInitialized())
    std::fprintf(stderr, "radioapi: note: %s lacks required fields: %s\n", what, m->InitializationErrorString().c_str());
  return true;
}

std::string one_line(const google::protobuf::Message &m)
{
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string out;
  printer.PrintToString(m, &out);
  // The single-line printer ends its text with a blank, which would otherwise trail on every line
  // of output.
  while (!out.empty() && out.back() == ' ')
    out.pop_back();
  return out;
}

// Creates an empty message from its full type name, by way of the types compiled into the program.
// Returns null for a name not found among them; otherwise the caller owns the result.
std::unique_ptr<google::protobuf::Message> new_message(const char *full_name)
{
  const auto *d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  if (d == nullptr)
    return nullptr;
  return std::unique_ptr<google::protobuf::Message>(
    google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// One context and one socket, closed in reverse order.
class Socket {
public:
  // A failure is printed and remembered in ok_ rather than thrown. connect() and set() then return
  // false at once, so callers need to check only the last step of a chain.
  explicit Socket(int type)
  {
    ctx_ = zmq_ctx_new();
    if (ctx_ == nullptr) {
      std::fprintf(stderr, "radioapi: zmq_ctx_new: %s\n", zmq_strerror(errno));
      return;
    }
    sock_ = zmq_socket(ctx_, type);
    if (sock_ == nullptr) {
      std::fprintf(stderr, "radioapi: zmq_socket: %s\n", zmq_strerror(errno));
      return;
    }
    // Has to come before the set() calls, which do nothing while it is false; any of them that
    // fails clears it again.
    ok_ = true;
    // Unsent messages are dropped on closing, so that the destructor does not wait for a peer that
    // never comes. do_push sets a longer time.
    int linger = 0;
    // This option takes a 64-bit value, unlike the other two, which take an int.
    int64_t max_size = kMaxMessageSize;
    set(ZMQ_LINGER, &linger, sizeof linger);
    set(ZMQ_RCVTIMEO, &kSliceMs, sizeof kSliceMs);
    set(ZMQ_MAXMSGSIZE, &max_size, sizeof max_size);
  }
  // The socket goes first, because zmq_ctx_term blocks until every socket of the context is
  // closed. Either pointer may be null after a failed constructor.
  ~Socket()
  {
    if (sock_)
      zmq_close(sock_);
    if (ctx_)
      zmq_ctx_term(ctx_);
  }
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;

  bool ok() const { return ok_; }

  // Options that concern the connection are set before this.
  bool connect(const std::string &endpoint)
  {
    if (!ok_)
      return false;
    if (zmq_connect(sock_, endpoint.c_str()) != 0) {
      std::fprintf(stderr, "radioapi: cannot connect to %s: %s\n", endpoint.c_str(), zmq_strerror(errno));
      ok_ = false;
    }
    return ok_;
  }
  void *get() const { return sock_; }

  // A failed option makes the whole socket unusable, so a later connect() can't go ahead with
  // settings that are only partly applied.
  bool set(int option, const void *value, size_t size)
  {
    if (!ok_)
      return false;
    if (zmq_setsockopt(sock_, option, value, size) != 0) {
      std::fprintf(stderr, "radioapi: zmq_setsockopt %d: %s\n", option, zmq_strerror(errno));
      ok_ = false;
      return false;
    }
    return true;
  }

  enum Result { kReceived, kTimedOut, kStopped, kError };

  // Waits for one message, at most timeout_ms (0: without bound), in slices so that a signal ends
  // the wait.
  Result receive(int timeout_ms, std::string *out)
  {
    // A steady clock, so that a change of the system time neither shortens nor prolongs the wait.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      zmq_msg_t msg;
      zmq_msg_init(&msg);
      // Blocks for one slice at most, then fails with EAGAIN; the loop adds the slices up to the
      // caller's time-out.
      int n = zmq_msg_recv(&msg, sock_, 0);
      if (n >= 0) {
        out->assign(static_cast<const char *>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
        zmq_msg_close(&msg);
        return kReceived;
      }
      // Kept before zmq_msg_close, which may change errno.
      int err = errno;
      zmq_msg_close(&msg);
      // Comes before the error is examined, so that a wait cut short by a signal ends as stopped
      // instead of starting another slice.
      if (stop_requested)
        return kStopped;
      if (err != EAGAIN && err != EINTR) {
        std::fprintf(stderr, "radioapi: receive: %s\n", zmq_strerror(err));
        return kError;
      }
      // Checked only between slices, so the wait can run over by about one slice: with 500 ms,
      // slices end near 200, 400 and 600 ms, and the last one returns kTimedOut.
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (timeout_ms > 0 && waited.count() >= timeout_ms)
        return kTimedOut;
    }
  }

  // Success means that ZeroMQ has taken the message into its queue, not that the peer has received
  // it. EAGAIN appears when the time set by ZMQ_SNDTIMEO has run out.
  bool send(const std::string &bytes)
  {
    if (zmq_send(sock_, bytes.data(), bytes.size(), 0) < 0) {
      if (errno == EAGAIN)
        std::fprintf(stderr, "radioapi: no receiver took the message in time\n");
      else
        std::fprintf(stderr, "radioapi: send: %s\n", zmq_strerror(errno));
      return false;
    }
    return true;
  }

private:
  void *ctx_ = nullptr;
  void *sock_ = nullptr;
  bool ok_ = false;
};

// ZeroMQ connects to an ipc endpoint in the background and keeps trying: a socket file that is
// missing, or that this user may not open, only shows as a wait that ends without a message.
// Says which, when it is so.
void endpoint_hint(const std::string &endpoint)
{
  static const char kIpc[] = "ipc://";
  if (endpoint.compare(0, sizeof kIpc - 1, kIpc) != 0)
    return;
  const std::string path = endpoint.substr(sizeof kIpc - 1);
  struct stat st;
  // The order matters: the type can be judged only once stat has succeeded, and the permission
  // means something only for a socket. Connecting to a Unix socket needs write permission on it.
  // When all three checks pass, nothing is printed.
  if (stat(path.c_str(), &st) != 0)
    std::fprintf(stderr, "radioapi: %s: %s: no program has bound %s (is its daemon running?)\n", path.c_str(),
                 std::strerror(errno), endpoint.c_str());
  else if (!S_ISSOCK(st.st_mode))
    std::fprintf(stderr, "radioapi: %s is not a socket\n", path.c_str());
  else if (access(path.c_str(), W_OK) != 0)
    std::fprintf(stderr, "radioapi: %s: %s: this user may not connect to it\n", path.c_str(), std::strerror(errno));
}

// Each kind of failure gives the same exit status; only the message differs. kError adds none
// here, because receive() has already printed the cause.
int wait_failed(Socket::Result r, int timeout_ms, const char *what, const std::string &endpoint)
{
  if (r == Socket::kTimedOut) {
    std::fprintf(stderr, "radioapi: no %s within %d ms\n", what, timeout_ms);
    endpoint_hint(endpoint);
  } else if (r == Socket::kStopped) {
    std::fprintf(stderr, "radioapi: interrupted\n");
  }
  return kExitTimeout;
}

int do_call(const Options &opt)
{
  if (opt.args.size() < 3 || opt.args.size() > 4) {
    usage(stderr);
    return kExitUsage;
  }
  const std::string &endpoint = opt.args[1];
  const std::string &service = opt.args[2];
  // Null for a service that the table does not know. Such a service can still be called without a
  // request or with --hex, and its reply payload is then printed as bytes.
  const radioapi_service *known = radioapi_service_find(service.c_str());

  proto::control::Request request;
  request.set_service(service);
  if (opt.args.size() == 4) {
    std::string payload;
    if (opt.hex) {
      if (!parse_hex(opt.args[3], &payload)) {
        std::fprintf(stderr, "radioapi: bad hexadecimal request: %s\n", opt.args[3].c_str());
        return kExitUsage;
      }
    } else {
      if (known == nullptr || known->request == nullptr) {
        std::fprintf(stderr, "radioapi: service %s takes no request message (use --hex to send bytes)\n",
                     service.c_str());
        return kExitUsage;
      }
      auto m = new_message(known->request);
      if (m == nullptr || !parse_text(opt.args[3], "request", m.get()))
        return kExitUsage;
      // The partial form goes with parse_text, which lets required fields be missing.
      payload = m->SerializePartialAsString();
    }
    // Reached only when REQUEST was given. Without it the field stays unset, while an empty
    // REQUEST sets it to no bytes.
    request.set_protobuf(payload);
  }

  Socket sock(ZMQ_REQ);
  // A request socket must send before it may receive, so a failed send ends the call here.
  if (!sock.connect(endpoint) || !sock.send(request.SerializeAsString()))
    return kExitTimeout;
  std::string bytes;
  Socket::Result r = sock.receive(opt.timeout_ms, &bytes);
  if (r != Socket::kReceived)
    return wait_failed(r, opt.timeout_ms, "reply", endpoint);

  proto::control::Reply reply;
  if (!reply.ParseFromString(bytes)) {
    std::fprintf(stderr, "radioapi: reply does not parse: %s\n", to_hex(bytes).c_str());
    return kExitFailed;
  }
  std::printf("status: %s\n", proto::control::Reply_Status_Name(reply.status()).c_str());
  // The reply's status decides first. A payload that does not parse as its known type turns even
  // an OK into a failure further down.
  int status = reply.status() == proto::control::Reply::OK ? kExitOk : kExitFailed;
  if (reply.has_protobuf()) {
    // Null when the service is unknown or has no reply type. The bytes are then printed in
    // hexadecimal and the exit status stays as it is.
    auto m = known && known->reply ? new_message(known->reply) : nullptr;
    if (m && m->ParseFromString(reply.protobuf())) {
      std::string text;
      google::protobuf::TextFormat::PrintToString(*m, &text);
      std::fputs(text.c_str(), stdout);
    } else {
      if (m)
        std::fprintf(stderr, "radioapi: reply payload does not parse as %s\n", known->reply);
      std::printf("protobuf: %s\n", to_hex(reply.protobuf()).c_str());
      if (m)
        status = kExitFailed;
    }
  }
  return status;
}

int do_sub(const Options &opt)
{
  if (opt.args.size() != 2) {
    usage(stderr);
    return kExitUsage;
  }
  Socket sock(ZMQ_SUB);
  if (!sock.connect(opt.args[1]))
    return kExitTimeout;
  // A copy, since opt is const and the default is added to it.
  std::vector<std::string> prefixes = opt.prefixes;
  // A subscriber socket receives nothing until it subscribes; an empty prefix matches every
  // message.
  if (prefixes.empty())
    prefixes.emplace_back();
  for (const auto &p : prefixes)
    if (!sock.set(ZMQ_SUBSCRIBE, p.data(), p.size()))
      return kExitTimeout;

  int status = kExitOk;
  // With count at -1 the loop has no end of its own. A message that does not parse counts like any
  // other.
  for (long received = 0; opt.count < 0 || received < opt.count; received++) {
    std::string bytes;
    // The time-out starts afresh for each message, so it bounds the silence between messages and
    // not the whole run.
    Socket::Result r = sock.receive(opt.timeout_ms, &bytes);
    // Here an interrupt is a normal way to end: the result is 0, or 1 if some message did not
    // parse. In do_call an interrupted wait gives 3.
    if (r == Socket::kStopped)
      return status;
    if (r != Socket::kReceived)
      return wait_failed(r, opt.timeout_ms, "message", opt.args[1]);
    proto::uplink::Container c;
    // Missing required fields do not fail this parse. Such a message is printed with a warning on
    // standard error and leaves the exit status alone.
    if (!c.ParsePartialFromString(bytes)) {
      std::fprintf(stderr, "radioapi: message does not parse: %s\n", to_hex(bytes).c_str());
      // Keeps standard output at one line per message, so a reader that counts lines stays in
      // step.
      std::printf("# undecodable: %s\n", to_hex(bytes).c_str());
      status = kExitFailed;
    } else {
      if (!c.IsInitialized())
        std::fprintf(stderr, "radioapi: message lacks required fields: %s\n", c.InitializationErrorString().c_str());
      std::printf("%s\n", one_line(c).c_str());
    }
    // Standard output is usually buffered in blocks when it goes to a pipe, so without this a
    // reader would see messages late.
    std::fflush(stdout);
  }
  return status;
}

// The bytes of one downlink given as text (or as hexadecimal with --hex); false after a message.
bool downlink_bytes(const Options &opt, const std::string &text, std::string *bytes)
{
  // With --hex the bytes are not checked against the message type, so a malformed container can be
  // sent on purpose.
  if (opt.hex) {
    if (!parse_hex(text, bytes)) {
      std::fprintf(stderr, "radioapi: bad hexadecimal downlink: %s\n", text.c_str());
      return false;
    }
    return true;
  }
  proto::downlink::Container c;
  if (!parse_text(text, "downlink", &c))
    return false;
  *bytes = c.SerializePartialAsString();
  return true;
}

int do_push(const Options &opt)
{
  if (opt.args.size() != 3) {
    usage(stderr);
    return kExitUsage;
  }
  // Tested before any decoding, so "-" means standard input with --hex too; the option then
  // applies to each line.
  const bool many = opt.args[2] == "-";
  std::string bytes;
  // A single downlink is decoded before the socket exists, so bad text ends with the usage status
  // without touching the endpoint.
  if (!many && !downlink_bytes(opt, opt.args[2], &bytes))
    return kExitUsage;

  Socket sock(ZMQ_PUSH);
  // Send only once a receiver is connected, and give the message the same bound to leave before
  // the socket closes.
  int immediate = 1;
  // ZMQ_SNDTIMEO takes -1 for a wait without bound, while 0 would return at once: a time-out of
  // 5000 stays 5000, and 0 becomes -1.
  int wait = opt.timeout_ms > 0 ? opt.timeout_ms : -1;
  int linger = opt.timeout_ms;
  // Connecting comes last because the options have to be in place before the connection is made.
  // This linger replaces the 0 set by the constructor.
  if (!sock.set(ZMQ_IMMEDIATE, &immediate, sizeof immediate) || !sock.set(ZMQ_SNDTIMEO, &wait, sizeof wait) ||
      !sock.set(ZMQ_LINGER, &linger, sizeof linger) || !sock.connect(opt.args[1]))
    return kExitTimeout;
  if (!many) {
    // The message may still be queued at this point. Leaving the function destroys the socket, and
    // the linger set above governs how long that waits for it to go out.
    if (sock.send(bytes))
      return kExitOk;
    endpoint_hint(opt.args[1]);
    return kExitTimeout;
  }
  // A test that pushes many downlinks on a busy machine cannot afford a process for each.
  std::string line;
  // The flag is looked at before each line. Blank lines are skipped without a "sent", so a caller
  // that counts answers must not count them.
  while (!stop_requested && std::getline(std::cin, line)) {
    if (line.empty())
      continue;
    // One bad line ends the run, but the lines before it have already been handed over and
    // answered.
    if (!downlink_bytes(opt, line, &bytes))
      return kExitUsage;
    if (!sock.send(bytes)) {
      endpoint_hint(opt.args[1]);
      return kExitTimeout;
    }
    std::printf("sent\n");
    // Lets a program at the other end of a pipe wait for each answer before it writes the next
    // line.
    std::fflush(stdout);
  }
  return kExitOk;
}

} // namespace

int main(int argc, char **argv)
{
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  Options opt;
  if (!parse_options(argc, argv, &opt))
    return kExitUsage;
  if (opt.args.empty()) {
    usage(stderr);
    return kExitUsage;
  }

  // Zeroed flags leave SA_RESTART out, so a signal makes a blocking call return with EINTR instead
  // of resuming, and the stop flag is noticed promptly.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  int status;
  const std::string &command = opt.args[0];
  if (command == "call") {
    status = do_call(opt);
  } else if (command == "sub") {
    status = do_sub(opt);
  } else if (command == "push") {
    status = do_push(opt);
  } else {
    std::fprintf(stderr, "radioapi: unknown command %s\n", command.c_str());
    usage(stderr);
    status = kExitUsage;
  }
  // Comes after the do_ functions have returned, because their messages must be gone before the
  // library frees its shared data.
  google::protobuf::ShutdownProtobufLibrary();
  return status;
}
