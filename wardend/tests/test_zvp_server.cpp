// The zvp socket server in this process, on a socket inside a private temporary directory: the
// handshake as a client sees it, the connections it drops, and what a sender may not send.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_log_capture.h"
#include "wardend_test_util.h"
#include "zvp_frame.h"
#include "zvp_server.h"

namespace {

constexpr int kDeadlineMs = 10000;   // generous: the events come in milliseconds

struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  int link_ups = 0;
  std::vector<std::string> elements;
  void (*on_snmp)() = nullptr;   // run on the receive thread for each snmp element

  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(kDeadlineMs), pred);
  }
};

void on_element(void* user, const char* name, const char**) {
  Events* e = static_cast<Events*>(user);
  {
    std::lock_guard<std::mutex> lock(e->mutex);
    e->elements.emplace_back(name);
    e->changed.notify_all();
  }
  if (e->on_snmp && std::string(name) == "snmp") e->on_snmp();
}

void on_link_up(void* user) {
  Events* e = static_cast<Events*>(user);
  std::lock_guard<std::mutex> lock(e->mutex);
  ++e->link_ups;
  e->changed.notify_all();
}

struct Client {
  int fd = -1;
  explicit Client(const std::string& path) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~Client() {
    if (fd >= 0) close(fd);
  }
  bool write_all(const std::string& bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The next frame's text; "" with closed set when the server closed the connection first.
  std::string next_frame(bool* closed) {
    *closed = false;
    while (true) {
      if (!pending_.empty()) return take();
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, kDeadlineMs) != 1) return "timeout";
      size_t room = 0;
      char* space = vos_frame_rx_space(&held_, &room);
      const ssize_t n = recv(fd, space, room, 0);
      if (n <= 0) {
        *closed = true;
        return "";
      }
      vos_frame_rx_commit(&held_, static_cast<size_t>(n), collect, this);
    }
  }
  bool closed_by_server() {
    bool closed = false;
    while (!closed) {
      const std::string f = next_frame(&closed);
      if (f == "timeout") return false;
      if (!closed) unexpected.push_back(f);
    }
    return true;
  }
  std::vector<std::string> unexpected;

 private:
  static int collect(void* user, const char* text, size_t) {
    static_cast<Client*>(user)->pending_.emplace_back(text);
    return 1;
  }
  std::string take() {
    std::string f = pending_.front();
    pending_.erase(pending_.begin());
    return f;
  }
  vos_frame_rx held_{{}, 0, VOS_FRAME_AT_NUL};
  std::vector<std::string> pending_;
};

std::string frame(const std::string& text) {
  return text + '\n' + '\0';
}

const std::string kRequest = "<?xml version=\"1.0\"?><authsocket app=\"161\" login=\"peer\" passwd=\"secret\" />";
const std::string kAnswer = "<?xml version=\"1.0\"?><authsocket res=\"ok\" />";
const std::string kEnvelope = "<?xml version=\"1.0\"?><zvp to=\"230\" mode=\"connected\"><snmp feature=\"system\"/></zvp>";

struct Server {
  TempDir dir;
  Events events;
  zvp_server* server = nullptr;
  std::string path;
  explicit Server(int handshake_ms = kDeadlineMs) {
    path = dir.file("zvpsocket");
    zvp_server_config config{};
    config.path = path.c_str();
    snprintf(config.auth.login, sizeof config.auth.login, "%s", "ward");
    snprintf(config.auth.peer_login, sizeof config.auth.peer_login, "%s", "peer");
    snprintf(config.auth.peer_password, sizeof config.auth.peer_password, "%s", "secret");
    config.handshake_timeout_ms = handshake_ms;
    config.on_element = on_element;
    config.on_link_up = on_link_up;
    config.user = &events;
    server = zvp_server_start(&config);
  }
  ~Server() { zvp_server_stop(server); }
  void handshake(Client& c) {
    ASSERT_TRUE(c.write_all(frame(kRequest)));
    bool closed = false;
    EXPECT_EQ(c.next_frame(&closed), "<?xml version=\"1.0\"?><authsocket app=\"230\" login=\"ward\" />");
    EXPECT_EQ(c.next_frame(&closed), kAnswer);
    const int before = events.link_ups;
    ASSERT_TRUE(c.write_all(frame(kAnswer)));
    EXPECT_TRUE(events.wait([&] { return events.link_ups == before + 1; }));
  }
};

TEST(ZvpServer, HandshakeThenMessagesReachTheCaller) {
  Server s;
  ASSERT_NE(s.server, nullptr);
  Client c(s.path);
  ASSERT_GE(c.fd, 0);
  s.handshake(c);
  // Sent one byte at a time: the frame is handled once, whole.
  for (char ch : frame(kEnvelope)) ASSERT_TRUE(c.write_all(std::string(1, ch)));
  EXPECT_TRUE(s.events.wait([&] { return s.events.elements.size() == 2; }));
  EXPECT_EQ(s.events.elements, (std::vector<std::string>{"zvp", "snmp"}));
  EXPECT_EQ(zvp_server_send(s.server, "<?xml version=\"1.0\"?><zvp to=\"161\" mode=\"connected\"></zvp>"), 1);
  bool closed = false;
  EXPECT_EQ(c.next_frame(&closed), "<?xml version=\"1.0\"?><zvp to=\"161\" mode=\"connected\"></zvp>");
}

TEST(ZvpServer, DropsClientsThatDoNotAuthenticate) {
  struct Case { const char* name; std::string stream; };
  const Case cases[] = {
      {"wrong password", frame("<?xml version=\"1.0\"?><authsocket app=\"161\" login=\"peer\" passwd=\"secreT\" />")},
      {"no password", frame("<?xml version=\"1.0\"?><authsocket app=\"161\" login=\"peer\" />")},
      {"envelope before the request", frame(kEnvelope)},
      {"stop request before the request", frame("<?xml version=\"1.0\"?><stopreq />")},
      {"answer then envelope", frame(kAnswer) + frame(kEnvelope)},
      {"5001 bytes without newline", std::string(ZVP_FRAME_MAX + 1, 'x')},
      {"not XML", frame("<authsocket")},
  };
  Server s;
  ASSERT_NE(s.server, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(s.path);
    ASSERT_GE(client.fd, 0);
    client.write_all(c.stream);
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_TRUE(client.unexpected.empty());
  }
  EXPECT_EQ(s.events.link_ups, 0);
  EXPECT_TRUE(s.events.elements.empty());
  // The server listens again and a proper client gets through.
  Client good(s.path);
  ASSERT_GE(good.fd, 0);
  s.handshake(good);
}

// A malformed frame of an authenticated client ends the connection; the log shows the byte at
// fault and the text, without the secret it carried.
TEST(ZvpServer, MalformedFrameLoggedWithoutItsSecrets) {
  AppLogCapture log;
  Server s;
  ASSERT_NE(s.server, nullptr);
  Client c(s.path);
  ASSERT_GE(c.fd, 0);
  s.handshake(c);
  ASSERT_TRUE(c.write_all(frame("<zvp><snmp set_confWanWlanPassword=\"topsecret\" & /></zvp>")));
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_TRUE(log.contains("Suspiscious char:0x26"));
  EXPECT_TRUE(log.contains("ZVP RX::<zvp><snmp set_confWanWlanPassword=\"********\" & /></zvp>=="));
  EXPECT_TRUE(log.contains("User data ind callback error on socket snmp("));
  EXPECT_FALSE(log.contains("topsecret"));
}

TEST(ZvpServer, DropsAClientThatDoesNotHandshakeInTime) {
  Server s(200);
  ASSERT_NE(s.server, nullptr);
  Client c(s.path);
  ASSERT_GE(c.fd, 0);
  EXPECT_TRUE(c.closed_by_server());
  // A peer whose request passed but that never answers wardend's request goes too.
  Client silent(s.path);
  ASSERT_GE(silent.fd, 0);
  ASSERT_TRUE(silent.write_all(frame(kRequest)));
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_LE(silent.unexpected.size(), 2u);   // at most wardend's request and its answer
  EXPECT_EQ(s.events.link_ups, 0);
}

TEST(ZvpServer, SocketIsNotWorldWritable) {
  Server s;
  ASSERT_NE(s.server, nullptr);
  struct stat st;
  ASSERT_EQ(stat(s.path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST(ZvpServer, SendsWholeFramesOnly) {
  Server s;
  ASSERT_NE(s.server, nullptr);
  EXPECT_EQ(zvp_server_send(s.server, "<a/>"), -1);   // no client
  Client c(s.path);
  ASSERT_GE(c.fd, 0);
  s.handshake(c);
  EXPECT_EQ(zvp_server_send(s.server, std::string(ZVP_FRAME_MAX - 1, 'x').c_str()), -3);
  EXPECT_EQ(zvp_server_send(s.server, "<b/>"), 1);
  bool closed = false;
  EXPECT_EQ(c.next_frame(&closed), "<b/>");   // nothing of the refused text came first
}

TEST(ZvpServer, RefusesToStartWithEmptyCredentials) {
  TempDir dir;
  const std::string path = dir.file("zvpsocket");
  zvp_server_config config{};
  config.path = path.c_str();
  zvp_auth_settings_default(&config.auth);
  config.auth.peer_password[0] = '\0';
  config.handshake_timeout_ms = kDeadlineMs;
  EXPECT_EQ(zvp_server_start(&config), nullptr);
  EXPECT_FALSE(file_exists(path));
}

TEST(ZvpServer, StopRemovesTheSocket) {
  std::string path;
  {
    Server s;
    ASSERT_NE(s.server, nullptr);
    path = s.path;
    EXPECT_TRUE(file_exists(path));
    zvp_server_stop(s.server);
    s.server = nullptr;
    EXPECT_FALSE(file_exists(path));
  }
}

// The stop of the process shuts the listening socket down under the receive thread: that is the
// end of the channel, not a failed accept.
TEST(ZvpServer, ShutdownWithoutAClientIsNoError) {
  AppLogCapture log;
  Server s;
  ASSERT_NE(s.server, nullptr);
  // A client that comes and goes: the receive thread is then back at its wait for the next one.
  {
    Client c(s.path);
    ASSERT_GE(c.fd, 0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  while (!log.contains("client socket seemed gone") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(log.contains("client socket seemed gone")) << log.text();
  zvp_server_shutdown(s.server);
  zvp_server_stop(s.server);   // joins the receive thread
  s.server = nullptr;
  EXPECT_FALSE(log.contains("Error in accept")) << log.text();
  EXPECT_FALSE(file_exists(s.path));
}

}  // namespace

namespace {

// The stop of a process whose peer asked for it: from the receive thread itself.
TEST(ZvpServer, ShutdownFromACallbackEndsTheChannel) {
  Server s;
  ASSERT_NE(s.server, nullptr);
  static zvp_server* target;
  target = s.server;
  Client c(s.path);
  ASSERT_GE(c.fd, 0);
  s.handshake(c);
  s.events.on_snmp = [] { zvp_server_shutdown(target); };
  ASSERT_TRUE(c.write_all(frame(kEnvelope)));
  bool closed = false;
  c.next_frame(&closed);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(file_exists(s.path));
}

}  // namespace

namespace {

// A client that stops reading cannot hold a sender for longer than the send time-out.
TEST(ZvpServer, SendToAClientThatDoesNotReadFails) {
  Server s;
  ASSERT_NE(s.server, nullptr);
  Client c(s.path);
  ASSERT_GE(c.fd, 0);
  s.handshake(c);
  const std::string big = "<a v=\"" + std::string(ZVP_FRAME_MAX - 16, 'x') + "\"/>";
  int result = 1;
  // The socket buffers take some hundred frames at most; the send after them waits, then fails.
  for (int i = 0; i < 10000 && result == 1; ++i) result = zvp_server_send(s.server, big.c_str());
  EXPECT_EQ(result, -2);
}


// Each snmp element of the client's first write is answered with frames until one cannot be
// sent. The first failed write drops the client: the elements that arrived with it are not
// handled (on a stuck client each would block its sender for the whole send time-out), later
// sends count as having no client, and the next client is served.
struct Stuck {
  static zvp_server* server;
  static Events* events;
  static std::mutex mutex;
  static std::vector<int> results;   // per element: the last send result
  static size_t frames;              // big frames to send per element, more than the buffers hold
  static void answer() {
    const std::string big = "<a v=\"" + std::string(ZVP_FRAME_MAX - 16, 'x') + "\"/>";
    int r = 1;
    for (size_t i = 0; i < frames && r == 1; ++i) r = zvp_server_send(server, big.c_str());
    {
      std::lock_guard<std::mutex> lock(mutex);
      results.push_back(r);
    }
    std::lock_guard<std::mutex> lock(events->mutex);
    events->changed.notify_all();
  }
};
zvp_server* Stuck::server;
Events* Stuck::events;
std::mutex Stuck::mutex;
std::vector<int> Stuck::results;
size_t Stuck::frames;

TEST(ZvpServer, AClientThatDoesNotReadIsDroppedAtTheFirstFailedWrite) {
  Server s;
  ASSERT_NE(s.server, nullptr);
  long buffer = 212992;
  const std::string wmem = read_file("/proc/sys/net/core/wmem_max");
  if (!wmem.empty()) buffer = std::max(buffer, std::stol(wmem));
  Stuck::server = s.server;
  Stuck::events = &s.events;
  Stuck::frames = static_cast<size_t>(buffer) / 1000 + 100;
  Stuck::results.clear();
  s.events.on_snmp = Stuck::answer;
  {
    Client c(s.path);
    ASSERT_GE(c.fd, 0);
    s.handshake(c);
    const size_t before = s.events.elements.size();
    ASSERT_TRUE(c.write_all(frame(kEnvelope) + frame(kEnvelope) + frame(kEnvelope)));
    ASSERT_TRUE(s.events.wait([&] {
      std::lock_guard<std::mutex> lock(Stuck::mutex);
      return !Stuck::results.empty();
    }));
    EXPECT_TRUE(c.closed_by_server());
    std::lock_guard<std::mutex> lock(Stuck::mutex);
    EXPECT_EQ(Stuck::results, std::vector<int>{-2});
    // zvp and snmp of the first frame only.
    EXPECT_EQ(s.events.elements.size(), before + 2);
    EXPECT_EQ(zvp_server_send(s.server, "<a/>"), -1);
  }
  s.events.on_snmp = nullptr;
  Client next(s.path);
  ASSERT_GE(next.fd, 0);
  s.handshake(next);
  const size_t served = s.events.elements.size();
  ASSERT_TRUE(next.write_all(frame(kEnvelope)));
  EXPECT_TRUE(s.events.wait([&] { return s.events.elements.size() == served + 2; }));
  EXPECT_EQ(zvp_server_send(s.server, "<a/>"), 1);
}

}  // namespace
