#include "syscall_count.h"

#include "gwtest/inns.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vboard_client {

namespace {

// The id in a tracefs at dir, or -1. On the board umockdev shows the program the testbed's /sys:
// the kernel's own is opened past it, with the system call itself.
long id_in(const std::string &dir)
{
    const std::string path = dir + "/events/raw_syscalls/sys_enter/id";
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        return -1;
    char text[32] = {0};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    char *end = nullptr;
    const long id = n > 0 ? strtol(text, &end, 10) : -1;
    return n > 0 && end != text ? id : -1;
}

// The tracepoint's id, from the tracefs mounted on the machine or, inside testing/inns, from one
// mounted for the look in the test's own mount namespace; -1 when neither is to be had.
long tracepoint_id()
{
    for (const char *dir : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
        const long id = id_in(dir);
        if (id >= 0)
            return id;
    }
    if (!gwtest::inside_inns())
        return -1;
    char dir[] = "/tmp/tracefs.XXXXXX";
    if (!mkdtemp(dir))
        return -1;
    long id = -1;
    if (mount("tracefs", dir, "tracefs", 0, nullptr) == 0) {
        id = id_in(dir);
        umount2(dir, MNT_DETACH);
    }
    rmdir(dir);
    return id;
}

}  // namespace

SyscallCount::SyscallCount()
{
    const long id = tracepoint_id();
    if (id < 0) {
        why_not_ = "no tracefs with raw_syscalls:sys_enter (outside testing/inns, none is mounted for the look)";
        return;
    }
    struct perf_event_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = static_cast<uint64_t>(id);
    attr.disabled = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
    if (fd_ < 0) {
        why_not_ = std::string("perf_event_open: ") + strerror(errno);
        return;
    }
    start();
    own_ = stop();
}

SyscallCount::~SyscallCount()
{
    if (fd_ >= 0)
        close(fd_);
}

uint64_t SyscallCount::read_count()
{
    uint64_t n = 0;
    return read(fd_, &n, sizeof n) == static_cast<ssize_t>(sizeof n) ? n : 0;
}

void SyscallCount::start()
{
    ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
    ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
}

uint64_t SyscallCount::stop()
{
    ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
    const uint64_t n = read_count();
    return n > own_ ? n - own_ : 0;
}

}  // namespace vboard_client
