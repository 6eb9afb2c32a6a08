// Netlink route and link queries: the route to a host, the running interfaces, and the parsing
// of the route and link events the network monitor receives. Plain functions without state.
#pragma once

#include <linux/netlink.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

constexpr size_t NTRT_ROUTE_ANSWER_MAX = 1024;
constexpr size_t NTRT_LINK_BLOCK = 4096;
constexpr int NTRT_UP_SCAN_MAX = 10;   // interfaces is_interface_up looks at
constexpr long NTRT_RECEIVE_BOUND_S = 2;

struct ntrt_route_t {
  char destination_text[20];
  uint32_t family;
  struct in_addr destination;
  struct in_addr gateway;
  char interface[16];
};

struct ntrt_link_t {
  char name[16];
  uint32_t flags;
};

// NLMSG_OK with the comparison in one signedness: a whole message header and body lie within the
// length bytes left.
inline bool ntrt_message_ok(const struct nlmsghdr* h, int length) {
  return length >= static_cast<int>(sizeof(struct nlmsghdr)) && h->nlmsg_len >= sizeof(struct nlmsghdr) &&
         h->nlmsg_len <= static_cast<unsigned>(length);
}

// A socket for queries (answers bounded by NTRT_RECEIVE_BOUND_S): 0, -1 (socket) or -2 (bind).
int ntrt_open(int* fd);
void ntrt_close(int fd);
int ntrt_host_to_ipv4(const char* host, char* out, size_t size);
// 0 when the kernel named the output interface and the destination; -1 otherwise.
int ntrt_get_route_ipv4(int fd, ntrt_route_t* route);
int ntrt_get_route_to_host(const char* host, ntrt_route_t* route);
// The running, non-loopback interfaces (at most max): their number.
int ntrt_get_links(int fd, ntrt_link_t* links, int max);
// A new-route or deleted-route message: 0 with the record; -1 for another type.
int ntrt_parse_route(const struct nlmsghdr* message, ntrt_route_t* route);
// 0 with the interface name and flags of a link message; -1 without a name.
int ntrt_parse_link(const struct nlmsghdr* message, ntrt_link_t* link);
// 0 with the name of an up, running, non-loopback interface whose name begins with prefix; -1
// when none is; -2 for a bad out buffer.
int is_interface_up(const char* prefix, char* name, size_t size);
