/*
 * spi_hammer: keeps the board's SPI buses busy from several threads, as a
 * driver in full flow would, so that vboard can be stopped while transfers are
 * in flight.
 *
 *   spi_hammer NODE... [--threads N] [--seconds S]
 *
 * Each thread opens its node and sends two-transfer messages (a register
 * address, then a read) until a transfer fails (the board went away) or the
 * time is up. Prints "started" once every thread has completed one message,
 * then "messages N failed F" at the end; the exit status is 0 either way: the
 * program only makes traffic, the test judges vboard.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned kMaxThreads = 16;
constexpr unsigned kMaxSeconds = 120;
constexpr size_t kReadLength = 64;

std::atomic<unsigned long> messages{0};
std::atomic<unsigned long> failed{0};
std::atomic<unsigned> ready{0};

void hammer(const std::string &node, std::chrono::steady_clock::time_point deadline)
{
    int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "spi_hammer: %s: %s\n", node.c_str(), strerror(errno));
        failed++;
        ready++;
        return;
    }
    bool first = true;
    while (std::chrono::steady_clock::now() < deadline) {
        uint8_t address = 0x01;  // a register read: the address byte, then the data
        uint8_t rx[kReadLength] = {};
        struct spi_ioc_transfer t[2] = {};
        t[0].tx_buf = reinterpret_cast<uintptr_t>(&address);
        t[0].len = 1;
        t[1].rx_buf = reinterpret_cast<uintptr_t>(rx);
        t[1].len = sizeof rx;
        if (ioctl(fd, SPI_IOC_MESSAGE(2), t) < 0) {
            failed++;
            break;
        }
        messages++;
        if (first) {
            first = false;
            ready++;
        }
    }
    if (first)
        ready++;
    close(fd);
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> nodes;
    unsigned threads = 4, seconds = 30;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if ((a == "--threads" || a == "--seconds") && i + 1 < argc) {
            unsigned long v = strtoul(argv[++i], nullptr, 10);
            (a == "--threads" ? threads : seconds) = static_cast<unsigned>(v);
        } else {
            nodes.push_back(a);
        }
    }
    if (nodes.empty() || threads == 0 || threads > kMaxThreads || seconds == 0 || seconds > kMaxSeconds) {
        fprintf(stderr, "usage: spi_hammer NODE... [--threads 1..%u] [--seconds 1..%u]\n", kMaxThreads,
                kMaxSeconds);
        return 2;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; i++)
        workers.emplace_back(hammer, nodes[i % nodes.size()], deadline);
    while (ready.load() < threads)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    printf("started\n");
    fflush(stdout);
    for (auto &w : workers)
        w.join();
    printf("messages %lu failed %lu\n", messages.load(), failed.load());
    return 0;
}
