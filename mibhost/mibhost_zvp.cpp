#include "mibhost_zvp.h"

#include "mibhost_job.h"
#include "mibhost_log.h"
#include "vos_parser.h"
#include "vos_thread.h"
#include "zvp_frame.h"
#include "zvp_keywords.h"
#include "zvp_msg.h"
#include "zvp_rx_message.h"
#include "zvp_xml.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expat.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr size_t kRxStack = 0x40000;
constexpr size_t kWanVersionMax = 10;
constexpr size_t kEchoMax = 1024;

const char kLogin[] = MIBHOST_ZVP_LOGIN;
const char kPassword[] = MIBHOST_ZVP_PASSWORD;
const char kPeerLogin[] = MIBHOST_ZVP_PEER_LOGIN;
const char kPeerPassword[] = MIBHOST_ZVP_PEER_PASSWORD;
// The reader of the link and the record of the envelope being read.
struct envelope {
  int32_t state;
  XML_Parser parser;
  zvp_rx_message message;
};

std::atomic<int> gNixSocketfd{-1};
char gNixSocketszNameServer[sizeof(sockaddr_un::sun_path)];
sockaddr_un gNixSocketaddr;
std::mutex g_itf_nixsocket;   // the parser: one frame at a time
std::mutex g_send;            // frame writes, one after the other
vos_parser_t g_stream;
envelope g_envelope;
mibhost_zvp_hooks g_hooks{};
std::atomic<bool> g_end{false};
char g_wan_version[kWanVersionMax + 1];

std::mutex g_rx_mutex;
std::condition_variable g_rx_cv;
bool g_rx_running = false;

unsigned long to_number(const char* text) { return strtoul(text, nullptr, 10); }

// Writes text and its NUL (a frame: the text ends in its newline) whole: the bytes written, -1
// when the descriptor is not valid, -2 on a send error.
int write_frame(int fd, const char* text) {
  if (fd < 0) return -1;
  size_t length = strlen(text) + 1;
  std::lock_guard<std::mutex> lock(g_send);
  size_t done = 0;
  while (done < length) {
    ssize_t n = send(fd, text + done, length - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -2;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

// Same result for any two texts of the same lengths, wherever they differ.
bool secret_equal(const char* given, const char* expected) {
  size_t a = strlen(given), b = strlen(expected);
  unsigned char diff = a != b;
  for (size_t i = 0; i < a && i < b; ++i) diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

const char* attribute(const char** attributes, const char* name) { return zvp_xml_attribute(attributes, name); }

void on_envelope(const char** attributes) {
  zvp_rx_message& m = g_envelope.message;
  if (!zvp_rx_message_fill(&m, attributes, 0)) {
    // A path cut to size would name another file.
    MIBHOST_LOG(LOG_WARNING, "file path of %zu bytes is over %zu, not used\n", strlen(m.file), ZVP_RX_FILE_MAX);
    m.file[0] = '\0';
  }
}

void on_authsocket(const char** attributes) {
  bool request = false;
  for (size_t i = 0; attributes[i] != nullptr; i += 2) {
    if (strcmp(attributes[i], "res") == 0 && strcmp(attributes[i + 1], "ok") == 0) {
      request = false;
      MIBHOST_LOG_RAW(LOG_DEBUG, "Authsocket ok\n");
    } else if (strcmp(attributes[i], "login") == 0 || strcmp(attributes[i], "app") == 0) {
      request = true;
    }
  }
  if (!request) return;
  const char* app = attribute(attributes, "app");
  MIBHOST_LOG_RAW(LOG_DEBUG, "Authsocket requested, u32_appnixsocket: %lu\n", app ? to_number(app) : 0UL);
  const char* login = attribute(attributes, "login");
  const char* password = attribute(attributes, "passwd");
  // Both compared, whatever the first gives, so that the time taken tells nothing.
  bool login_ok = secret_equal(login ? login : "", kPeerLogin);
  bool password_ok = secret_equal(password ? password : "", kPeerPassword);
  if (!login_ok || !password_ok) {
    MIBHOST_LOG(LOG_ERR, "login request of wardend refused: wrong credentials\n");
    return;
  }
  char answer[ZVP_FRAME_MAX];
  zvp_frame_encode(answer, sizeof answer, ZVP_AUTHSOCKET_ANSWER);
  int fd = gNixSocketfd;
  int rc = write_frame(fd, answer);
  if (rc < 0) MIBHOST_LOG(LOG_ERR, " zvp_nixsocket_write error (%d) sending %s \n", rc, ZVP_AUTHSOCKET_ANSWER);
  if (g_hooks.on_peer_login) g_hooks.on_peer_login();
}

void on_xmlerror(const char* name, const char** attributes) {
  std::string text = std::string("<") + name;
  for (size_t i = 0; attributes[i] != nullptr; i += 2) {
    text += std::string(" ") + attributes[i] + "=\"" + attributes[i + 1] + "\"";
  }
  text += "/>";
  if (text.size() >= kEchoMax) text.resize(kEchoMax - 1);
  MIBHOST_LOG_RAW(LOG_DEBUG, "Znet msg: %s\n", text.c_str());
}

void XMLCALL on_element(void*, const XML_Char* name, const XML_Char** attributes) {
  switch (zvp_keywords_element(name)) {
    case ZVP_ELEMENT_zvp:
      on_envelope(attributes);
      break;
    case ZVP_ELEMENT_authsocket:
      on_authsocket(attributes);
      break;
    case ZVP_ELEMENT_snmp:
      if (g_hooks.on_snmp) g_hooks.on_snmp(attributes, g_envelope.message.file);
      break;
    case ZVP_ELEMENT_sent:
      MIBHOST_LOG_RAW(LOG_INFO, "Msg %s sent\n", g_envelope.message.tname);
      break;
    case ZVP_ELEMENT_stopreq:
      MIBHOST_LOG(LOG_INFO, "stop requested by wardend\n");
      g_end = true;
      mibhost_job_exit(0);
      break;
    case ZVP_ELEMENT_auth: {
      const char* res = attribute(attributes, "res");
      if (res && strcmp(res, "ok") == 0) {
        const char* znet = attribute(attributes, "znet");
        MIBHOST_LOG_RAW(LOG_DEBUG, "Auth ok, u32_znet: %lu\n", znet ? to_number(znet) : 0UL);
      }
      const char* version = attribute(attributes, "version");
      if (version) snprintf(g_wan_version, sizeof g_wan_version, "%s", version);
      break;
    }
    case ZVP_ELEMENT_xmlerror:
      on_xmlerror(name, attributes);
      break;
    default:
      break;
  }
}

void XMLCALL on_element_end(void*, const XML_Char*) {}
void XMLCALL on_characters(void*, const XML_Char*, int) {}

void install_handlers(XML_Parser parser) {
  XML_SetElementHandler(parser, on_element, on_element_end);
  XML_SetCharacterDataHandler(parser, on_characters);
  XML_SetUserData(parser, &g_envelope);
}

void reset_reader() {
  g_envelope.state = 1;
  g_envelope.message.from = 0;
  g_envelope.message.znet = 0;
  if (g_envelope.parser == nullptr) return;
  XML_ParserReset(g_envelope.parser, "iso-8859-1");
  install_handlers(g_envelope.parser);
}

int32_t on_xml_text(vos_parser_t*, const char* text, uint32_t length) {
  XML_Parser p = g_envelope.parser;
  if (XML_Parse(p, text, static_cast<int>(length), 0) != XML_STATUS_ERROR) return 1;
  long index = XML_GetCurrentByteIndex(p);
  MIBHOST_LOG_RAW(LOG_ERR, "Parse error at line %lu, col %lu, byteindex %ld:\n%s\n",
                  XML_GetCurrentLineNumber(p), XML_GetCurrentColumnNumber(p), index,
                  XML_ErrorString(XML_GetErrorCode(p)));
  if (index >= 0 && static_cast<uint32_t>(index) < length) {
    MIBHOST_LOG_RAW(LOG_ERR, "Suspiscious char:0x%02X\n", static_cast<unsigned char>(text[index]));
  }
  MIBHOST_LOG_RAW(LOG_DEBUG, "ZVP RX::%s==\n", zvp_xml_masked(std::string(text, strnlen(text, length)).c_str(), "").c_str());
  reset_reader();
  return -1;
}

void on_block_end(vos_parser_t*) { reset_reader(); }

int on_frame(void*, const char* text, size_t length) { return mibhost_zvp_rx_frame(text, length); }

void link_broken() {
  MIBHOST_LOG_RAW(LOG_DEBUG, "%s\n", "app_itf_nixsocket_disconnect_cb");
  MIBHOST_LOG(LOG_ERR, " forcing snmpd stop\n\n");
  mibhost_job_exit(1);
}

uint32_t receive_thread(vos_thread_t*, void* argument) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  // Each link's bytes are its own: a buffer shared between links would mix their frames.
  vos_frame_rx rx;
  vos_frame_rx_init(&rx, VOS_FRAME_AT_NEWLINE);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      MIBHOST_LOG_RAW(LOG_ERR, "poll failed !\n\n");
      break;
    }
    size_t room;
    char* space = vos_frame_rx_space(&rx, &room);
    ssize_t n = read(fd, space, room);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      MIBHOST_LOG(LOG_ERR, " client socket seemed gone !\n\n");
      break;
    }
    int rc = vos_frame_rx_commit(&rx, static_cast<size_t>(n), on_frame, nullptr);
    if (rc == VOS_FRAME_BROKEN) MIBHOST_LOG(LOG_ERR, "frame over %zu bytes from wardend\n", ZVP_FRAME_MAX);
    if (rc != 1) {
      MIBHOST_LOG_RAW(LOG_ERR, "User data ind callback error on socket snmp(%d)\n", fd);
      break;
    }
    if (g_end) {
      MIBHOST_LOG_RAW(LOG_DEBUG, "end zvp nix socket thread detected\n");
      break;
    }
    usleep(MIBHOST_ZVP_RX_PAUSE_MS * 1000);
  }
  MIBHOST_LOG(LOG_INFO, " socket (%d) thread terminated\n", fd);
  gNixSocketfd = -1;
  shutdown(fd, SHUT_RDWR);
  close(fd);
  {
    // The parser is freed here, by its only user, never under a frame being parsed.
    std::lock_guard<std::mutex> lock(g_itf_nixsocket);
    MIBHOST_LOG(LOG_DEBUG, " Before freeing parser\n");
    if (g_envelope.parser) XML_ParserFree(g_envelope.parser);
    g_envelope.parser = nullptr;
  }
  // Our own stop (the agent shutting down, or wardend's stopreq, which queued its own end) is no
  // broken link: only a link that broke by itself ends the agent with 1.
  if (!g_end) link_broken();
  {
    std::lock_guard<std::mutex> lock(g_rx_mutex);
    g_rx_running = false;
  }
  g_rx_cv.notify_all();
  return 0;
}

// 1 when the process at the other end runs as our user or as root: another local user's
// listener on the shared /tmp must not receive our login or our SETs.
bool peer_is_trusted(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    MIBHOST_LOG(LOG_ERR, "peer credentials of %s: %s\n", MIBHOST_ZVP_PATH, strerror(errno));
    return false;
  }
  if (cred.uid == 0 || cred.uid == geteuid()) return true;
  MIBHOST_LOG(LOG_ERR, "peer of %s runs as user %u, neither root nor ours: not wardend\n", MIBHOST_ZVP_PATH,
              static_cast<unsigned>(cred.uid));
  return false;
}

int create_socket(int* fd) {
  *fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return *fd < 0 ? 1 : 0;
}

int connect_socket(const char* path, int* fd, sockaddr_un* address) {
  if (*fd < 0) return 1;
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  snprintf(address->sun_path, sizeof address->sun_path, "%s", path);
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + strlen(address->sun_path) + 1);
  if (connect(*fd, reinterpret_cast<sockaddr*>(address), length) != 0) {
    MIBHOST_LOG(LOG_DEBUG, "connect error: %s (%d).\n", strerror(errno), errno);
    close(*fd);
    *fd = -1;
    return 3;
  }
  return 0;
}

// A write failed: the link to wardend is gone. Unless we are closing it ourselves, this is a
// broken link like one the receive thread finds: the process ends with status 1 (the agent is
// started again and connects afresh). Marking the link as our own stop instead would end the
// receive thread silently and leave the agent up with no link, answering from a stale cache.
// Every later send fails the same way: only the first says so.
void link_lost(const char* text) {
  if (g_end) return;
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return;
  MIBHOST_LOG(LOG_ERR, "zvp_nixsocket_write error sending %s: link to wardend lost, forcing snmpd stop\n",
              zvp_xml_masked(text, "").c_str());
  // Wakes the receive thread, which ends too; the process ends on the agent's thread, after the
  // SET being served (if any) has answered that its value did not go out.
  int fd = gNixSocketfd;
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  mibhost_job_exit_after_request(1);
}

}  // namespace

void mibhost_zvp_set_hooks(const mibhost_zvp_hooks& hooks) { g_hooks = hooks; }

bool mibhost_zvp_rx_open() {
  std::lock_guard<std::mutex> lock(g_itf_nixsocket);
  // A previous link's partial block is not this link's.
  vos_parser_free(&g_stream);
  vos_parser_init(&g_stream);
  g_stream.user_data = &g_envelope;
  g_stream.on_xml_data = on_xml_text;
  g_stream.on_block_end = on_block_end;
  if (g_envelope.parser == nullptr) {
    g_envelope.parser = XML_ParserCreate("iso-8859-1");
    if (g_envelope.parser == nullptr) {
      MIBHOST_LOG(LOG_ERR, "cannot create the XML parser\n");
      return false;
    }
  } else {
    XML_ParserReset(g_envelope.parser, "iso-8859-1");
  }
  install_handlers(g_envelope.parser);
  g_envelope.state = 1;
  return true;
}

int mibhost_zvp_rx_frame(const char* text, size_t length) {
  std::lock_guard<std::mutex> lock(g_itf_nixsocket);
  if (g_envelope.parser == nullptr) return -1;
  // The terminator ends the document for the parser.
  return vos_parser_parse(&g_stream, text, static_cast<uint32_t>(length + 1));
}


int mibhost_zvp_start() {
  {
    // One link at a time: the parser and the send descriptor belong to the running link.
    std::lock_guard<std::mutex> lock(g_rx_mutex);
    if (g_rx_running) {
      MIBHOST_LOG(LOG_ERR, "zvp link to wardend already up\n");
      return 0;
    }
  }
  if (!mibhost_zvp_rx_open()) return 0;
  int fd = -1;
  if (create_socket(&fd) != 0) {
    MIBHOST_LOG(LOG_ERR, "socket error: %s (%d).\n", strerror(errno), errno);
    return 0;
  }
  timeval timeout{MIBHOST_ZVP_RECV_TIMEOUT_S, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  snprintf(gNixSocketszNameServer, sizeof gNixSocketszNameServer, "%s", MIBHOST_ZVP_PATH);
  if (connect_socket(gNixSocketszNameServer, &fd, &gNixSocketaddr) != 0) return 0;
  if (!peer_is_trusted(fd)) {
    close(fd);
    return 0;
  }
  // Our login goes out before the receive thread can answer wardend's, so wardend always meets
  // our request first.
  char request[ZVP_FRAME_MAX];
  char frame[ZVP_FRAME_MAX];
  if (zvp_msg_authsocket_request(request, sizeof request, ZVP_APP_MIBHOST, kLogin, kPassword) < 0 ||
      zvp_frame_encode(frame, sizeof frame, request) < 0) {
    MIBHOST_LOG(LOG_ERR, "configured login cannot travel in XML\n");
    close(fd);
    return 0;
  }
  if (write_frame(fd, frame) < 0) {
    MIBHOST_LOG(LOG_ERR, " zvp_nixsocket_write error sending %s \n", zvp_xml_masked(request, "").c_str());
    close(fd);
    return 0;
  }
  gNixSocketfd = fd;
  g_end = false;
  {
    std::lock_guard<std::mutex> lock(g_rx_mutex);
    g_rx_running = true;
  }
  if (vos_os_create_thread_stack(receive_thread, 10, "nixsocket zvp recv thread",
                                 reinterpret_cast<void*>(static_cast<intptr_t>(fd)), kRxStack) == nullptr) {
    {
      std::lock_guard<std::mutex> lock(g_rx_mutex);
      g_rx_running = false;
    }
    MIBHOST_LOG_RAW(LOG_ERR, "NIXSOCKET ZVP THREAD CREATE: receive thread forking failed\n");
    MIBHOST_LOG(LOG_ERR, " error creating receiving thread\n");
  }
  return 1;
}

int mibhost_zvp_stop() {
  MIBHOST_LOG_RAW(LOG_DEBUG, "NIX SOCKET ZVP DISCONNECT: set end flag to thread\n");
  g_end = true;
  int fd = gNixSocketfd;
  if (fd < 0) {
    MIBHOST_LOG(LOG_ERR, " nixsocket not created and stopping\n");
    return 0;
  }
  // Wakes the receive thread, which closes the descriptor and frees the parser itself.
  shutdown(fd, SHUT_RDWR);
  return 1;
}

bool mibhost_zvp_wait_stopped() {
  std::unique_lock<std::mutex> lock(g_rx_mutex);
  return g_rx_cv.wait_for(lock, std::chrono::milliseconds(MIBHOST_ZVP_STOP_WAIT_MS), [] { return !g_rx_running; });
}

int mibhost_zvp_send(const char* payload, const char* file) {
  char text[ZVP_FRAME_MAX];
  char frame[ZVP_FRAME_MAX];
  // Text, newline and NUL must fit one frame: a cut message would reach wardend as another one.
  if (zvp_msg_envelope_to_wardend(text, sizeof text, payload, file) < 0 ||
      zvp_frame_encode(frame, sizeof frame, text) < 0) {
    MIBHOST_LOG(LOG_ERR, "message of %zu bytes does not fit a frame, not sent\n", strlen(payload));
    return 0;
  }
  int rc = write_frame(gNixSocketfd, frame);
  if (rc < 1) link_lost(text);
  return rc;
}

int mibhost_zvp_request(zvp_feature feature, int row, const char* attribute, const char* value, const char* file) {
  char payload[ZVP_FRAME_MAX];
  if (zvp_msg_request(payload, sizeof payload, zvp_feature_names[feature], row, attribute, value) < 0) {
    MIBHOST_LOG(LOG_ERR, "value of %s cannot travel in a message (a control character, or too long): not sent\n",
                attribute);
    return 0;
  }
  return mibhost_zvp_send(payload, file);
}

const char* mibhost_zvp_wan_version() { return g_wan_version; }
