#include "spi_link.h"

#include "board.h"
#include "link_page.h"
#include "spi.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <sched.h>

#include <glib-unix.h>
#include <glib.h>

namespace vboard {

namespace {

// A link's thread looks at its stop flag at least this often, whatever the program does.
constexpr long kIdleWakeNs = 500 * 1000 * 1000;
// After an answer a link's thread watches for the next request this long before it sleeps: drivers
// send their transactions in runs (a register's read, modify, write; a packet's header then its
// payload), and a thread that went to sleep costs a wake-up on the next one.
constexpr std::chrono::nanoseconds kLinger{50000};
// A thread that was preempted stops watching for this long: on a contended CPU the watching thread
// is taken off it at any moment, and a request that finds it so waits a whole time slice (a wake-up
// from the futex would have had it run at once).
constexpr std::chrono::milliseconds kContendedPause{1000};
// A turn of the watching loop takes well under a microsecond: a gap between two turns is time the
// thread spent off its CPU, seen without asking the kernel (as getrusage would, at every answer).
// Only a gap of the order of a time slice tells a contended CPU: a request waits that long for the
// thread, where a wake-up would have run it at once. Shorter ones (an interrupt, a task that ran
// briefly), frequent on a busy machine with many CPUs, cost a request less than a wake-up would,
// and stopping to watch for a second after each of them cost every request of that second one.
constexpr std::chrono::microseconds kPreemptedGap{1000};
constexpr size_t kMaxFirstMessage = VBOARD_LINK_MAX_NODE;

void futex_wait(uint32_t *word, uint32_t expected, long timeout_ns)
{
    struct timespec ts = {timeout_ns / 1000000000, timeout_ns % 1000000000};
    syscall(SYS_futex, word, FUTEX_WAIT, expected, &ts, nullptr, 0);
}

void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

void futex_wake(uint32_t *word)
{
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// The program's side of one request, as it lies in the page. Only what was copied out of the page
// (the descriptors) decides how far the buffers reach.
class LinkCaller : public SpiCaller {
public:
    LinkCaller(vboard_link_page &page, uint32_t count) : page_(page), count_(count) {}

    int read_arg(void *out, size_t size) override
    {
        if (size > sizeof page_.arg)
            return EFAULT;
        memcpy(out, page_.arg, size);
        return 0;
    }

    int write_arg(const void *in, size_t size) override
    {
        if (size > sizeof page_.arg)
            return EFAULT;
        memcpy(page_.arg, in, size);
        return 0;
    }

    int descriptors(struct spi_ioc_transfer *out, unsigned n) override
    {
        if (n != count_ || n > VBOARD_LINK_MAX_TRANSFERS)
            return EFAULT;
        memcpy(out, page_.transfers, n * sizeof(struct spi_ioc_transfer));
        return 0;
    }

    int buffers(unsigned, const struct spi_ioc_transfer &t, const uint8_t *&tx, uint8_t *&rx) override
    {
        tx = nullptr;
        rx = nullptr;
        if (t.len == 0)
            return 0;
        if (t.tx_buf) {
            if (t.len > VBOARD_LINK_BUFFER - tx_at_)
                return EFAULT;
            tx = page_.tx + tx_at_;
            tx_at_ += t.len;
        }
        if (t.rx_buf) {
            if (t.len > VBOARD_LINK_BUFFER - rx_at_)
                return EFAULT;
            rx = page_.rx + rx_at_;
            rx_at_ += t.len;
        }
        return 0;
    }

private:
    vboard_link_page &page_;
    uint32_t count_;
    size_t tx_at_ = 0, rx_at_ = 0;
};

}  // namespace

SpiLinks::SpiLinks(Board &board) : board_(board) {}

SpiLinks::~SpiLinks()
{
    close_all();
    if (source_)
        g_source_remove(source_);
    if (fd_ >= 0)
        close(fd_);
}

bool SpiLinks::open(std::string &error)
{
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    name_ = "@vboard-link-" + std::to_string(getpid());
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path + 1, name_.c_str() + 1, name_.size() - 1);
    socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name_.size());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<struct sockaddr *>(&sa), len) != 0 || listen(fd_, 64) != 0) {
        error = std::string("link socket: ") + strerror(errno);
        return false;
    }
    source_ = g_unix_fd_add(fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(on_accept), this);
    return true;
}

int SpiLinks::on_accept(int fd, unsigned, void *p)
{
    SpiLinks *self = static_cast<SpiLinks *>(p);
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0)
        return G_SOURCE_CONTINUE;
    auto link = std::make_unique<Link>();
    link->fd = c;
    link->source = g_unix_fd_add(c, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                 reinterpret_cast<GUnixFDSourceFunc>(on_client), self);
    self->links_[c] = std::move(link);
    return G_SOURCE_CONTINUE;
}

int SpiLinks::on_client(int fd, unsigned, void *p)
{
    SpiLinks *self = static_cast<SpiLinks *>(p);
    auto it = self->links_.find(fd);
    if (it == self->links_.end())
        return G_SOURCE_REMOVE;
    Link &link = *it->second;
    if (!link.page) {
        int32_t verdict = self->establish(link);
        if (verdict == 0) {
            self->opened_++;
            if (send(fd, &verdict, sizeof verdict, MSG_NOSIGNAL) == sizeof verdict)
                return G_SOURCE_CONTINUE;
        } else {
            self->refused_++;
            if (verdict != EPIPE)
                send(fd, &verdict, sizeof verdict, MSG_NOSIGNAL);
        }
    }
    // Anything after the first message is the end of the link (the program went away, or closed
    // it; a link carries no second message).
    link.source = 0;  // removed by returning G_SOURCE_REMOVE
    self->close_link(link);
    self->links_.erase(it);
    return G_SOURCE_REMOVE;
}

int SpiLinks::establish(Link &link)
{
    char name[kMaxFirstMessage + 1];
    char control[CMSG_SPACE(sizeof(int) * 4)];
    struct iovec iov = {name, kMaxFirstMessage};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(link.fd, &msg, MSG_CMSG_CLOEXEC);
    if (n <= 0)
        return EPIPE;
    int memfd = -1;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        size_t fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < fds; i++) {
            int f;
            memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
            if (memfd < 0)
                memfd = f;
            else
                close(f);
        }
    }
    name[n] = '\0';
    std::string node(name, strnlen(name, static_cast<size_t>(n)));
    int err = 0;
    SpiBus *bus = board_.bus(node);
    struct stat st;
    if (memfd < 0 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)))
        err = EINVAL;
    else if (!bus)
        err = ENODEV;
    else if (fstat(memfd, &st) != 0 || static_cast<size_t>(st.st_size) < sizeof(vboard_link_page))
        err = EINVAL;
    else if ((fcntl(memfd, F_GET_SEALS) & F_SEAL_SHRINK) == 0)
        err = EPERM;  // a page the program could cut under vboard's feet
    void *page = MAP_FAILED;
    if (!err) {
        page = mmap(nullptr, sizeof(vboard_link_page), PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
        if (page == MAP_FAILED)
            err = errno;
    }
    if (memfd >= 0)
        close(memfd);
    if (!err && static_cast<vboard_link_page *>(page)->magic != VBOARD_LINK_MAGIC) {
        munmap(page, sizeof(vboard_link_page));
        err = EINVAL;
    }
    if (err) {
        fprintf(stderr, "vboard: link for \"%s\" refused: %s\n", node.c_str(), strerror(err));
        return err;
    }
    link.node = node;
    link.bus = bus;
    link.page = static_cast<vboard_link_page *>(page);
    // Taken before the program hears the verdict: its first request moves the word past this.
    const uint32_t seen = __atomic_load_n(&link.page->request_seq, __ATOMIC_ACQUIRE);
    link.thread = std::thread([this, &link, seen] { serve(link, seen); });
    return 0;
}

void SpiLinks::serve(Link &link, uint32_t seen)
{
    vboard_link_page *page = link.page;
    auto answered = std::chrono::steady_clock::now() - kLinger;
    auto contended_until = answered;
    auto last_turn = answered;  // the previous turn of the watching loop, when watching
    bool watching = false;
    __atomic_store_n(&page->server_cpu, sched_getcpu(), __ATOMIC_RELAXED);
    __atomic_store_n(&page->server_awake, 1, __ATOMIC_SEQ_CST);
    for (;;) {
        uint32_t r = __atomic_load_n(&page->request_seq, __ATOMIC_SEQ_CST);
        if (r == seen) {
            if (link.stop.load())
                return;
            const int cpu = sched_getcpu();
            const auto now = std::chrono::steady_clock::now();
            if (watching && now - last_turn > kPreemptedGap)
                contended_until = now + kContendedPause;
            last_turn = now;
            watching = cpu != __atomic_load_n(&page->client_cpu, __ATOMIC_RELAXED) && now - answered < kLinger &&
                       now >= contended_until;
            if (watching) {
                __atomic_store_n(&page->server_cpu, cpu, __ATOMIC_RELAXED);
                cpu_relax();
                continue;
            }
            // Asleep from here: a request posted before this store is seen by the look below (or
            // by the futex's own comparison); one posted after it comes with a wake.
            __atomic_store_n(&page->server_awake, 0, __ATOMIC_SEQ_CST);
            if (__atomic_load_n(&page->request_seq, __ATOMIC_SEQ_CST) == seen)
                futex_wait(&page->request_seq, seen, kIdleWakeNs);
            __atomic_store_n(&page->server_cpu, sched_getcpu(), __ATOMIC_RELAXED);
            __atomic_store_n(&page->server_awake, 1, __ATOMIC_SEQ_CST);
            continue;
        }
        // close_link moves the word too: the stop flag it set before is seen here.
        if (link.stop.load())
            return;
        seen = r;
        answer(link);
        link.requests++;
        __atomic_store_n(&page->answer_seq, r, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&page->client_asleep, __ATOMIC_SEQ_CST))
            futex_wake(&page->answer_seq);
        answered = last_turn = std::chrono::steady_clock::now();
        watching = true;  // from the answer on, a long gap is time off the CPU too
    }
}

void SpiLinks::answer(Link &link)
{
    vboard_link_page *page = link.page;
    const unsigned long request = static_cast<unsigned long>(__atomic_load_n(&page->request, __ATOMIC_RELAXED));
    const uint32_t count = __atomic_load_n(&page->count, __ATOMIC_RELAXED);
    LinkCaller caller(*page, count);
    int err = 0;
    long result;
    {
        auto lock = board_.lock();
        result = link.bus->ioctl(request, caller, err);
    }
    page->result = err ? -1 : result;
    page->error = err;
}

void SpiLinks::close_link(Link &link)
{
    if (link.page) {
        link.stop = true;
        __atomic_store_n(&link.page->gone, 1, __ATOMIC_SEQ_CST);
        __atomic_fetch_add(&link.page->request_seq, 1, __ATOMIC_SEQ_CST);
        futex_wake(&link.page->request_seq);
        if (link.thread.joinable())
            link.thread.join();
        // A program waiting for an answer that will not come sees gone instead.
        futex_wake(&link.page->answer_seq);
        munmap(link.page, sizeof(vboard_link_page));
        link.page = nullptr;
        closed_++;
        served_by_closed_ += link.requests;
    }
    if (link.source)
        g_source_remove(link.source);
    link.source = 0;
    if (link.fd >= 0)
        close(link.fd);
    link.fd = -1;
}

void SpiLinks::close_all()
{
    for (auto &l : links_)
        close_link(*l.second);
    links_.clear();
}

nlohmann::json SpiLinks::state() const
{
    nlohmann::json open = nlohmann::json::array();
    uint64_t served = served_by_closed_;
    for (const auto &l : links_) {
        if (!l.second->page)
            continue;
        open.push_back({{"node", l.second->node}, {"requests", l.second->requests.load()}});
        served += l.second->requests.load();
    }
    return {{"socket", name_}, {"open", open}, {"opened", opened_}, {"refused", refused_},
            {"closed", closed_}, {"requests", served}};
}

}  // namespace vboard
