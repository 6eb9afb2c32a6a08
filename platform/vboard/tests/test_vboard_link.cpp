// The two ways a program's spidev ioctls reach the board (the fast link a program takes by
// default, and umockdev's forwarding with VBOARD_SPI_LINK=umockdev) answer every ioctl alike:
// the same results, the same errors, the same bytes, and the bus and the models see the same.
// Run through the link alone: a program's bad pointers, what a transfer costs the program, and
// what the link remembers of a descriptor.
#include "syscall_count.h"
#include "vboard_client.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace vb = vboard_client;
using Bytes = std::vector<uint8_t>;

const char *const kNode = "/dev/spidev0.0";

struct Outcome {
    long result = 0;
    int error = 0;
    Bytes rx;
    bool operator==(const Outcome &o) const { return result == o.result && error == o.error && rx == o.rx; }
};

// An address no buffer of the program lives at.
void *unmapped()
{
    static void *hole = [] {
        void *p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        munmap(p, 4096);
        return p;
    }();
    return hole;
}

Outcome call(int fd, unsigned long request, void *arg, Bytes rx = {})
{
    Outcome o;
    errno = 0;
    o.result = ioctl(fd, request, arg);
    o.error = o.result < 0 ? errno : 0;
    o.rx = std::move(rx);
    return o;
}

// A message: a command byte, then `len` bytes read back (or `tx` written), in one or two transfers.
Outcome message(int fd, Bytes tx, size_t rx_len, bool split, void *tx_at = nullptr, void *rx_at = nullptr)
{
    Bytes rx(rx_len);
    struct spi_ioc_transfer t[2] = {};
    unsigned n = 1;
    if (split) {
        t[0].tx_buf = reinterpret_cast<uintptr_t>(tx.data());
        t[0].len = 1;
        t[1].tx_buf = tx.size() > 1 ? reinterpret_cast<uintptr_t>(tx.data() + 1) : 0;
        t[1].rx_buf = reinterpret_cast<uintptr_t>(rx_at ? rx_at : rx.data());
        t[1].len = static_cast<uint32_t>(rx_len);
        n = 2;
    } else {
        tx.resize(rx_len);
        t[0].tx_buf = reinterpret_cast<uintptr_t>(tx_at ? tx_at : tx.data());
        t[0].rx_buf = reinterpret_cast<uintptr_t>(rx_at ? rx_at : rx.data());
        t[0].len = static_cast<uint32_t>(rx_len);
    }
    Outcome o = call(fd, n == 1 ? SPI_IOC_MESSAGE(1) : SPI_IOC_MESSAGE(2), t);
    o.rx = rx;
    return o;
}

struct Case {
    const char *what;
    std::function<Outcome(int fd)> run;
};

const std::vector<Case> &cases()
{
    static const std::vector<Case> table = {
        {"mode 0 written and read back", [](int fd) {
             uint8_t m = SPI_MODE_0;
             Outcome w = call(fd, SPI_IOC_WR_MODE, &m);
             uint8_t back = 0xFF;
             Outcome r = call(fd, SPI_IOC_RD_MODE, &back);
             return Outcome{w.result + r.result, w.error + r.error, {back}};
         }},
        {"an unsupported mode flag", [](int fd) { uint8_t m = SPI_3WIRE; return call(fd, SPI_IOC_WR_MODE, &m); }},
        {"32-bit mode, speed and word size read back", [](int fd) {
             uint32_t mode = 0xFFFF, hz = 0;
             uint8_t bits = 0;
             Outcome a = call(fd, SPI_IOC_RD_MODE32, &mode), b = call(fd, SPI_IOC_RD_MAX_SPEED_HZ, &hz),
                     c = call(fd, SPI_IOC_RD_BITS_PER_WORD, &bits);
             return Outcome{a.result + b.result + c.result, a.error + b.error + c.error,
                            {static_cast<uint8_t>(mode), static_cast<uint8_t>(hz >> 16), bits}};
         }},
        {"a speed written", [](int fd) { uint32_t hz = 2000000; return call(fd, SPI_IOC_WR_MAX_SPEED_HZ, &hz); }},
        {"a register read in one transfer", [](int fd) { return message(fd, {0x01}, 3, false); }},
        {"a register write, then its read", [](int fd) {
             Outcome w = message(fd, {0x80 | 0x30, 0x5A}, 2, false);
             Outcome r = message(fd, {0x30}, 2, false);
             return Outcome{w.result + r.result, w.error + r.error, r.rx};
         }},
        {"a burst from the RX data port in two transfers", [](int fd) { return message(fd, {0x04}, 64, true); }},
        {"a 2-byte write burst in two transfers", [](int fd) { return message(fd, {0x80 | 0x31, 1, 2}, 2, true); }},
        {"the largest message spidev takes", [](int fd) { return message(fd, {0x04}, 4095, true); }},
        {"one byte over spidev's buffer", [](int fd) { return message(fd, {0x04}, 4097, false); }},
        {"16-bit words over an odd length", [](int fd) {
             Bytes tx(3);
             struct spi_ioc_transfer t = {};
             t.tx_buf = reinterpret_cast<uintptr_t>(tx.data());
             t.len = 3;
             t.bits_per_word = 16;
             return call(fd, SPI_IOC_MESSAGE(1), &t);
         }},
        {"an ioctl spidev does not know", [](int fd) { uint32_t v = 0; return call(fd, _IOR(SPI_IOC_MAGIC, 42, uint32_t), &v); }},
        {"every transfer failing (spidev0.0.fail)", [](int fd) {
             vb::command("fault spidev0.0.fail on");
             Outcome o = message(fd, {0x01}, 3, false);
             vb::command("fault spidev0.0.fail off");
             return o;
         }},
        {"a message reported one byte short (spidev0.0.short)", [](int fd) {
             vb::command("fault spidev0.0.short on");
             Outcome o = message(fd, {0x01}, 3, false);
             vb::command("fault spidev0.0.short off");
             return o;
         }},
    };
    return table;
}

struct PathRun {
    std::vector<Outcome> outcomes;
    nlohmann::json bus;        // the bus's counters moved by the run
    long violations = 0;       // violations the run caused
    long link_requests = 0;    // requests that came through the link
};

const char *const kCounters[] = {"messages", "transfers", "bytes", "errors", "ioctls", "mode_writes", "speed_writes"};

PathRun run_all()
{
    PathRun run;
    vb::command("reset");  // the bus's mode and speed as at power-on, whatever ran before
    nlohmann::json before = vb::state("spi")[kNode];
    long v0 = static_cast<long>(vb::violations());
    long l0 = vb::state("links")["requests"].get<long>();
    int fd = open(kNode, O_RDWR | O_CLOEXEC);
    for (const Case &c : cases())
        run.outcomes.push_back(fd < 0 ? Outcome{-2, errno, {}} : c.run(fd));
    if (fd >= 0)
        close(fd);
    nlohmann::json after = vb::state("spi")[kNode];
    for (const char *k : kCounters)
        run.bus[k] = after[k].get<long>() - before[k].get<long>();
    run.violations = static_cast<long>(vb::violations()) - v0;
    run.link_requests = vb::state("links")["requests"].get<long>() - l0;
    return run;
}

std::string encode(const PathRun &run)
{
    nlohmann::json j;
    for (const Outcome &o : run.outcomes)
        j["outcomes"].push_back({o.result, o.error, o.rx});
    j["bus"] = run.bus;
    j["violations"] = run.violations;
    j["link_requests"] = run.link_requests;
    return j.dump();
}

PathRun decode(const std::string &text)
{
    PathRun run;
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded())
        return run;
    for (const auto &o : j["outcomes"])
        run.outcomes.push_back(Outcome{o[0].get<long>(), o[1].get<int>(), o[2].get<Bytes>()});
    run.bus = j["bus"];
    run.violations = j["violations"].get<long>();
    run.link_requests = j["link_requests"].get<long>();
    return run;
}

// The same cases in a child that leaves its ioctls to umockdev (its links are its own: none yet).
PathRun run_through_umockdev()
{
    int out[2];
    if (pipe(out) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        setenv("VBOARD_SPI_LINK", "umockdev", 1);
        std::string text = encode(run_all());
        ssize_t w = write(out[1], text.data(), text.size());
        _exit(w == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child on umockdev's forwarding";
    return decode(text);
}

TEST(Link, AnswersEveryIoctlAsUmockdevsForwardingDoes)
{
    PathRun link = run_all();
    PathRun old = run_through_umockdev();
    ASSERT_EQ(cases().size(), link.outcomes.size());
    ASSERT_EQ(cases().size(), old.outcomes.size());
    for (size_t i = 0; i < cases().size(); i++) {
        const Outcome &a = link.outcomes[i], &b = old.outcomes[i];
        EXPECT_TRUE(a == b) << cases()[i].what << ": link " << a.result << " (" << strerror(a.error) << "), umockdev "
                            << b.result << " (" << strerror(b.error) << ")"
                            << (a.rx == b.rx ? "" : ", received bytes differ");
    }
    EXPECT_EQ(old.bus, link.bus) << "what the bus counted";
    EXPECT_EQ(old.violations, link.violations);
    EXPECT_EQ(1, link.violations) << "the oversized message: " << vb::command("violations");
    EXPECT_GT(link.link_requests, 0) << "the program's ioctls came through the link";
    EXPECT_EQ(0, old.link_requests) << "VBOARD_SPI_LINK=umockdev leaves them to umockdev";
}

// A pointer that does not lead to the program's memory fails the ioctl with EFAULT, as the kernel's
// copy does, and leaves the program running (umockdev's forwarding loses its connection instead,
// so there is nothing to compare with).
TEST(Link, RefusesBuffersThatAreNotTheProgramsWithEfault)
{
    int fd = open(kNode, O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const struct {
        const char *what;
        Outcome got;
    } refused[] = {
        {"transmit buffer", message(fd, {0x01}, 3, false, unmapped())},
        {"receive buffer", message(fd, {0x01}, 3, false, nullptr, unmapped())},
        {"descriptors", call(fd, SPI_IOC_MESSAGE(1), unmapped())},
        {"argument of a mode read", call(fd, SPI_IOC_RD_MODE, unmapped())},
        {"argument of a speed write", call(fd, SPI_IOC_WR_MAX_SPEED_HZ, unmapped())},
    };
    for (const auto &r : refused) {
        EXPECT_EQ(-1, r.got.result) << r.what;
        EXPECT_EQ(EFAULT, r.got.error) << r.what;
    }
    EXPECT_EQ(3, message(fd, {0x01}, 3, false).result) << "the link still works";
    close(fd);
}

// The guard that turns a bad pointer inside a copy into EFAULT takes only the faults of its
// copies: any other fault of the program ends it as before (through the handler it had, a
// sanitizer's report and exit status 1, or the default action).
TEST(Link, AFaultOfTheProgramsOwnStillEndsIt)
{
    int fd = open(kNode, O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(3, message(fd, {0x01}, 3, false).result) << "the guard is in place";
    pid_t pid = fork();
    if (pid == 0) {
        const struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        alarm(30);  // a fault taken for one of the link's would come back for ever
        if (message(fd, {0x01}, 3, false).result != 3)
            _exit(2);
        *static_cast<volatile int *>(unmapped()) = 1;
        _exit(3);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    close(fd);
    const bool by_fault =
        WIFSIGNALED(status) ? WTERMSIG(status) == SIGSEGV : WIFEXITED(status) && WEXITSTATUS(status) == 1;
    EXPECT_TRUE(by_fault) << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                   : "exit status " + std::to_string(WEXITSTATUS(status)));
}

// A transfer through the link costs the program no system call of its own: its buffers are copied
// in its own memory, and its descriptor's node is known from its first transfer on. What is left
// are the wake-ups, at most a FUTEX_WAKE and a FUTEX_WAIT each.
TEST(Link, ATransferCostsNoSystemCallButItsWakeUps)
{
    vb::SyscallCount calls;
    if (!calls.ok())
        GTEST_SKIP() << calls.why_not();
    int fd = open(kNode, O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const uint8_t command = 0x04;  // a burst from the RX data port
    uint8_t rx[16];
    struct spi_ioc_transfer t[2] = {};
    t[0].tx_buf = reinterpret_cast<uintptr_t>(&command);
    t[0].len = 1;
    t[1].rx_buf = reinterpret_cast<uintptr_t>(rx);
    t[1].len = sizeof rx;
    ASSERT_EQ(17, ioctl(fd, SPI_IOC_MESSAGE(2), t));
    constexpr int kTransfers = 200;
    int answered = 0;
    calls.start();
    for (int i = 0; i < kTransfers; i++)
        answered += ioctl(fd, SPI_IOC_MESSAGE(2), t) == 17;
    const uint64_t made = calls.stop();
    close(fd);
    EXPECT_EQ(kTransfers, answered);
    EXPECT_LE(made, 2u * kTransfers) << "system calls for " << kTransfers << " transfers";
}

// What the link knows of a descriptor ends with it: a number closed and taken again, or replaced
// by dup2, leads to the node it names now.
TEST(Link, ADescriptorTakenAgainLeadsToItsNewNode)
{
    const char *const other = "/dev/spidev1.0";
    auto ioctls = [](const char *node) { return vb::state("spi")[node]["ioctls"].get<long>(); };
    uint8_t mode = 0;
    int own = open(kNode, O_RDWR | O_CLOEXEC), elsewhere = open(other, O_RDWR | O_CLOEXEC);
    ASSERT_GE(own, 0);
    ASSERT_GE(elsewhere, 0);
    ASSERT_EQ(0, ioctl(own, SPI_IOC_RD_MODE, &mode));

    // Closed, and the number given to the other node behind the library's back (F_DUPFD).
    const int number = own;
    ASSERT_EQ(0, close(own));
    ASSERT_EQ(number, fcntl(elsewhere, F_DUPFD_CLOEXEC, number)) << "the number was free again";
    long mine = ioctls(kNode), theirs = ioctls(other);
    EXPECT_EQ(0, ioctl(number, SPI_IOC_RD_MODE, &mode));
    EXPECT_EQ(mine, ioctls(kNode));
    EXPECT_EQ(theirs + 1, ioctls(other)) << "closed and taken again";

    // Replaced by dup2.
    own = open(kNode, O_RDWR | O_CLOEXEC);
    ASSERT_GE(own, 0);
    ASSERT_EQ(0, ioctl(own, SPI_IOC_RD_MODE, &mode));
    ASSERT_EQ(own, dup2(elsewhere, own));
    mine = ioctls(kNode);
    theirs = ioctls(other);
    EXPECT_EQ(0, ioctl(own, SPI_IOC_RD_MODE, &mode));
    EXPECT_EQ(mine, ioctls(kNode));
    EXPECT_EQ(theirs + 1, ioctls(other)) << "replaced by dup2";
    close(own);
    close(number);
    close(elsewhere);
}

}  // namespace
