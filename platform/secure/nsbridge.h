// nsbridge: the normal world's side of the shared memory with the secure world, as this machine's
// stand-in for the normal-world driver. It creates the area (a memfd) and its header, reports it
// to the monitor, rings the secure doorbell, runs the producer of the normal-to-secure ring and
// the consumer of the secure-to-normal ring, and waits for the secure side's entries. It reaches
// the stand-in kernel on a connection of its own, which attaches as the normal world (no secure
// process's call is open to it), also in a process that is a secure process itself (a test). One
// thread; a nsbridge is used by one thread at a time, in the process that opened it.
#pragma once

#include "reeshm.h"

#include <cstddef>
#include <cstdint>
#include <deque>

constexpr uint32_t NSBRIDGE_BY_NAME = 0xFFFFFFFF;
constexpr uint64_t NSBRIDGE_SERVICE_BIT = 1ull << 62;  // marks a service identifier
constexpr int NSBRIDGE_ETIMEDOUT = 110;
// The result of a request (or the status of a configure) that the secure side's close of its
// session completed: the session's service has gone, as a request on a closed session is answered.
constexpr int NSBRIDGE_GONE = 19;

struct nsbridge {
    int kernel = -1;  // the normal world's connection to the kernel
    int fd = -1;
    uint8_t *area = nullptr;
    size_t size = 0;
    uint16_t generation = 0;
    reeshm_producer ns2s{};
    reeshm_consumer s2ns{};
    std::deque<reeshm_entry> received;  // entries of the secure side not claimed yet
};

// A new area of pages pages with the header offered (version, max sessions), reported to the
// monitor and announced by the doorbell; the area reported before (this bridge's own too) is reset
// first, so that the secure side takes the new one, and this bridge's previous one is released.
// 0 or an error.
int nsbridge_open(nsbridge *b, size_t pages, uint32_t version = REESHM_VERSION,
                  uint16_t max_sessions = REESHM_SESSIONS);
// Waits until the secure side has answered the handshake: 0 and its version, or 110.
int nsbridge_handshake(nsbridge *b, uint64_t timeout_us, uint32_t *version);
// Posts one entry on the normal-to-secure ring (12 when full) and rings when the rules say so.
int nsbridge_post(nsbridge *b, const reeshm_entry &entry);
// Raises signal bits on a session, or the reset bit (REESHM_EVENT_RESET), and rings.
int nsbridge_raise(nsbridge *b, uint32_t event_bits);
// Waits for the secure side's next entry for session with action: 0 and the entry, or 110.
int nsbridge_wait(nsbridge *b, uint8_t session, uint8_t action, uint64_t timeout_us,
                  reeshm_entry *entry);
// Posts entry and waits for the secure side's entry with action answer for the same session,
// which replaces it; ringing and the first wait are one kernel call. The secure side's close of
// the session (REESHM_S_CLOSED) ends the wait too, as the one completion of what was posted; a
// close received before the entry was posted belongs to what went before and is dropped.
int nsbridge_exchange(nsbridge *b, reeshm_entry *entry, uint8_t answer, uint64_t timeout_us);
// Opens a session (configure) and waits for its acknowledgement's status.
int nsbridge_configure(nsbridge *b, uint8_t session, uint64_t service, uint32_t first,
                       uint16_t pages, uint64_t timeout_us, int32_t *status);
// Posts a request and waits for the response's value (NSBRIDGE_GONE when the secure side closed
// the session instead).
int nsbridge_request(nsbridge *b, uint8_t session, uint32_t command, uint64_t timeout_us,
                     uint32_t *result);
// The bytes of a page of the area.
uint8_t *nsbridge_page(nsbridge *b, uint32_t page);
void nsbridge_close(nsbridge *b);
