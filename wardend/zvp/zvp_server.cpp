#include "zvp_server.h"

#include <errno.h>
#include <expat.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "app_log.h"
#include "zvp_frame.h"
#include "zvp_xml.h"

struct zvp_server {
  zvp_server_config config;
  std::string path;
  int listen_fd = -1;
  std::mutex client_mutex;   // guards client_fd against a send racing a close
  int client_fd = -1;
  std::atomic<bool> end{false};
  std::atomic<bool> drop{false};
  std::thread thread;
  XML_Parser parser = nullptr;
  zvp_auth auth;
  vos_frame_rx rx;
  bool drop_now = false;    // set by the element handler: end the connection after this frame
};

static void close_client(zvp_server* s) {
  std::lock_guard<std::mutex> lock(s->client_mutex);
  if (s->client_fd >= 0) close(s->client_fd);
  s->client_fd = -1;
}

static int send_frame(zvp_server* s, const char* text) {
  char frame[ZVP_FRAME_MAX];
  const long length = zvp_frame_encode(frame, sizeof frame, text);
  if (length < 0) {
    APP_ERROR("message of %zu bytes does not fit a frame, not sent\n", strlen(text));
    return -3;
  }
  std::lock_guard<std::mutex> lock(s->client_mutex);
  // A dropped client is no client: what follows for it is lost, and no more a failed write.
  if (s->client_fd < 0 || s->drop) return -1;
  const ssize_t sent = send(s->client_fd, frame, static_cast<size_t>(length), MSG_NOSIGNAL);
  if (sent != length) {
    APP_ERROR("Error while sending data on socket %d. ret:%zd error: %s (%d). \n", s->client_fd, sent,
              strerror(errno), errno);
    // Dropped at the first failed write: a client that does not read would otherwise hold every
    // sender for the whole send time-out, answer after answer. The receive thread closes it;
    // the shutdown wakes it and fails whatever the client still has in flight.
    s->drop = true;
    shutdown(s->client_fd, SHUT_RDWR);
    return -2;
  }
  return 1;
}

static void on_start(void* user, const XML_Char* name, const XML_Char** attributes) {
  zvp_server* s = static_cast<zvp_server*>(user);
  if (s->drop_now || s->drop) {
    XML_StopParser(s->parser, XML_FALSE);
    return;
  }
  switch (zvp_auth_element(&s->auth, &s->config.auth, name, attributes)) {
    case ZVP_AUTH_PASS:
      if (s->config.on_element) s->config.on_element(s->config.user, name, attributes);
      break;
    case ZVP_AUTH_IGNORE:
      break;
    case ZVP_AUTH_REPLY: {
      APP_INFO("Authsocket requested\n");
      char request[ZVP_FRAME_MAX];
      if (zvp_auth_request_text(request, sizeof request, s->config.auth.login) < 0 ||
          send_frame(s, request) != 1 || send_frame(s, ZVP_AUTHSOCKET_ANSWER) != 1)
        s->drop_now = true;
      break;
    }
    case ZVP_AUTH_LINK_UP:
      APP_INFO("Authsocket ok\n");
      if (s->config.on_link_up) s->config.on_link_up(s->config.user);
      break;
    case ZVP_AUTH_DROP:
      APP_ERROR("element \"%s\" refused before or during authentication, connection dropped\n", name);
      s->drop_now = true;
      break;
  }
  if (s->drop_now) XML_StopParser(s->parser, XML_FALSE);
}

static void reset_parser(zvp_server* s) {
  XML_ParserReset(s->parser, "ISO-8859-1");
  XML_SetUserData(s->parser, s);
  XML_SetStartElementHandler(s->parser, on_start);
}

static int on_frame(void* user, const char* text, size_t length) {
  zvp_server* s = static_cast<zvp_server*>(user);
  // Frames already read from a dropped client are not answered.
  if (s->drop) return -1;
  reset_parser(s);
  const XML_Status status = XML_Parse(s->parser, text, static_cast<int>(length), XML_TRUE);
  if (s->drop_now || s->drop) return -1;
  if (status != XML_STATUS_OK) {
    const long at = XML_GetCurrentByteIndex(s->parser);
    APP_DEBUG("Parse error at line %lu, col %lu, byteindex %ld:\n%s\n", XML_GetCurrentLineNumber(s->parser),
              XML_GetCurrentColumnNumber(s->parser), at, XML_ErrorString(XML_GetErrorCode(s->parser)));
    const unsigned byte = at >= 0 && static_cast<size_t>(at) < length ? static_cast<unsigned char>(text[at]) : 0u;
    APP_ERROR("Suspiscious char:0x%02X\n", byte);
    APP_DEBUG("ZVP RX::%s== \n", zvp_xml_masked(text).c_str());
    return -1;
  }
  return 1;
}

// Only this process's user (or root) may talk to wardend.
static bool peer_allowed(int fd) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == 0 || cred.uid == geteuid();
}

static void accept_client(zvp_server* s) {
  APP_DEBUG("new connection detected\n");
  const int fd = accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    APP_ERROR("Error in accept: %d. errno:%d\n", fd, errno);
    return;
  }
  if (!peer_allowed(fd)) {
    APP_ERROR("client of another user refused\n");
    close(fd);
    return;
  }
  const struct timeval send_timeout = {ZVP_SEND_TIMEOUT_MS / 1000, (ZVP_SEND_TIMEOUT_MS % 1000) * 1000};
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) != 0) {
    APP_ERROR("client refused, no send time-out: %s\n", strerror(errno));
    close(fd);
    return;
  }
  zvp_auth_reset(&s->auth);
  vos_frame_rx_init(&s->rx, VOS_FRAME_AT_NUL);
  s->drop_now = false;
  s->drop = false;
  std::lock_guard<std::mutex> lock(s->client_mutex);
  s->client_fd = fd;
  APP_INFO("Server: connection accepted with fd %d.\n", fd);
}

// 1 while the client stays, -1 when it must go.
static int read_client(zvp_server* s) {
  size_t room = 0;
  char* space = vos_frame_rx_space(&s->rx, &room);
  const ssize_t n = recv(s->client_fd, space, room, 0);
  if (n <= 0) {
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 1;
    const int error = n < 0 ? errno : 0;
    APP_ERROR("Error while receiving data on socket %d. ret:%d error: %s (%d). \n", s->client_fd, static_cast<int>(n),
              strerror(error), error);
    APP_INFO("client socket seemed gone !\n");
    return -1;
  }
  const int status = vos_frame_rx_commit(&s->rx, static_cast<size_t>(n), on_frame, s);
  if (status == VOS_FRAME_BROKEN) {
    APP_ERROR("client stream holds no valid frame, connection dropped\n");
  } else if (s->drop) {
    APP_ERROR("client dropped, the frames it sent after are not handled\n");
  } else if (status != 1) {
    APP_ERROR("User data ind callback error on socket snmp(%d)\n", s->client_fd);
  }
  return status == 1 ? 1 : -1;
}

static void receive_loop(zvp_server* s) {
  using clock = std::chrono::steady_clock;
  clock::time_point connected{};
  while (!s->end) {
    const bool has_client = s->client_fd >= 0;
    if (has_client && s->drop.exchange(false)) {
      close_client(s);
      continue;
    }
    if (has_client && !s->auth.link_up &&
        clock::now() - connected > std::chrono::milliseconds(s->config.handshake_timeout_ms)) {
      APP_ERROR("handshake not completed in %d ms, client dropped\n", s->config.handshake_timeout_ms);
      close_client(s);
      continue;
    }
    struct pollfd fds[1];
    fds[0].fd = has_client ? s->client_fd : s->listen_fd;
    fds[0].events = POLLIN;
    const int ready = poll(fds, 1, ZVP_POLL_MS);
    if (ready < 0) {
      if (errno == EINTR) continue;
      APP_ERROR("poll failed !\n");
      break;
    }
    if (ready == 0) continue;
    // The shutdown of a stop wakes the poll: the listening socket then has nothing to accept.
    if (s->end) break;
    if (!has_client) {
      accept_client(s);
      connected = clock::now();
    } else if (read_client(s) != 1) {
      close_client(s);
    }
  }
  close_client(s);
}

static int listen_on(zvp_server* s) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (s->path.size() >= sizeof addr.sun_path) {
    APP_ERROR("socket path too long: %s\n", s->path.c_str());
    return -1;
  }
  memcpy(addr.sun_path, s->path.c_str(), s->path.size());
  s->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd < 0) {
    APP_ERROR("socket error: %s (%d). \n", strerror(errno), errno);
    return -1;
  }
  // Only a socket left by an earlier run is removed; any other file there is not ours.
  struct stat st;
  if (lstat(s->path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(s->path.c_str());
  if (bind(s->listen_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    APP_ERROR("bind error: %s (%d). \n", strerror(errno), errno);
    return -1;
  }
  if (chmod(s->path.c_str(), 0660) != 0 || listen(s->listen_fd, 5) != 0) {
    APP_ERROR("listen error: %s (%d). \n", strerror(errno), errno);
    return -1;
  }
  return 1;
}

void zvp_server_stop(zvp_server* s) {
  if (!s) return;
  s->end = true;

  if (s->thread.joinable()) s->thread.join();
  close_client(s);
  if (s->listen_fd >= 0) {
    close(s->listen_fd);
    unlink(s->path.c_str());
  }
  if (s->parser) XML_ParserFree(s->parser);
  delete s;
}

zvp_server* zvp_server_start(const zvp_server_config* config) {
  if (zvp_auth_settings_valid(&config->auth) != 1) {
    APP_ERROR("zvp credentials not configured, server not started\n");
    return nullptr;
  }
  zvp_server* s = new zvp_server;
  s->config = *config;
  s->path = config->path ? config->path : ZVP_SOCKET_PATH;
  s->parser = XML_ParserCreate("ISO-8859-1");
  if (!s->parser || listen_on(s) != 1) {
    zvp_server_stop(s);
    return nullptr;
  }
  APP_INFO("zvp nix socket server started !\n");
  s->thread = std::thread(receive_loop, s);
  return s;
}

void zvp_server_shutdown(zvp_server* s) {
  if (!s) return;
  s->end = true;
  // The file goes first, so that whoever sees the connection end finds no socket to retry.
  // shutdown, not close: the receive thread may be using the descriptors, and a closed number
  // could be reused under it before the process ends.
  if (s->listen_fd >= 0) {
    unlink(s->path.c_str());
    shutdown(s->listen_fd, SHUT_RDWR);
  }
  std::lock_guard<std::mutex> lock(s->client_mutex);
  if (s->client_fd >= 0) shutdown(s->client_fd, SHUT_RDWR);
}

int zvp_server_send(zvp_server* s, const char* text) {
  return send_frame(s, text);
}

void zvp_server_drop_client(zvp_server* s) {
  s->drop = true;
}
