/*
 * Asks the kernel over rtnetlink for the route to a host and for the running interfaces, and turns
 * route and link messages into plain records. A query opens a socket, sends one hand-built
 * request, walks the messages of the answer with their attributes, and closes the socket.
 * ntrt_get_route_to_host and is_interface_up go through that whole sequence; the query functions
 * that take fd leave opening and closing to their caller. The two parsers work on a message the
 * caller already holds.
 */
#include "ntrt.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app_log.h"

int ntrt_open(int* fd) {
  if (!fd) return -1;
  *fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (*fd < 0) return -1;
  // An answer that never comes must not hold the caller (the scheduler) for ever.
  struct timeval bound {NTRT_RECEIVE_BOUND_S, 0};
  setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  struct sockaddr_nl local {};
  local.nl_family = AF_NETLINK;
  // The kernel picks the port id: the process id, as a fixed choice, would collide as soon as
  // two threads query at once.
  local.nl_pid = 0;
  if (bind(*fd, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
    APP_ERROR("Errno bind(): %d %s", errno, strerror(errno));
    close(*fd);
    *fd = -1;
    return -2;
  }
  return 0;
}

void ntrt_close(int fd) {
  if (fd >= 0) close(fd);
}

// Gives the first IPv4 address found. out needs INET_ADDRSTRLEN (16) bytes to hold the longest
// one. An error code of getaddrinfo is returned as it is.
int ntrt_host_to_ipv4(const char* host, char* out, size_t size) {
  if (!host || !out) return -1;
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  struct addrinfo* found = nullptr;
  int e = getaddrinfo(host, nullptr, &hints, &found);
  if (e != 0 || !found) {
    APP_ERROR("Error with getaddrinfo %s", host);
    return e ? e : -1;
  }
  inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(found->ai_addr)->sin_addr, out,
            static_cast<socklen_t>(size));
  freeaddrinfo(found);
  APP_INFO("getaddrinfo host %s, found %s", host, out);
  return 0;
}

int ntrt_get_route_ipv4(int fd, ntrt_route_t* route) {
  if (!route || route->family != AF_INET) {
    APP_ERROR("Address family not valid !");
    return -1;
  }
  struct {
    struct nlmsghdr header;
    struct rtmsg rt;
    char attributes[64];
  } request{};
  // The length first covers the header and rtmsg, 16 + 12 = 28 bytes, and the destination
  // attribute starts right there. The attribute adds 4 + 4 = 8 bytes, so the message goes out with
  // 36.
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.rt.rtm_family = AF_INET;
  request.rt.rtm_dst_len = 0;
  request.rt.rtm_table = RT_TABLE_MAIN;
  struct rtattr* dst = reinterpret_cast<struct rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
  dst->rta_type = RTA_DST;
  dst->rta_len = RTA_LENGTH(sizeof(struct in_addr));
  memcpy(RTA_DATA(dst), &route->destination, sizeof(struct in_addr));
  request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(dst->rta_len);
  // No address is given: an unconnected netlink socket sends to the kernel.
  if (send(fd, &request, request.header.nlmsg_len, 0) < 0) {
    APP_ERROR("sendmsg error !");
    return -1;
  }
  alignas(struct nlmsghdr) char answer[NTRT_ROUTE_ANSWER_MAX];
  // One read is enough, because a request without the dump flags asks for a single route. An error
  // message in its place is passed over by the loop and ends in -1.
  ssize_t n = recv(fd, answer, sizeof answer, 0);
  if (n < 0) {
    APP_ERROR("receive error %d !", errno);
    return -1;
  }
  if (n < static_cast<ssize_t>(sizeof(struct nlmsghdr))) return -1;
  bool interface = false, gateway = false, destination = false;
  int length = static_cast<int>(n);
  // NLMSG_NEXT takes the aligned message size off length, which can then fall below zero; the
  // signed comparison in ntrt_message_ok ends the walk in that case.
  for (struct nlmsghdr* h = reinterpret_cast<struct nlmsghdr*>(answer); ntrt_message_ok(h, length); h = NLMSG_NEXT(h, length)) {
    if (h->nlmsg_type != RTM_NEWROUTE) continue;
    struct rtmsg* rt = static_cast<struct rtmsg*>(NLMSG_DATA(h));
    if (rt->rtm_table != RT_TABLE_MAIN) {
      interface = gateway = destination = false;
      continue;
    }
    int room = static_cast<int>(RTM_PAYLOAD(h));
    for (struct rtattr* a = RTM_RTA(rt); RTA_OK(a, room); a = RTA_NEXT(a, room)) {
      if (a->rta_type == RTA_OIF) {
        // No name comes back when the interface has gone in the meantime; the route then does not
        // count as found.
        if (if_indextoname(*static_cast<int*>(RTA_DATA(a)), route->interface)) interface = true;
      } else if (a->rta_type == RTA_GATEWAY) {
        memcpy(&route->gateway, RTA_DATA(a), sizeof(struct in_addr));
        gateway = true;
      } else if (a->rta_type == RTA_DST) {
        destination = true;
      }
      if (interface && gateway && destination) return 0;
    }
  }
  // A directly connected destination has no gateway attribute, so a missing gateway is no error.
  // route->gateway then keeps what the caller put there, which is zero when the call comes from
  // ntrt_get_route_to_host.
  return interface && destination ? 0 : -1;
}

int ntrt_get_route_to_host(const char* host, ntrt_route_t* route) {
  if (!route) return -1;
  char text[INET_ADDRSTRLEN] = "";
  // The name is resolved before the record is cleared, so *route is unchanged when there is no
  // address or no socket.
  int e = ntrt_host_to_ipv4(host, text, sizeof text);
  if (e != 0) {
    APP_ERROR("Impossibility to retrieve IPv4 address");
    return e;
  }
  int fd = -1;
  if (ntrt_open(&fd) != 0) {
    APP_ERROR("ntrt_open error !");
    return -1;
  }
  *route = ntrt_route_t{};
  snprintf(route->destination_text, sizeof route->destination_text, "%s", text);
  int result = 0;
  if (inet_aton(text, &route->destination) == 0) {
    APP_ERROR("inet_aton error on %s", text);
  } else {
    route->family = AF_INET;
    if (ntrt_get_route_ipv4(fd, route) != 0) {
      APP_ERROR("ntrt_get_route_ipv4 error !");
      result = -4;
    }
  }
  ntrt_close(fd);
  return result;
}

int ntrt_get_links(int fd, ntrt_link_t* links, int max) {
  if (!links || max <= 0) return 0;
  struct {
    struct nlmsghdr header;
    struct ifinfomsg info;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
  request.header.nlmsg_type = RTM_GETLINK;
  // ROOT and MATCH together ask for a dump: one message per link, possibly spread over several
  // reads, with NLMSG_DONE at the end.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ROOT | NLM_F_MATCH;
  request.header.nlmsg_seq = 1;
  request.info.ifi_family = AF_INET6;   // family byte 10, as the kernel's dump expects any
  if (send(fd, &request, request.header.nlmsg_len, 0) < 0) {
    APP_ERROR("sendmsg error !");
    return 0;
  }
  int count = 0;
  alignas(struct nlmsghdr) char block[NTRT_LINK_BLOCK];
  // When max ends the loop, the rest of the dump may stay unread in the socket, so fd should not
  // serve another query afterwards.
  while (count < max) {
    ssize_t n = recv(fd, block, sizeof block, 0);
    // A receive timeout also ends here, and the links gathered so far are still returned.
    if (n <= 0) break;
    int length = static_cast<int>(n);
    struct nlmsghdr* h = reinterpret_cast<struct nlmsghdr*>(block);
    if (ntrt_message_ok(h, length) && h->nlmsg_type == NLMSG_DONE) break;
    for (; ntrt_message_ok(h, length) && count < max; h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return count;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg))) continue;
      struct ifinfomsg* info = static_cast<struct ifinfomsg*>(NLMSG_DATA(h));
      if (!(info->ifi_flags & IFF_RUNNING) || (info->ifi_flags & IFF_LOOPBACK)) continue;
      // The slot counts only when a name was found; otherwise the next link reuses it.
      if (ntrt_parse_link(h, &links[count]) == 0) ++count;
    }
  }
  return count;
}

int ntrt_parse_route(const struct nlmsghdr* message, ntrt_route_t* route) {
  if (!message || !route || (message->nlmsg_type != RTM_NEWROUTE && message->nlmsg_type != RTM_DELROUTE)) return -1;
  *route = ntrt_route_t{};
  const struct rtmsg* rt = static_cast<const struct rtmsg*>(NLMSG_DATA(message));
  int room = static_cast<int>(RTM_PAYLOAD(message));
  for (const struct rtattr* a = RTM_RTA(rt); RTA_OK(a, room); a = RTA_NEXT(a, room)) {
    if (a->rta_type == RTA_OIF) {
      if_indextoname(*static_cast<const int*>(RTA_DATA(a)), route->interface);
    } else if (a->rta_type == RTA_GATEWAY) {
      memcpy(&route->gateway, RTA_DATA(a), sizeof(struct in_addr));
    } else if (a->rta_type == RTA_DST) {
      memcpy(&route->destination, RTA_DATA(a), sizeof(struct in_addr));
    }
  }
  route->family = rt->rtm_family;
  inet_ntop(AF_INET, &route->destination, route->destination_text, sizeof route->destination_text);
  return 0;
}

int ntrt_parse_link(const struct nlmsghdr* message, ntrt_link_t* link) {
  if (!message || !link || message->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg))) return -1;
  const struct ifinfomsg* info = static_cast<const struct ifinfomsg*>(NLMSG_DATA(message));
  int room = static_cast<int>(IFLA_PAYLOAD(message));
  for (const struct rtattr* a = IFLA_RTA(info); RTA_OK(a, room); a = RTA_NEXT(a, room)) {
    if (a->rta_type != IFLA_IFNAME) continue;
    // 15 characters and the NUL fill name exactly. link is written only once the name attribute
    // turns up, so it is untouched on -1.
    snprintf(link->name, sizeof link->name, "%.15s", static_cast<const char*>(RTA_DATA(a)));
    link->flags = info->ifi_flags;
    return 0;
  }
  return -1;
}

// Takes the first match in the order the kernel lists the links; a null or empty prefix matches
// any name. Only the first NTRT_UP_SCAN_MAX running interfaces are looked at, so a match in
// eleventh place still gives -1, as does a socket that cannot be opened.
int is_interface_up(const char* prefix, char* name, size_t size) {
  if (!name || size == 0) return -2;
  int fd = -1;
  if (ntrt_open(&fd) != 0) {
    APP_ERROR("ntrt_get_links error !");
    return -1;
  }
  ntrt_link_t links[NTRT_UP_SCAN_MAX];
  int n = ntrt_get_links(fd, links, NTRT_UP_SCAN_MAX);
  ntrt_close(fd);
  size_t prefix_length = prefix ? strlen(prefix) : 0;
  for (int i = 0; i < n; ++i) {
    if ((links[i].flags & IFF_UP) && strncmp(links[i].name, prefix ? prefix : "", prefix_length) == 0) {
      snprintf(name, size, "%s", links[i].name);
      return 0;
    }
  }
  return -1;
}
