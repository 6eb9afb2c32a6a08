// ICMP echo test (needs a raw socket, so root or CAP_NET_RAW) and the Internet checksum.
#pragma once

#include <cstdint>

constexpr int VOS_PING_TIMEOUT = -5;

// 1 when an echo reply from the address arrives within timeout_s seconds; VOS_PING_TIMEOUT
// when none does; -1 on a socket failure, an invalid address or an error reply.
int vos_util_ping(const char* address, uint32_t timeout_s);
// RFC 1071 over the bytes, an odd last byte taken alone; the result is in the bytes' order.
uint16_t checksum(const void* bytes, uint32_t length);
