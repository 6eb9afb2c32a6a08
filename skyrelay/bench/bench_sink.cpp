// The GWMP network server of the CPU benchmark, in C++ so that it is never the bottleneck: it
// acknowledges every PUSH_DATA and PULL_DATA at once and counts the uplinks it received, by the
// "tmst" of each rxpk (the bench radiod's message id), until nothing came for --idle seconds
// after the first datagram (or --wait seconds without any). Then it prints one line:
//   "received D distinct U uplinks N datagrams F first L last" (Unix times of the first and last).
//
//   bench_sink [--uplink PORT] [--downlink PORT] [--idle SECONDS] [--wait SECONDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int bound(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 32 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0) {
        std::perror("bench_sink: bind");
        std::exit(1);
    }
    return fd;
}

double unix_now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv)
{
    uint16_t up = 1700, down = 1701;
    double idle = 3, wait = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--uplink"))
            up = (uint16_t)std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--downlink"))
            down = (uint16_t)std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--idle"))
            idle = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--wait"))
            wait = std::atof(argv[i + 1]);
    }
    pollfd fds[2] = {{bound(up), POLLIN, 0}, {bound(down), POLLIN, 0}};
    std::vector<bool> seen(1u << 24);
    unsigned long distinct = 0, uplinks = 0, datagrams = 0;
    double first = 0, last = 0, started = unix_now();
    std::vector<char> buffer(65536);
    for (;;) {
        int n = poll(fds, 2, 100);
        double now = unix_now();
        if (n <= 0) {
            if ((datagrams != 0 && now - last >= idle) || (datagrams == 0 && now - started >= wait))
                break;
            continue;
        }
        for (auto& p : fds) {
            if (!(p.revents & POLLIN))
                continue;
            for (;;) {
                sockaddr_storage from{};
                socklen_t length = sizeof from;
                ssize_t got = recvfrom(p.fd, buffer.data(), buffer.size(), MSG_DONTWAIT, (sockaddr*)&from, &length);
                if (got < 4)
                    break;
                char ack[4] = {2, buffer[1], buffer[2], 0};
                if (buffer[3] == 0) {  // PUSH_DATA
                    ack[3] = 1;
                    sendto(p.fd, ack, 4, 0, (sockaddr*)&from, length);
                    bool any = false;
                    for (const char* at = buffer.data(); (at = (const char*)memmem(at, buffer.data() + got - at, "\"tmst\":", 7)) != nullptr;) {
                        at += 7;
                        unsigned long id = std::strtoul(at, nullptr, 10);
                        uplinks++;
                        any = true;
                        if (id < seen.size() && !seen[id]) {
                            seen[id] = true;
                            distinct++;
                        }
                    }
                    if (any) {
                        datagrams++;
                        if (first == 0)
                            first = now;
                        last = now;
                    }
                } else if (buffer[3] == 2) {  // PULL_DATA
                    ack[3] = 4;
                    sendto(p.fd, ack, 4, 0, (sockaddr*)&from, length);
                }
            }
        }
    }
    std::printf("received %lu distinct %lu uplinks %lu datagrams %.3f first %.3f last\n", distinct, uplinks, datagrams,
                first, last);
    return 0;
}
