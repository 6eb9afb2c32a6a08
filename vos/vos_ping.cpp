/*
 * Sends one ICMP echo request over a raw IPv4 socket, then loops on select until a matching
 * answer, an error or the deadline ends the call. Packets read back start with their IP header, so
 * the ICMP part is located from that header's length. Those that do not concern our request are
 * dropped and the wait goes on.
 */
#include "vos_ping.h"

#include "vos_trace.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#define VOS_TRACE_MODULE "src/vos_util"

namespace {

constexpr size_t kRequestSize = 64;
constexpr size_t kReplyMax = 1024;
constexpr int kTtl = 255;

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

uint16_t checksum(const void* bytes, uint32_t length) {
  const auto* b = static_cast<const uint8_t*>(bytes);
  uint32_t sum = 0;
  uint32_t i = 0;
  // memcpy is used since the bytes may not be aligned. Words are added in host order, which still
  // gives a sum in the bytes' own order on either endianness.
  for (; i + 1 < length; i += 2) {
    uint16_t word;
    memcpy(&word, b + i, 2);
    sum += word;
  }
  // The odd byte fills the first byte in memory of a zeroed word, as if a zero byte followed the
  // data.
  if (i < length) {
    uint16_t word = 0;
    memcpy(&word, b + i, 1);
    sum += word;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // Folding has to repeat until no carry is left: 0x2FFFE first gives 0x10000, and only then 1.
  return static_cast<uint16_t>(~sum);
}

int vos_util_ping(const char* address, uint32_t timeout_s) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (!address || inet_pton(AF_INET, address, &to.sin_addr) != 1) {
    VOS_ERROR("ping: Invalid address \"%s\"", address ? address : "");
    return -1;
  }
  Fd s{socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)};
  if (s.fd < 0) {
    VOS_ERROR("ping: Can't create socket");
    return -1;
  }
  int ttl = kTtl;
  if (setsockopt(s.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
    VOS_ERROR("ping: Can't create socket\n");
    return -1;
  }
  // Identified by our process: a raw socket sees every ICMP packet of the host, other
  // programs' replies and, on loopback, our own request.
  const uint16_t id = htons(static_cast<uint16_t>(getpid()));
  uint8_t request[kRequestSize] = {};
  request[0] = ICMP_ECHO;
  memcpy(request + 4, &id, 2);
  for (size_t i = 0; i < 55; ++i) request[8 + i] = static_cast<uint8_t>(0x30 + i);
  // The checksum field must still be zero here; the result is stored into it afterwards.
  uint16_t sum = checksum(request, sizeof request);
  memcpy(request + 2, &sum, 2);
  if (sendto(s.fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    VOS_ERROR("ping: Can't send to %s : %s", address, strerror(errno));
    return -1;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  for (;;) {
    // The wait is recomputed from a fixed end on each pass, so interrupted waits and foreign
    // packets do not restart the timeout.
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        end - std::chrono::steady_clock::now());
    // select refuses a negative time; a zero one still picks up a reply that is already queued.
    if (left.count() < 0) left = std::chrono::microseconds(0);
    timeval tv{static_cast<time_t>(left.count() / 1000000),
               static_cast<suseconds_t>(left.count() % 1000000)};
    fd_set rd, ex;
    FD_ZERO(&rd);
    FD_ZERO(&ex);
    FD_SET(s.fd, &rd);
    FD_SET(s.fd, &ex);
    int n = select(s.fd + 1, &rd, nullptr, &ex, &tv);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      VOS_DEBUG("Ping timeout on %s", address);
      return VOS_PING_TIMEOUT;
    }
    if (n < 0 || FD_ISSET(s.fd, &ex)) {
      VOS_DEBUG("Ping Exception");
      return -1;
    }
    uint8_t reply[kReplyMax];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t got = recvfrom(s.fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from),
                           &from_len);
    if (got < 0) {
      VOS_ERROR("recv");
      return -1;
    }
    // The reply is checked against its own lengths before any field is read.
    if (got < 1) continue;
    // The low nibble counts 32-bit words: 5 means 20 bytes, the smallest IPv4 header, so at least
    // 28 bytes must have arrived.
    size_t header = static_cast<size_t>(reply[0] & 0x0F) * 4;
    if (header < 20 || static_cast<size_t>(got) < header + 8) continue;
    const uint8_t* icmp = reply + header;
    uint8_t type = icmp[0], code = icmp[1];
    if (type == ICMP_ECHO) continue;   // our own request, seen on loopback
    uint16_t reply_id;
    if (type == ICMP_ECHOREPLY) {
      memcpy(&reply_id, icmp + 4, 2);
      if (reply_id != id || from.sin_addr.s_addr != to.sin_addr.s_addr) continue;
      if (code == 0) return 1;
    } else {
      // An error message quotes our request after its own 8 bytes: only ours count.
      size_t quoted = header + 8;
      // One quoted byte is needed to read the inner header length. With two 20-byte headers the
      // packet must then hold 20 + 8 + 20 + 8 = 56 bytes, and our id is at offset 52.
      if (static_cast<size_t>(got) < quoted + 1) continue;
      size_t inner = static_cast<size_t>(reply[quoted] & 0x0F) * 4;
      if (inner < 20 || static_cast<size_t>(got) < quoted + inner + 8) continue;
      memcpy(&reply_id, reply + quoted + inner + 4, 2);
      if (reply_id != id) continue;
    }
    VOS_DEBUG("Ping error on %s", address);
    return -1;
  }
}
