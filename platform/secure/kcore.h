// kcore: the stand-in kernel's message passing, without I/O. securek feeds it the requests of its
// connected processes and hands back the replies it produces; a request that must wait (receive,
// send-receive) gets its reply later, from another process's request or from kcore_expire.
// Single-threaded: one owner calls everything.
#pragma once

#include "kwire.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

using kcore_clock = std::chrono::steady_clock;

constexpr uint64_t KCORE_NOTIFY_BIT = 1ull << 63;
constexpr uint64_t KCORE_SENDREC_BIT = 1ull << 62;
constexpr uint64_t KCORE_ANY = 0x8000000000000000ull;
constexpr uint64_t KCORE_NO_TIMEOUT = ~0ull;
constexpr uint64_t KCORE_FIRST_ENDPOINT = 0x100;  // below: process manager 8, interrupts 16
constexpr uint64_t KCORE_IRQ_ENDPOINT = 16;
constexpr size_t KCORE_QUEUE_MAX = 64;            // messages waiting at one endpoint
constexpr int KCORE_ETIMEDOUT = 110;
constexpr int KCORE_ESRCH = 3;
constexpr int KCORE_EAGAIN = 11;
constexpr int KCORE_EINVAL = 22;
constexpr int KCORE_EPERM = 1;
constexpr int KCORE_EFAULT = 14;
constexpr int KCORE_ENOSYS = 38;
// Longer receive time-outs are cut to this (about 12 days), which keeps deadlines from wrapping.
constexpr uint64_t KCORE_TIMEOUT_MAX_US = 1ull << 40;
constexpr uint64_t KCORE_FORK_WAIT_US = 30'000'000;  // a forked child joins at once or has died
constexpr size_t KCORE_GRANTS_MAX = 1024;  // grants alive at once, all processes together
// Exit notices kept for a parent that has not waited for them; the oldest goes first. Apart from
// the message queue, so that notices nobody waits for never fill it.
constexpr size_t KCORE_EXITS_MAX = 16;
// Processes that ended before any process said it had forked them: a forked child can join, run
// and end before its parent, slower, says that it forked it. Kept for KCORE_FORK_WAIT_US, at most
// this many, the oldest going first.
constexpr size_t KCORE_ENDED_MAX = 64;

struct kcore_reply {
    uint64_t endpoint;  // the process the reply goes to
    kwire_reply reply;
};

class kcore {
public:
    explicit kcore(kcore_clock::time_point start) : start_(start) {}

    // A process joins under a name (empty: unnamed) and gets its endpoint; the replies due to a
    // parent waiting for this pid to join.
    uint64_t kcore_attach(const std::string &name, uint64_t pid = 0,
                          std::vector<kcore_reply> *out = nullptr);
    // A process that exec'd names itself again; it keeps its endpoint.
    void kcore_rename(uint64_t endpoint, const std::string &name);
    // A process is gone: waiters on it get KCORE_ESRCH; the process that forked it gets the exit
    // notice (KWIRE_EXIT_NOTICE_TYPE, the status it gave with KWIRE_OP_EXIT at word 20, else -1),
    // also when it says so only after the end (KWIRE_OP_FORKED: its endpoint, then the notice).
    std::vector<kcore_reply> kcore_detach(uint64_t endpoint,
                                          kcore_clock::time_point now = kcore_clock::now());
    // Hardware interrupt bits for the processes that took them (KWIRE_OP_IRQPOLICY), or for the
    // normal world (the processes that reported an area): a notification from KCORE_IRQ_ENDPOINT
    // whose word 20 holds the bits raised since the last delivery.
    std::vector<kcore_reply> kcore_interrupt(uint32_t bits, bool normal_world,
                                             kcore_clock::time_point now);
    void kcore_set_normal_world(uint64_t endpoint);
    // One request of a process; the replies due now (perhaps none for the caller yet).
    std::vector<kcore_reply> kcore_request(uint64_t endpoint, const kwire_request &request,
                                           kcore_clock::time_point now);
    // Time-outs due by now.
    std::vector<kcore_reply> kcore_expire(kcore_clock::time_point now);
    std::optional<kcore_clock::time_point> kcore_next_deadline() const;

    // A copy the caller asks for, once the grant allows it: the grantor's address range. Grant 0
    // stands for whichever grant of the grantor to the caller covers the range; the offset is then
    // the grantor's address (messages that name a buffer by its address, as "mmc" and "logger"
    // get them).
    struct kcore_copy {
        int status;              // 0: allowed
        uint64_t remote_address; // in the grantor's memory
    };
    kcore_copy kcore_check_copy(uint64_t caller, const kwire_request &request) const;

private:
    enum class wait { none, receive, sendrec, fork };
    struct process {
        std::string name;
        uint64_t pid = 0;
        std::deque<std::vector<uint8_t>> queue;  // delivered-form messages, source in bytes 0-7
        std::deque<std::vector<uint8_t>> exits;  // exit notices of its children, same form
        std::set<uint64_t> notices;             // coalesced: one per source
        wait waiting = wait::none;
        uint64_t from = 0;  // receive: source or KCORE_ANY; send-receive: the peer; fork: child pid
        std::optional<kcore_clock::time_point> deadline;
        uint64_t parent = 0;  // the process that forked it
        int32_t exit_status = -1;
        bool irq = false, normal_world = false;
        uint32_t irq_bits = 0;
    };

    uint64_t uptime_us(kcore_clock::time_point now) const;
    std::vector<uint8_t> stamp(const uint8_t *message, uint64_t source, kcore_clock::time_point now) const;
    bool matches(const process &p, uint64_t source) const;
    std::vector<uint8_t> notice(process &p, uint64_t source, kcore_clock::time_point now) const;
    kcore_reply deliver(uint64_t endpoint, process &p, const std::vector<uint8_t> &message);
    std::optional<kcore_reply> take(uint64_t endpoint, process &p, kcore_clock::time_point now);
    int post(uint64_t from, uint64_t to, const uint8_t *message, uint64_t flags,
             kcore_clock::time_point now, std::vector<kcore_reply> &out);

    struct grant {
        uint64_t owner, grantee;
        uint32_t rights;
        uint64_t address, size;
    };

    kcore_clock::time_point start_;
    uint32_t next_grant_ = 1;
    std::map<uint32_t, grant> grants_;
    uint64_t next_ = KCORE_FIRST_ENDPOINT;
    std::map<uint64_t, process> processes_;
    std::map<uint64_t, uint64_t> endpoint_of_pid_;
    struct ended {
        uint64_t pid, endpoint;
        std::vector<uint8_t> notice;  // the exit notice, delivered form
        kcore_clock::time_point at;
    };
    std::deque<ended> ended_;  // oldest first; see KCORE_ENDED_MAX
};
