// securek: the stand-in for the secure world's kernel. Each secure-world program connects once
// (the kernel library does it on first use), names itself, and then every kernel call it makes is
// one request frame; a call that blocks simply gets its reply frame later.
#include "kcore.h"
#include "monitor.h"

#include <sys/mman.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace {

constexpr size_t SECUREK_CLIENTS_MAX = 256;  // connected processes
volatile sig_atomic_t stopping = 0;

void securek_on_signal(int) { stopping = 1; }

int securek_listen(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "securek: socket path too long: %s\n", path.c_str());
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("securek: socket");
        return -1;
    }
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        std::fprintf(stderr, "securek: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

constexpr size_t SECUREK_COPY_CHUNK = 64 * 1024;  // bounce buffer of one copy step

// Moves size bytes from one process's memory to another's; 14 when either side is not mapped.
int securek_copy(pid_t from, uint64_t from_address, pid_t to, uint64_t to_address, uint64_t size)
{
    static char chunk[SECUREK_COPY_CHUNK];
    while (size > 0) {
        size_t n = size < sizeof chunk ? size : sizeof chunk;
        iovec local{chunk, n};
        iovec remote{reinterpret_cast<void *>(from_address), n};
        if (process_vm_readv(from, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(n))
            return KCORE_EFAULT;
        remote = {reinterpret_cast<void *>(to_address), n};
        if (process_vm_writev(to, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(n))
            return KCORE_EFAULT;
        size -= n;
        from_address += n;
        to_address += n;
    }
    return 0;
}

// One frame from a process, with the descriptor it may carry (-1 when none). False when the
// connection is closed or the frame is not a request.
bool securek_receive(int fd, kwire_request *request, int *passed)
{
    *passed = -1;
    iovec iov{request, sizeof *request};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    // A failed or closed receive leaves the control buffer as it was: no descriptor in it.
    for (cmsghdr *c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            std::memcpy(passed, CMSG_DATA(c), sizeof *passed);
    return n == static_cast<ssize_t>(sizeof *request);
}

// A reply with a descriptor for the process to map (the area or the information page).
void securek_send_fd(int fd, const kwire_reply &reply, int passed)
{
    iovec iov{const_cast<kwire_reply *>(&reply), sizeof reply};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (passed >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof passed);
        std::memcpy(CMSG_DATA(c), &passed, sizeof passed);
    }
    if (sendmsg(fd, &msg, MSG_NOSIGNAL) >= 0 || passed < 0)
        return;
    // The descriptor could not go: the caller gets an error rather than no answer at all.
    std::fprintf(stderr, "securek: descriptor %d not passed: %s\n", passed, std::strerror(errno));
    kwire_reply failed = reply;
    failed.status = 5;
    (void)send(fd, &failed, sizeof failed, MSG_NOSIGNAL);
}

// The kernel information page: one page the daemon keeps writing, the microsecond clock in words
// 20-21. Readers read until two reads agree.
struct securek_info {
    int fd = -1;
    volatile uint64_t *clock = nullptr;
    bool mapped = false;  // someone mapped it: keep it fresh
};
constexpr int SECUREK_INFO_TICK_MS = 10;

bool securek_info_open(securek_info *info)
{
    info->fd = memfd_create("secure-info", MFD_CLOEXEC);
    if (info->fd < 0 || ftruncate(info->fd, KWIRE_PAGE_SIZE) != 0)
        return false;
    void *page = mmap(nullptr, KWIRE_PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, info->fd, 0);
    if (page == MAP_FAILED)
        return false;
    info->clock = reinterpret_cast<volatile uint64_t *>(static_cast<char *>(page) + 20 * 4);
    return true;
}

// Map: the information page for its region, otherwise the range must lie in the area.
int securek_map(const monitor_state &monitor, securek_info &info, const kwire_request &request,
                int *fd, uint64_t *offset)
{
    uint64_t region = request.args[0], base = request.args[1], length = request.args[2];
    if (region == KWIRE_INFO_REGION) {
        info.mapped = true;
        *fd = info.fd;
        *offset = 0;
        return length <= KWIRE_PAGE_SIZE ? 0 : KCORE_EINVAL;
    }
    // The current area, or the one it replaced: a service may be handed that one's window
    // before the secure side has taken the new area.
    const monitor_area *a = monitor_area_at(monitor, base);
    if (!a || (base - a->phys) % KWIRE_PAGE_SIZE != 0 || length == 0 || length > KWIRE_AREA_MAX)
        return KCORE_EINVAL;
    *fd = a->fd;
    *offset = base - a->phys;
    return 0;
}

// The daemon while it runs: the monitor, the information page, the listening socket and the
// connected processes (by descriptor, endpoint and pid) around the message passing of kcore.
struct securek_daemon {
    std::string path;
    monitor_state monitor;
    securek_info info;
    int listener = -1;
    sigset_t waiting_mask{}; // the signal mask while the loop waits: the stop signals taken
    kcore_clock::time_point started = kcore_clock::now();
    kcore core{started};
    std::map<int, uint64_t> endpoint_of; // fd -> endpoint, 0 until the hello
    std::map<uint64_t, int> fd_of;
    std::map<uint64_t, pid_t> pid_of;
    // The token a secure process names itself with (KWIRE_TOKEN_ENV), and the connections that
    // attached without it: the normal world's.
    uint8_t token[KWIRE_TOKEN_BYTES] = {};
    std::set<int> normal_world;
};

constexpr int SECUREK_RUN = -1; // securek_parse_options: go on

// The token from the environment: 2 x KWIRE_TOKEN_BYTES hexadecimal digits; false without them.
bool securek_token(uint8_t token[KWIRE_TOKEN_BYTES])
{
    const char *text = std::getenv(KWIRE_TOKEN_ENV);
    if (!text || std::strlen(text) != 2 * KWIRE_TOKEN_BYTES)
        return false;
    for (size_t i = 0; i < KWIRE_TOKEN_BYTES; ++i) {
        char pair[3] = {text[2 * i], text[2 * i + 1], 0};
        char *end;
        unsigned long byte = std::strtoul(pair, &end, 16);
        if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0])))
            return false;
        token[i] = static_cast<uint8_t>(byte);
    }
    return true;
}

// The socket path (SECURE_KERNEL_SOCKET, else the default, else the last argument), the secure
// processes' token and the monitor's settings; SECUREK_RUN, or the status to end with.
int securek_parse_options(int argc, char **argv, securek_daemon &d)
{
    const char *env = std::getenv(KWIRE_SOCKET_ENV);
    d.path = env ? env : KWIRE_DEFAULT_SOCKET;
    if (!securek_token(d.token)) {
        std::fprintf(stderr, "securek: %s must hold %d hexadecimal digits, the secret that the programs started as "
                     "secure processes are given too\n", KWIRE_TOKEN_ENV, 2 * KWIRE_TOKEN_BYTES);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--no-random") {
            d.monitor.random_offered = false;
        } else if (arg == "--device-words" && i + 1 < argc) {
            int status = monitor_load_device_words(argv[++i], &d.monitor.device_words);
            if (status != 0) {
                std::fprintf(stderr, "securek: cannot load device words from %s (%d)\n", argv[i], status);
                return 1;
            }
        } else if (arg.rfind("--", 0) == 0) {
            std::fprintf(stderr, "usage: securek [--device-words FILE] [--no-random] [SOCKET]\n");
            return 2;
        } else {
            d.path = arg;
        }
    }
    return SECUREK_RUN;
}

// SIGTERM and SIGINT end the daemon. They are taken only while the loop waits in ppoll: one that
// came between the check of stopping and an unbounded wait would otherwise be missed, and the
// daemon would not end until some other event woke it.
void securek_catch_stop_signals(sigset_t *waiting_mask)
{
    struct sigaction sa {};
    sa.sa_handler = securek_on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_signals, waiting_mask);
    sigdelset(waiting_mask, SIGTERM);
    sigdelset(waiting_mask, SIGINT);
}

// A process has at most one call in flight, so at most one reply waits in its socket: these
// sends never block the daemon.
void securek_send_replies(securek_daemon &d, const std::vector<kcore_reply> &replies)
{
    for (const auto &r : replies) {
        auto it = d.fd_of.find(r.endpoint);
        if (it != d.fd_of.end())
            (void)send(it->second, &r.reply, sizeof r.reply, MSG_NOSIGNAL);
    }
}

void securek_reply(int fd, const kwire_reply &reply)
{
    (void)send(fd, &reply, sizeof reply, MSG_NOSIGNAL);
}

// The connection is gone: its process leaves the core, which releases whoever waited on it.
void securek_drop(securek_daemon &d, int fd)
{
    uint64_t ep = d.endpoint_of[fd];
    d.endpoint_of.erase(fd);
    d.normal_world.erase(fd);
    close(fd);
    if (ep) {
        d.fd_of.erase(ep);
        d.pid_of.erase(ep);
        securek_send_replies(d, d.core.kcore_detach(ep));
    }
}

// Waits for a frame, a connection, the next deadline of the core or (while the information page
// is mapped) its next tick; false when the wait itself failed.
bool securek_wait(securek_daemon &d, std::vector<pollfd> &fds)
{
    fds.assign(1, {d.listener, POLLIN, 0});
    for (auto &[fd, ep] : d.endpoint_of)
        fds.push_back({fd, POLLIN, 0});
    int timeout = d.info.mapped ? SECUREK_INFO_TICK_MS : -1;
    if (auto next = d.core.kcore_next_deadline()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - kcore_clock::now()).count();
        left = left < 0 ? 0 : left;
        timeout = timeout >= 0 && timeout < left ? timeout : static_cast<int>(left);
    }
    timespec wait_for{timeout / 1000, (timeout % 1000) * 1'000'000L};
    if (ppoll(fds.data(), fds.size(), timeout >= 0 ? &wait_for : nullptr, &d.waiting_mask) < 0 && errno != EINTR) {
        std::perror("securek: poll");
        return false;
    }
    return true;
}

// The same bytes, compared in a time that does not tell where they first differ.
bool securek_same(const uint8_t *a, const uint8_t *b, size_t n)
{
    uint8_t differ = 0;
    for (size_t i = 0; i < n; ++i)
        differ |= a[i] ^ b[i];
    return differ == 0;
}

// The first hello gives the process its endpoint: a secure process's when it names itself with
// the token (another token is refused and the connection dropped), else the normal world's,
// which no lookup finds. A later one on the same connection is a program started by exec: same
// endpoint and kind, new name.
void securek_hello(securek_daemon &d, int fd, uint64_t &ep, const kwire_request &request)
{
    std::string name(request.name, strnlen(request.name, KWIRE_NAME_MAX));
    kwire_reply reply{};
    if (ep != 0) {
        if (!d.normal_world.count(fd))
            d.core.kcore_rename(ep, name);
        reply.value = ep;
        securek_reply(fd, reply);
        return;
    }
    bool secure = request.args[0] == KWIRE_HELLO_SECURE;
    if (secure && !securek_same(request.message, d.token, KWIRE_TOKEN_BYTES)) {
        std::fprintf(stderr, "securek: %s refused: not started as a secure process\n", name.c_str());
        reply.status = KCORE_EPERM;
        securek_reply(fd, reply);
        securek_drop(d, fd);
        return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        cred.pid = 0;
    std::vector<kcore_reply> parents;
    if (!secure) {
        ep = d.core.kcore_attach("", 0);
        d.normal_world.insert(fd);
        std::fprintf(stderr, "securek: the normal world (%s) is endpoint %#llx\n", name.c_str(),
                     static_cast<unsigned long long>(ep));
    } else {
        ep = d.core.kcore_attach(name, static_cast<uint64_t>(cred.pid), &parents);
        // Who may now be looked up by name: whoever starts services in an order waits on this line.
        std::fprintf(stderr, "securek: %s is endpoint %#llx\n", name.c_str(), static_cast<unsigned long long>(ep));
    }
    d.fd_of[ep] = fd;
    if (cred.pid)
        d.pid_of[ep] = cred.pid;
    reply.value = ep;
    securek_reply(fd, reply);
    securek_send_replies(d, parents);
}

// A process that has ended may not have had its connection noticed yet: a name or an endpoint
// must never lead to it (a restarted "ree" would lose its name).
void securek_forget_ended(securek_daemon &d, uint64_t asking)
{
    for (auto it = d.pid_of.begin(); it != d.pid_of.end();) {
        uint64_t gone = it->first;
        bool ended = kill(it->second, 0) != 0 && errno == ESRCH;
        ++it;
        if (ended && gone != asking)
            securek_drop(d, d.fd_of.at(gone));
    }
}

void securek_monitor_call(securek_daemon &d, int fd, const kwire_request &request)
{
    kwire_reply reply{};
    uint32_t in[8], out[4];
    std::memcpy(in, request.message, sizeof in);
    monitor_effect effect;
    reply.status = monitor_call(d.monitor, in, out, &effect);
    std::memcpy(reply.message, out, sizeof out);
    // The rung side first: it is the one a request's round trip waits for.
    if (effect == monitor_effect::ring_normal_world)
        securek_send_replies(d, d.core.kcore_interrupt(KWIRE_IRQ_DOORBELL, true, kcore_clock::now()));
    securek_reply(fd, reply);
}

void securek_map_request(securek_daemon &d, int fd, const kwire_request &request)
{
    kwire_reply reply{};
    int map_fd = -1;
    reply.status = securek_map(d.monitor, d.info, request, &map_fd, &reply.value);
    securek_send_fd(fd, reply, reply.status == 0 ? map_fd : -1);
}

// The normal world's area (passed, -1 when withdrawn): the monitor reports it from now on.
void securek_report_area(securek_daemon &d, int fd, uint64_t ep, const kwire_request &request, int passed)
{
    kwire_reply reply{};
    if (passed >= 0 && (request.args[0] == 0 || request.args[0] > KWIRE_AREA_MAX ||
                        request.args[0] % KWIRE_PAGE_SIZE != 0)) {
        close(passed);
        reply.status = KCORE_EINVAL;
    } else {
        int released = monitor_report_area(d.monitor, passed, request.args[0]);
        if (released >= 0)
            close(released);
        d.core.kcore_set_normal_world(ep);
        reply.value = d.monitor.area.generation;
    }
    securek_reply(fd, reply);
}

// The normal world rings the secure side, and with KWIRE_DOORBELL_WAIT then waits for its own
// interrupt as a receive from the interrupt endpoint.
void securek_doorbell(securek_daemon &d, int fd, uint64_t ep, const kwire_request &request)
{
    securek_send_replies(d, d.core.kcore_interrupt(KWIRE_IRQ_DOORBELL, false, kcore_clock::now()));
    if (request.args[0] != KWIRE_DOORBELL_WAIT) {
        securek_reply(fd, kwire_reply{});
        return;
    }
    kwire_request wait{};
    wait.op = KWIRE_OP_RECEIVE;
    wait.endpoint = KCORE_IRQ_ENDPOINT;
    wait.timeout_us = request.timeout_us;
    securek_send_replies(d, d.core.kcore_request(ep, wait, kcore_clock::now()));
}

// Checked on every copy: the grant must exist, name the caller and cover the range.
void securek_copy_request(securek_daemon &d, int fd, uint64_t ep, const kwire_request &request)
{
    kwire_reply reply{};
    auto check = d.core.kcore_check_copy(ep, request);
    reply.status = check.status;
    if (reply.status == 0 && (!d.pid_of.count(ep) || !d.pid_of.count(request.endpoint)))
        reply.status = KCORE_ESRCH;
    if (reply.status == 0) {
        bool read = (request.args[0] >> 32) == KWIRE_GRANT_READ;
        pid_t caller = d.pid_of[ep], grantor = d.pid_of[request.endpoint];
        reply.status = read ? securek_copy(grantor, check.remote_address, caller, request.args[2], request.args[3])
                            : securek_copy(caller, request.args[2], grantor, check.remote_address, request.args[3]);
    }
    securek_reply(fd, reply);
}

// What the normal world may ask: its area reported and rung, its own interrupt waited for, where
// the area is (the monitor's report) and a map of it, its own endpoint and the clock.
bool securek_normal_world_may(const kwire_request &request)
{
    switch (request.op) {
    case KWIRE_OP_AREA:
    case KWIRE_OP_DOORBELL:
    case KWIRE_OP_SELF:
    case KWIRE_OP_UPTIME:
        return true;
    case KWIRE_OP_RECEIVE:
        return request.endpoint == KCORE_IRQ_ENDPOINT;
    case KWIRE_OP_MAP:
        return request.args[0] != KWIRE_INFO_REGION;
    case KWIRE_OP_SMC: {
        uint32_t function;
        std::memcpy(&function, request.message, sizeof function);
        return function == MONITOR_AREA;
    }
    default:
        return false;
    }
}

// One frame of a connected process: a kernel call, answered now or (a blocking one) later.
void securek_serve(securek_daemon &d, int fd)
{
    kwire_request request{};
    int passed;
    if (!securek_receive(fd, &request, &passed)) {
        if (passed >= 0)
            close(passed);
        securek_drop(d, fd);
        return;
    }
    if (passed >= 0 && request.op != KWIRE_OP_AREA) {
        close(passed);
        passed = -1;
    }
    uint64_t &ep = d.endpoint_of[fd];
    if (request.op == KWIRE_OP_HELLO) {
        securek_hello(d, fd, ep, request);
    } else if (ep == 0) {
        if (passed >= 0)
            close(passed);
        securek_drop(d, fd); // a process must name itself first
    } else if (d.normal_world.count(fd) && !securek_normal_world_may(request)) {
        if (passed >= 0)
            close(passed);
        kwire_reply refused{};
        refused.status = KCORE_EPERM;
        securek_reply(fd, refused);
    } else if (request.op == KWIRE_OP_LOOKUP || request.op == KWIRE_OP_PROCINFO) {
        securek_forget_ended(d, ep);
        securek_send_replies(d, d.core.kcore_request(ep, request, kcore_clock::now()));
    } else if (request.op == KWIRE_OP_SMC) {
        securek_monitor_call(d, fd, request);
    } else if (request.op == KWIRE_OP_MAP) {
        securek_map_request(d, fd, request);
    } else if (request.op == KWIRE_OP_AREA) {
        securek_report_area(d, fd, ep, request, passed);
    } else if (request.op == KWIRE_OP_DOORBELL) {
        securek_doorbell(d, fd, ep, request);
    } else if (request.op == KWIRE_OP_COPY) {
        securek_copy_request(d, fd, ep, request);
    } else {
        securek_send_replies(d, d.core.kcore_request(ep, request, kcore_clock::now()));
    }
}

void securek_accept(securek_daemon &d)
{
    int fd = accept4(d.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0 && d.endpoint_of.size() >= SECUREK_CLIENTS_MAX)
        close(fd);
    else if (fd >= 0)
        d.endpoint_of[fd] = 0;
}

// Until a stop signal: deadlines expire, the information page's clock moves on, every process
// with a frame is served, then a new connection is taken. 0, or 1 when the wait failed.
int securek_run(securek_daemon &d)
{
    std::vector<pollfd> fds;
    while (!stopping) {
        if (!securek_wait(d, fds))
            return 1;
        securek_send_replies(d, d.core.kcore_expire(kcore_clock::now()));
        *d.info.clock = std::chrono::duration_cast<std::chrono::microseconds>(kcore_clock::now() - d.started).count();
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents && d.endpoint_of.count(fds[i].fd)) // not dropped earlier in this pass
                securek_serve(d, fds[i].fd);
        if (fds[0].revents & POLLIN)
            securek_accept(d);
    }
    return 0;
}

void securek_close(securek_daemon &d)
{
    for (auto &[fd, ep] : d.endpoint_of)
        close(fd);
    for (int area_fd : {d.monitor.area.fd, d.monitor.previous.fd})
        if (area_fd >= 0)
            close(area_fd);
    close(d.listener);
    unlink(d.path.c_str());
}

}  // namespace

int main(int argc, char **argv)
{
    securek_daemon d;
    int status = securek_parse_options(argc, argv, d);
    if (status != SECUREK_RUN)
        return status;
    if (!securek_info_open(&d.info)) {
        std::perror("securek: information page");
        return 1;
    }
    d.listener = securek_listen(d.path);
    if (d.listener < 0)
        return 1;
    securek_catch_stop_signals(&d.waiting_mask);
    std::printf("securek: listening on %s\n", d.path.c_str());
    std::fflush(stdout);
    if (securek_run(d) != 0)
        return 1;
    securek_close(d);
    // Ends here, past the exit handlers: a sanitizer's leak check at exit stops the world with a
    // tracer process, which can hang a daemon that its tests stop and wait for.
    std::fflush(stdout);
    _exit(0);
}
