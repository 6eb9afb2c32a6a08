// Messaging through the stand-in kernel: endpoints, lookup, send, receive with deadline,
// send-receive and coalesced notifications, between real processes.
#include "kcore.h"
#include "kernel.h"
#include "kwire.h"

#include <fcntl.h>
#include <sys/mman.h>

#include "securek_fixture.h"

#include <cstring>

namespace {

constexpr uint64_t WAIT_US = 30'000'000;  // generous: events, not speed

// Runs body in a child named name; the child first notifies the parent so that the parent
// learns its endpoint from the notification's source.
uint64_t spawn(const char *name, void (*body)(uint64_t parent), pid_t *pid)
{
    uint64_t parent = 0;
    EXPECT_EQ(kernel_self(&parent), 0);
    *pid = fork();
    if (*pid == 0) {
        setenv("SECURE_PROCESS_NAME", name, 1);
        if (kernel_notify(parent) != 0)
            _exit(2);
        body(parent);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    kernel_message m{};
    EXPECT_EQ(kernel_receive(KERNEL_ANY, &m, WAIT_US), 0);
    EXPECT_TRUE(m.source & KERNEL_NOTIFY_BIT);
    return kernel_source_endpoint(m.source);
}

int32_t exit_status_of(const kernel_message &m)
{
    int32_t status;
    std::memcpy(&status, m.payload, 4);  // word 20
    return status;
}

int reap(pid_t pid)
{
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void echo_once(uint64_t)
{
    kernel_message m{};
    if (kernel_receive(KERNEL_ANY, &m, WAIT_US) != 0 || !(m.source & KERNEL_SENDREC_BIT))
        _exit(3);
    uint64_t to = kernel_source_endpoint(m.source);
    m.type += 1;
    if (kernel_send(to, &m) != 0)
        _exit(4);
}

TEST(Kernel, EndpointAndLookupByName)
{
    uint64_t self = 0, found = 0;
    ASSERT_EQ(kernel_self(&self), 0);
    EXPECT_GE(self, 0x100u);
    ASSERT_EQ(kernel_lookup(program_invocation_short_name, &found), 0);
    EXPECT_EQ(found, self);
    EXPECT_EQ(kernel_lookup("nobody-by-this-name", &found), 3);
}

TEST(Kernel, ReceiveTimesOutWith110)
{
    const uint64_t timeouts[] = {0, 1, 20'000};
    for (uint64_t t : timeouts) {
        kernel_message m{};
        EXPECT_EQ(kernel_receive(KERNEL_ANY, &m, t), KERNEL_ETIMEDOUT) << t;
    }
}

TEST(Kernel, SendQueuesUntilReceived)
{
    uint64_t self = 0;
    ASSERT_EQ(kernel_self(&self), 0);
    kernel_message m{};
    m.type = 77;
    std::memcpy(m.payload, "hello", 5);
    ASSERT_EQ(kernel_send(self, &m), 0);
    kernel_message got{};
    ASSERT_EQ(kernel_receive(self, &got, WAIT_US), 0);
    EXPECT_EQ(got.source, self);
    EXPECT_EQ(got.type, 77u);
    EXPECT_EQ(std::memcmp(got.payload, "hello", 5), 0);
    uint64_t now = 0;
    ASSERT_EQ(kernel_uptime_us(&now), 0);
    EXPECT_LE(got.clock, now);
}

TEST(Kernel, SendToUnknownEndpointIsRefused)
{
    kernel_message m{};
    EXPECT_EQ(kernel_send(0x7fffffff, &m), 3);
    EXPECT_EQ(kernel_notify(0x7fffffff), 3);
}

TEST(Kernel, SendReceiveGetsTheAnswer)
{
    pid_t pid;
    uint64_t echo = spawn("echo", echo_once, &pid);
    uint64_t found = 0;
    ASSERT_EQ(kernel_lookup("echo", &found), 0);
    EXPECT_EQ(found, echo);
    kernel_message m{};
    m.type = 41;
    m.payload[43] = 0x5a;
    ASSERT_EQ(kernel_sendrec(echo, &m), 0);
    EXPECT_EQ(m.type, 42u);
    EXPECT_EQ(m.payload[43], 0x5a);
    EXPECT_EQ(kernel_source_endpoint(m.source), echo);
    EXPECT_EQ(reap(pid), 0);
}

TEST(Kernel, SendReceiveToAProcessThatEndsIsRefused)
{
    pid_t pid;
    uint64_t quitter = spawn("quitter", [](uint64_t) {}, &pid);
    kernel_message m{};
    // Either the process is already gone (3) or it ends while we wait (3 as well).
    EXPECT_EQ(kernel_sendrec(quitter, &m), 3);
    EXPECT_EQ(reap(pid), 0);
}

TEST(Kernel, ProcessInformationFollowsTheProcess)
{
    pid_t pid;
    uint64_t child = spawn("shortlived", [](uint64_t) {}, &pid);
    EXPECT_EQ(reap(pid), 0);
    // The daemon sees the connection close some time after the exit: wait for that event.
    kernel_message m{};
    EXPECT_EQ(kernel_sendrec(child, &m), 3);
    EXPECT_EQ(kernel_process_info(child), 3);
    uint64_t self = 0;
    ASSERT_EQ(kernel_self(&self), 0);
    EXPECT_EQ(kernel_process_info(self), 0);
}

TEST(Kernel, MonitorCallWithBit30IsRefused)
{
    uint32_t in[8] = {0xBF000001u | (1u << 30)}, out[4];
    EXPECT_EQ(kernel_smc(in, out), 22);
}

TEST(Kernel, ForkGivesTheParentTheChildsEndpoint)
{
    uint64_t parent = 0, child = 1;
    ASSERT_EQ(kernel_self(&parent), 0);
    ASSERT_EQ(kernel_fork(&child), 0);
    if (child == 0) {
        kernel_message m{};
        m.type = 5;
        _exit(kernel_send(parent, &m) == 0 ? 0 : 1);  // ends without telling a status
    }
    EXPECT_NE(child, parent);
    kernel_message m{};
    ASSERT_EQ(kernel_receive(child, &m, WAIT_US), 0);
    EXPECT_EQ(m.source, child);
    EXPECT_EQ(m.type, 5u);
    ASSERT_EQ(kernel_receive(child, &m, WAIT_US), 0);
    EXPECT_EQ(m.type, KERNEL_PM_EXIT) << "the exit notice";
    EXPECT_EQ(exit_status_of(m), -1);
    int status = -1;
    wait(&status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A child can join, run and end before its parent tells the kernel that it forked it (a parent
// slower than its child on a loaded machine): the parent still gets its endpoint and its notice.
TEST(Kernel, AChildThatEndedBeforeTheParentToldOfTheForkIsReported)
{
    pid_t pid;
    uint64_t child = spawn("early", [](uint64_t) {}, &pid);
    EXPECT_EQ(reap(pid), 0);
    kernel_message m{};
    EXPECT_EQ(kernel_sendrec(child, &m), 3) << "the daemon has seen it end";
    kwire_request forked{};
    forked.op = KWIRE_OP_FORKED;
    forked.args[0] = static_cast<uint64_t>(pid);
    kwire_reply reply{};
    ASSERT_EQ(kernel_wire_call(&forked, &reply, -1, nullptr), 0);
    EXPECT_EQ(reply.value, child);
    ASSERT_EQ(kernel_receive(child, &m, WAIT_US), 0);
    EXPECT_EQ(m.type, KERNEL_PM_EXIT) << "the exit notice";
    EXPECT_EQ(exit_status_of(m), -1);
}

// Fork and exec through the process manager's messages; the started program keeps the child's
// endpoint, takes its own name, says hello and ends with the status of its allocation under the
// quota; the parent gets the exit notice with that status.
TEST(Kernel, ExecRunsAProgramUnderAQuotaAndTheParentLearnsItsStatus)
{
    const struct {
        uint64_t quota, allocate;
        int32_t status;
    } cases[] = {
        // The quota leaves room for a sanitizer's runtime, which takes its memory lazily.
        {0x1000000, 0x10000, 0},   // 64 KiB within 16 MiB
        {0x1000000, 0x4000000, 12},  // 64 MiB past it
        {0, 0x4000000, 0},         // no quota
    };
    for (const auto &c : cases) {
        std::string amount = std::to_string(c.allocate);
        kernel_message m{};
        m.type = KERNEL_PM_FORK;
        ASSERT_EQ(kernel_sendrec(KERNEL_PM_ENDPOINT, &m), 0);
        ASSERT_EQ(m.type, 0u);
        uint64_t child;
        std::memcpy(&child, m.payload + KERNEL_PM_CHILD_WORD - 20, 8);
        if (child == 0) {
            // This test program is no secure program (its data may lie above 4 GiB), so it
            // execs by the library call rather than by a message with 32-bit addresses.
            static char path[] = KERNEL_PROBE_PATH, parent[] = "test_secure_kernel";
            // Under a sanitizer a refused allocation must come back as NULL, as from malloc.
            std::string asan = std::string(getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "") +
                               ":allocator_may_return_null=1";
            setenv("ASAN_OPTIONS", asan.c_str(), 1);
            char *argv[] = {path, parent, amount.data(), nullptr};
            _exit(kernel_exec(path, argv, environ, c.quota) + 100);
        }
        ASSERT_EQ(kernel_receive(child, &m, WAIT_US), 0) << c.allocate;
        EXPECT_EQ(m.type, 9u) << "hello from the started program";
        uint64_t named = 0;
        EXPECT_EQ(kernel_lookup("kernel_probe", &named), 0);
        EXPECT_EQ(named, child) << "same endpoint, new name";
        ASSERT_EQ(kernel_send(child, &m), 0) << "the answer to its hello";
        ASSERT_EQ(kernel_receive(child, &m, WAIT_US), 0);
        EXPECT_EQ(m.type, KERNEL_PM_EXIT);
        EXPECT_EQ(exit_status_of(m), c.status) << c.quota << " " << c.allocate;
        EXPECT_EQ(kernel_process_info(child), 3);
    }
}

// The loader starts secure programs only: a host program, without the metadata section, is
// refused with 8 and the child goes on to tell its parent so.
TEST(Kernel, ExecRefusesAProgramWithoutMetadata)
{
    uint64_t self = 0;
    ASSERT_EQ(kernel_self(&self), 0);
    kernel_message m{};
    m.type = KERNEL_PM_FORK;
    ASSERT_EQ(kernel_sendrec(KERNEL_PM_ENDPOINT, &m), 0);
    uint64_t child;
    std::memcpy(&child, m.payload + KERNEL_PM_CHILD_WORD - 20, 8);
    if (child == 0) {
        static char path[] = "/bin/true";
        char *argv[] = {path, nullptr};
        kernel_message said{};
        said.type = static_cast<uint32_t>(kernel_exec(path, argv, environ, 0));
        (void)kernel_send(self, &said);
        _exit(0);
    }
    ASSERT_EQ(kernel_receive(child, &m, WAIT_US), 0);
    EXPECT_EQ(m.type, 8u) << "refused with 8";
    ASSERT_EQ(kernel_receive(child, &m, WAIT_US), 0);
    EXPECT_EQ(m.type, KERNEL_PM_EXIT) << "and its exit notice";
}

TEST(Kernel, NotificationsCoalesce)
{
    uint64_t self = 0;
    ASSERT_EQ(kernel_self(&self), 0);
    ASSERT_EQ(kernel_notify(self), 0);
    ASSERT_EQ(kernel_notify(self), 0);
    kernel_message m{};
    ASSERT_EQ(kernel_receive(KERNEL_ANY, &m, WAIT_US), 0);
    EXPECT_EQ(m.source, self | KERNEL_NOTIFY_BIT);
    EXPECT_EQ(kernel_receive(KERNEL_ANY, &m, 0), KERNEL_ETIMEDOUT);
}

// The child copies through the grant named in the request and answers with each copy's status
// and the bytes it read.
void copier(uint64_t)
{
    kernel_message m{};
    if (kernel_receive(KERNEL_ANY, &m, WAIT_US) != 0)
        _exit(3);
    uint64_t owner = kernel_source_endpoint(m.source);
    uint32_t grant;
    std::memcpy(&grant, m.payload, 4);
    kernel_message a{};
    int32_t status[4];
    char bytes[8] = {};
    status[0] = kernel_copy_from(owner, grant, 8, bytes, 8);    // inside
    status[1] = kernel_copy_from(owner, grant, 60, bytes, 8);   // past the end
    status[2] = kernel_copy_to(owner, grant, 0, bytes, 1);      // read-only grant
    status[3] = kernel_copy_from(owner, grant + 1000, 0, bytes, 1);  // no such grant
    std::memcpy(a.payload, status, sizeof status);
    std::memcpy(a.payload + sizeof status, bytes, sizeof bytes);
    if (kernel_send(owner, &a) != 0)
        _exit(4);
}

TEST(Kernel, CopiesAreCheckedAgainstTheGrant)
{
    pid_t pid;
    uint64_t child = spawn("copier", copier, &pid);
    static char area[64];
    std::memcpy(area + 8, "granted!", 8);
    uint32_t grant = 0;
    ASSERT_EQ(kernel_grant(child, KERNEL_GRANT_READ, area, sizeof area, &grant), 0);
    kernel_message m{};
    std::memcpy(m.payload, &grant, 4);
    ASSERT_EQ(kernel_sendrec(child, &m), 0);
    int32_t status[4];
    std::memcpy(status, m.payload, sizeof status);
    EXPECT_EQ(status[0], 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(m.payload) + sizeof status, 8), "granted!");
    EXPECT_EQ(status[1], 14);
    EXPECT_EQ(status[2], 1);
    EXPECT_EQ(status[3], 1);
    EXPECT_EQ(kernel_revoke(grant), 0);
    EXPECT_EQ(kernel_revoke(grant), 1);
    EXPECT_EQ(reap(pid), 0);
}

TEST(Kernel, WriteGrantLetsTheGranteeWrite)
{
    pid_t pid;
    uint64_t child = spawn("writer", [](uint64_t) {
        kernel_message m{};
        if (kernel_receive(KERNEL_ANY, &m, WAIT_US) != 0)
            _exit(3);
        uint32_t grant;
        std::memcpy(&grant, m.payload, 4);
        int32_t status = kernel_copy_to(kernel_source_endpoint(m.source), grant, 4, "abcd", 4);
        kernel_message a{};
        std::memcpy(a.payload, &status, 4);
        _exit(kernel_send(kernel_source_endpoint(m.source), &a) == 0 ? 0 : 4);
    }, &pid);
    static char area[16];
    uint32_t grant = 0;
    ASSERT_EQ(kernel_grant(child, KERNEL_GRANT_WRITE, area, sizeof area, &grant), 0);
    kernel_message m{};
    std::memcpy(m.payload, &grant, 4);
    ASSERT_EQ(kernel_sendrec(child, &m), 0);
    int32_t status;
    std::memcpy(&status, m.payload, 4);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::string(area + 4, 4), "abcd");
    EXPECT_EQ(reap(pid), 0);
}

// The normal world's doorbell that also waits: it returns with the secure side's ring back, and
// at its deadline (110) when nothing rings back.
TEST(Kernel, DoorbellThatWaitsReturnsWithTheRingBack)
{
    int fd = memfd_create("area", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4 * KWIRE_PAGE_SIZE), 0);
    kwire_request area{};
    area.op = KWIRE_OP_AREA;
    area.args[0] = 4 * KWIRE_PAGE_SIZE;
    kwire_reply reply{};
    ASSERT_EQ(kernel_wire_call(&area, &reply, fd, nullptr), 0);
    close(fd);
    pid_t pid;
    uint64_t ringer = spawn("ringer", [](uint64_t parent) {
        kernel_message m{};
        if (kernel_irqsetpolicy(1, 15, 1, 0, 1) != 0 || kernel_send(parent, &m) != 0)
            _exit(2);
        if (kernel_receive(KERNEL_IRQ_ENDPOINT, &m, WAIT_US) != 0 || !(m.source & KERNEL_NOTIFY_BIT))
            _exit(3);
        uint32_t in[8] = {0xBF000001u}, out[4];
        _exit(kernel_smc(in, out) == 0 ? 0 : 4);
    }, &pid);
    kernel_message ready{};
    ASSERT_EQ(kernel_receive(ringer, &ready, WAIT_US), 0) << "the ringer takes the interrupts";
    kwire_request ring{};
    ring.op = KWIRE_OP_DOORBELL;
    ring.args[0] = KWIRE_DOORBELL_WAIT;
    ring.timeout_us = WAIT_US;
    ASSERT_EQ(kernel_wire_call(&ring, &reply, -1, nullptr), 0);
    kernel_message m;
    std::memcpy(&m, reply.message, sizeof m);
    EXPECT_EQ(m.source, KERNEL_IRQ_ENDPOINT | KERNEL_NOTIFY_BIT);
    EXPECT_EQ(m.payload[0] & KWIRE_IRQ_DOORBELL, KWIRE_IRQ_DOORBELL) << "the doorbell bit of word 20";
    EXPECT_EQ(reap(pid), 0);
    ring.timeout_us = 20'000;
    EXPECT_EQ(kernel_wire_call(&ring, &reply, -1, nullptr), KERNEL_ETIMEDOUT) << "no one rings back";
}

// The device words the kernel's monitor is given (--device-words): word n is 0x0n0n0n0n.
constexpr uint32_t device_word(uint32_t n) { return n * 0x01010101u; }

// What a child forked with the token text given (null: none) may do, as the kernel answers: the
// first call that is answered otherwise than expected, as its exit status (0: all as expected).
int as_a_process_with_token(const char *token, uint64_t parent)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (token)
            setenv(KWIRE_TOKEN_ENV, token, 1);
        else
            unsetenv(KWIRE_TOKEN_ENV);
        uint64_t self = 0;
        int attached = kernel_self(&self);
        if (token) // another token: refused, and so is every call after it
            _exit(attached == KCORE_EPERM ? 0 : 1);
        uint32_t words[8] = {0xBF001000u, 0}, area[8] = {0xBF000002u}, out[4] = {};
        uint64_t found = 0;
        kernel_message m{};
        static char buffer[16];
        uint32_t grant = 0;
        const int expected[][2] = {
            {attached, 0},
            {kernel_smc(words, out), KCORE_EPERM},
            {kernel_lookup("test_secure_kernel", &found), KCORE_EPERM},
            {kernel_send(parent, &m), KCORE_EPERM},
            {kernel_notify(parent), KCORE_EPERM},
            {kernel_irqsetpolicy(1, 15, 1, 0, 1), KCORE_EPERM},
            {kernel_grant(parent, KERNEL_GRANT_READ, buffer, sizeof buffer, &grant), KCORE_EPERM},
            {kernel_receive(parent, &m, 0), KCORE_EPERM},
            {kernel_smc(area, out), 0},
        };
        for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i)
            if (expected[i][0] != expected[i][1])
                _exit(static_cast<int>(i) + 1);
        _exit(0);
    }
    return reap(pid);
}

// Only the processes started with the kernel's token are secure processes: one started without
// it attaches as the normal world, and the device words, a lookup, messages to secure processes,
// the secure side's interrupts and grants are refused to it (1); it may ask where the area is.
// One with another token is refused at once. The normal world's own connection, as nsbridge
// makes it, is the normal world's also in a secure process.
TEST(Kernel, OnlyProcessesStartedWithTheTokenAreSecure)
{
    uint32_t in[8] = {0xBF001000u, 2}, out[4] = {};
    ASSERT_EQ(kernel_smc(in, out), 0);
    EXPECT_EQ(out[0], device_word(2)) << "this test is a secure process";
    uint64_t self = 0;
    ASSERT_EQ(kernel_self(&self), 0);
    EXPECT_EQ(as_a_process_with_token(nullptr, self), 0) << "a process without the token";
    const std::string other(2 * KWIRE_TOKEN_BYTES, 'a');
    EXPECT_EQ(as_a_process_with_token(other.c_str(), self), 0) << "a process with another token";

    int normal_world = -1;
    ASSERT_EQ(kernel_wire_open_normal_world(&normal_world), 0);
    kwire_request request{};
    request.op = KWIRE_OP_SMC;
    std::memcpy(request.message, in, sizeof in);
    kwire_reply reply{};
    EXPECT_EQ(kernel_wire_call_on(normal_world, &request, &reply, -1, nullptr), KCORE_EPERM);
    uint32_t words[4] = {};
    std::memcpy(words, reply.message, sizeof words);
    EXPECT_EQ(words[0], 0u) << "no device word in the refusal";
    close(normal_world);
}

}  // namespace

int main(int argc, char **argv)
{
    char words[] = "/tmp/securek-words-XXXXXX";
    int fd = mkstemp(words);
    if (fd < 0)
        return 1;
    std::string text;
    for (uint32_t n = 0; n < 16; ++n)
        for (int b = 0; b < 4; ++b) {
            char pair[4];
            std::snprintf(pair, sizeof pair, "%02x ", n);
            text += pair;
        }
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    int status = written ? secure_test_main(argc, argv, {}, {"--device-words", words}) : 1;
    unlink(words);
    return status;
}
