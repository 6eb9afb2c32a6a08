// securek: the stand-in for the secure world's kernel. Each secure-world program connects once
// (the kernel library does it on first use), names itself, and then every kernel call it makes is
// one request frame; a call that blocks simply gets its reply frame later.
#include "kcore.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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

}  // namespace

int main(int argc, char **argv)
{
    const char *env = std::getenv(KWIRE_SOCKET_ENV);
    std::string path = argc > 1 ? argv[1] : env ? env : KWIRE_DEFAULT_SOCKET;
    int listener = securek_listen(path);
    if (listener < 0)
        return 1;
    struct sigaction sa {};
    sa.sa_handler = securek_on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    kcore core(kcore_clock::now());
    std::map<int, uint64_t> endpoint_of;  // fd -> endpoint, 0 until the hello
    std::map<uint64_t, int> fd_of;
    std::map<uint64_t, pid_t> pid_of;
    std::printf("securek: listening on %s\n", path.c_str());
    std::fflush(stdout);

    // A process has at most one call in flight, so at most one reply waits in its socket: these
    // sends never block the daemon.
    auto send_replies = [&](const std::vector<kcore_reply> &replies) {
        for (const auto &r : replies) {
            auto it = fd_of.find(r.endpoint);
            if (it != fd_of.end())
                (void)send(it->second, &r.reply, sizeof r.reply, MSG_NOSIGNAL);
        }
    };
    auto drop = [&](int fd) {
        uint64_t ep = endpoint_of[fd];
        endpoint_of.erase(fd);
        close(fd);
        if (ep) {
            fd_of.erase(ep);
            pid_of.erase(ep);
            send_replies(core.kcore_detach(ep));
        }
    };

    while (!stopping) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (auto &[fd, ep] : endpoint_of)
            fds.push_back({fd, POLLIN, 0});
        int timeout = -1;
        if (auto next = core.kcore_next_deadline()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - kcore_clock::now()).count();
            timeout = left < 0 ? 0 : static_cast<int>(left);
        }
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            std::perror("securek: poll");
            return 1;
        }
        send_replies(core.kcore_expire(kcore_clock::now()));
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            int fd = fds[i].fd;
            kwire_request request{};
            ssize_t n = recv(fd, &request, sizeof request, 0);
            if (n != static_cast<ssize_t>(sizeof request)) {
                drop(fd);
                continue;
            }
            uint64_t &ep = endpoint_of[fd];
            if (request.op == KWIRE_OP_HELLO && ep == 0) {
                ucred cred{};
                socklen_t len = sizeof cred;
                if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
                    cred.pid = 0;
                std::vector<kcore_reply> parents;
                ep = core.kcore_attach(std::string(request.name, strnlen(request.name, KWIRE_NAME_MAX)),
                                       static_cast<uint64_t>(cred.pid), &parents);
                fd_of[ep] = fd;
                if (cred.pid)
                    pid_of[ep] = cred.pid;
                kwire_reply reply{};
                reply.value = ep;
                (void)send(fd, &reply, sizeof reply, MSG_NOSIGNAL);
                send_replies(parents);
            } else if (ep == 0) {
                drop(fd);  // a process must name itself first
            } else if (request.op == KWIRE_OP_COPY) {
                // Checked on every copy: the grant must exist, name the caller and cover the range.
                kwire_reply reply{};
                auto check = core.kcore_check_copy(ep, request);
                reply.status = check.status;
                if (reply.status == 0 && (!pid_of.count(ep) || !pid_of.count(request.endpoint)))
                    reply.status = KCORE_ESRCH;
                if (reply.status == 0) {
                    bool read = (request.args[0] >> 32) == KWIRE_GRANT_READ;
                    pid_t caller = pid_of[ep], grantor = pid_of[request.endpoint];
                    reply.status = read ? securek_copy(grantor, check.remote_address, caller, request.args[2], request.args[3])
                                        : securek_copy(caller, request.args[2], grantor, check.remote_address, request.args[3]);
                }
                (void)send(fd, &reply, sizeof reply, MSG_NOSIGNAL);
            } else {
                send_replies(core.kcore_request(ep, request, kcore_clock::now()));
            }
        }
        if (fds[0].revents & POLLIN) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 && endpoint_of.size() >= SECUREK_CLIENTS_MAX)
                close(fd);
            else if (fd >= 0)
                endpoint_of[fd] = 0;
        }
    }
    for (auto &[fd, ep] : endpoint_of)
        close(fd);
    close(listener);
    unlink(path.c_str());
    return 0;
}
