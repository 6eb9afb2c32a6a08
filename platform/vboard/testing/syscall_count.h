/*
 * The system calls the calling thread makes between start() and stop(), counted by the kernel
 * (the raw_syscalls:sys_enter tracepoint through perf_event_open), for tests that hold a path to
 * the calls it costs. Needs tracefs (mounted on the machine, or mounted for the look inside
 * testing/inns, in the test's own mount namespace) and the right to open the event (root); where
 * either is missing, ok() is false and the test skips.
 */
#ifndef VBOARD_SYSCALL_COUNT_H
#define VBOARD_SYSCALL_COUNT_H

#include <cstdint>
#include <string>

namespace vboard_client {

class SyscallCount {
public:
    SyscallCount();
    ~SyscallCount();
    SyscallCount(const SyscallCount &) = delete;
    SyscallCount &operator=(const SyscallCount &) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string &why_not() const { return why_not_; }
    void start();
    // The calls since start(), those of start() and stop() themselves left out.
    uint64_t stop();

private:
    uint64_t read_count();

    int fd_ = -1;
    uint64_t own_ = 0;  // what a start() and stop() with nothing between count
    std::string why_not_;
};

}  // namespace vboard_client

#endif
