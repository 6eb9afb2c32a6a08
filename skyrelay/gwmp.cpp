// GWMP datagrams, sockets and the service: header, tokens, JSON bodies, base64, the UDP
// sockets with their reset protocol, start, stop and the restart of both sockets.
#include "gwmp.h"

#include "configuration.h"
#include "logr.h"
#include "statistics.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <syslog.h>
#include <iomanip>
#include <limits>
#include <netdb.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/select.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

namespace {

const std::string gwmp_recv_name = "gwmp.recv";
const std::string gwmp_send_name = "gwmp.send";
constexpr unsigned hexdump_per_line = 32;
// Largest UDP payload: the bound of every receive buffer.
constexpr int max_datagram = 65535;
constexpr std::chrono::milliseconds receive_wait{200};

const char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

std::string base64_encode(const std::string& bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = (uint8_t)bytes[i] << 16 | (uint8_t)bytes[i + 1] << 8 | (uint8_t)bytes[i + 2];
        out += base64_alphabet[v >> 18 & 63];
        out += base64_alphabet[v >> 12 & 63];
        out += base64_alphabet[v >> 6 & 63];
        out += base64_alphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest) {
        uint32_t v = (uint8_t)bytes[i] << 16 | (rest == 2 ? (uint8_t)bytes[i + 1] << 8 : 0);
        out += base64_alphabet[v >> 18 & 63];
        out += base64_alphabet[v >> 12 & 63];
        out += rest == 2 ? base64_alphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::string base64_decode(const std::string& text)
{
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t group = 0;
    int count = 0;
    for (unsigned char c : text) {
        int v = base64_value(c);
        if (v < 0)
            break;
        group = group << 6 | (uint32_t)v;
        if (++count == 4) {
            out += (char)(group >> 16 & 0xFF);
            out += (char)(group >> 8 & 0xFF);
            out += (char)(group & 0xFF);
            group = 0;
            count = 0;
        }
    }
    if (count == 2) {
        out += (char)(group >> 4 & 0xFF);
    } else if (count == 3) {
        out += (char)(group >> 10 & 0xFF);
        out += (char)(group >> 2 & 0xFF);
    }
    return out;
}

double round_value(double x)
{
    if (!std::isfinite(x))
        return x;
    double integral = std::trunc(x);
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os << std::setprecision(1) << (x - integral);
    double fraction = 0;
    std::istringstream is(os.str());
    is.imbue(std::locale::classic());
    is >> fraction;
    return integral + fraction;
}

nlohmann::json truncated_integer(double x)
{
    if (std::isnan(x))
        return nullptr;
    // 2^63 is the first double above the range; every double below it converts exactly.
    constexpr double limit = 9223372036854775808.0;
    if (x >= limit)
        return std::numeric_limits<int64_t>::max();
    if (x <= -limit)
        return std::numeric_limits<int64_t>::min();
    return (int64_t)std::trunc(x);
}

std::string gwmp_serialize(const nlohmann::json& body)
{
    // nlohmann's object keeps its members sorted by key; dump() without indent is compact and
    // writes non-finite floats as null; strict UTF-8 handling throws on an invalid string.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

std::string token_text(uint16_t token)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04X", (unsigned)token);
    return text;
}

std::string GWMP::Header::serialize() const
{
    std::string bytes(GWMP_HEADER_SIZE, '\0');
    bytes[0] = (char)version;
    bytes[1] = (char)(token >> 8);
    bytes[2] = (char)(token & 0xFF);
    bytes[3] = (char)identifier;
    for (int i = 0; i < 8; i++)
        bytes[4 + i] = (char)(gateway >> (56 - 8 * i) & 0xFF);
    return bytes;
}

// ---- Socket ----

GWMP::Socket::~Socket()
{
    close();
}

bool GWMP::Socket::open(const std::string& node_text, const std::string& service_text)
{
    std::lock_guard<std::mutex> lock(mutex);
    node = node_text;
    service = service_text;
    stopped = false;
    bool opened = open_locked();
    // Without any address yet the socket waits for a later reset to resolve the name; with an
    // address but no descriptor it is lost.
    awaiting_address = !opened && remote_length == 0;
    return opened;
}

bool GWMP::Socket::open_locked()
{
    addrinfo hints{};
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* results = nullptr;
    int rc = getaddrinfo(node.c_str(), service.c_str(), &hints, &results);
    if (rc != 0) {
        logr::error << "Failed to get address info: " << gai_strerror(rc) << std::flush;
        logr::error << " node: " << node << ", service:" << service << std::flush;
        if (remote_length == 0)
            return false;
        // A name server that fails for a moment must not cost the connection: keep sending to
        // the address we had and resolve again at the next reset.
        logr::warning << "Keeping the previous network server address" << std::flush;
        int fd = ::socket(remote.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (fd < 0) {
            logr::error << "Failed to create socket";
            append_errno(logr::error);
            return false;
        }
        size_receive_buffer(fd);
        descriptor = fd;
        return true;
    }
    for (addrinfo* ai = results; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            logr::error << "Failed to create socket";
            append_errno(logr::error);
            continue;
        }
        if (ai->ai_addrlen > sizeof remote) {
            ::close(fd);
            continue;
        }
        std::memset(&remote, 0, sizeof remote);
        std::memcpy(&remote, ai->ai_addr, ai->ai_addrlen);
        remote_length = ai->ai_addrlen;
        size_receive_buffer(fd);
        descriptor = fd;
        freeaddrinfo(results);
        return true;
    }
    freeaddrinfo(results);
    return false;
}

void GWMP::Socket::set_receive_buffer(int bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    wanted_buffer = bytes;
}

// The kernel holds a socket's buffer to net.core.rmem_max (doubled for its bookkeeping) unless
// the process may pass it (CAP_NET_ADMIN, which the gateway's skyrelay has as root): below what
// was asked, the operator is told once what to raise.
void GWMP::Socket::size_receive_buffer(int fd)
{
    if (wanted_buffer <= 0)
        return;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted_buffer, sizeof wanted_buffer) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted_buffer, sizeof wanted_buffer);
    int granted = 0;
    socklen_t length = sizeof granted;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0 || buffer_told)
        return;
    buffer_told = true;
    // The kernel reports twice the size it was given.
    if (granted / 2 < wanted_buffer)
        logr::warning << "Receive buffer of the acknowledgements: " << granted << " bytes of the " << 2 * wanted_buffer
                      << " asked; raise net.core.rmem_max to keep a burst of acknowledgements" << std::flush;
}

int GWMP::Socket::receive_buffer()
{
    std::lock_guard<std::mutex> lock(mutex);
    int granted = 0;
    socklen_t length = sizeof granted;
    if (descriptor < 0 || ::getsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0)
        return 0;
    return granted;
}

void GWMP::Socket::close()
{
    if (descriptor == -1)
        return;
    if (::close(descriptor) != 0) {
        logr::warning << "Failed to close socket";
        append_errno(logr::warning);
    }
    descriptor = -1;
}

bool GWMP::Socket::reset()
{
    bool opened;
    {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [this] { return !reset_flag; });
        if (stopped)
            return false;
        reset_flag = true;
        // No thread may still send on or read from the old descriptor once it is closed. The
        // shutdown of the receiving side wakes a receiver in its wait at once (senders go on);
        // the descriptor stays ours meanwhile.
        if (descriptor >= 0)
            ::shutdown(descriptor, SHUT_RD);
        condition.wait(lock, [this] { return uses == 0; });
        close();
        opened = open_locked();
        if (opened)
            awaiting_address = false;
        reset_flag = false;
    }
    condition.notify_all();
    return opened;
}

void GWMP::Socket::stop()
{
    {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [this] { return !reset_flag; });
        stopped = true;
        awaiting_address = false;
        if (descriptor >= 0)
            ::shutdown(descriptor, SHUT_RD);
        condition.wait(lock, [this] { return uses == 0; });
        close();
    }
    condition.notify_all();
}

void GWMP::Socket::wait_reset()
{
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [this] { return !reset_flag; });
}

int GWMP::Socket::acquire(bool wait_for_address)
{
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [this, wait_for_address] {
        return !reset_flag && !(wait_for_address && awaiting_address && !stopped);
    });
    // A stopping socket takes no new use, so that the stop does not wait for ever behind a
    // receiver that takes the next use as soon as it has released the last one.
    if (descriptor < 0 || stopped)
        return -1;
    uses++;
    return descriptor;
}

void GWMP::Socket::release()
{
    bool last;
    {
        std::lock_guard<std::mutex> lock(mutex);
        last = --uses == 0;
    }
    if (last)
        condition.notify_all();
}

bool GWMP::Socket::serving()
{
    std::lock_guard<std::mutex> lock(mutex);
    return descriptor >= 0 || reset_flag || (awaiting_address && !stopped);
}

bool GWMP::Socket::is_open()
{
    std::lock_guard<std::mutex> lock(mutex);
    return descriptor >= 0;
}

bool GWMP::Socket::resetting()
{
    std::lock_guard<std::mutex> lock(mutex);
    return reset_flag;
}

bool GWMP::Socket::has_address()
{
    std::lock_guard<std::mutex> lock(mutex);
    return remote_length != 0;
}

uint16_t GWMP::Socket::local_port()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (descriptor < 0)
        return 0;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(descriptor, (sockaddr*)&local, &length) != 0)
        return 0;
    if (local.ss_family == AF_INET)
        return ntohs(((sockaddr_in*)&local)->sin_port);
    if (local.ss_family == AF_INET6)
        return ntohs(((sockaddr_in6*)&local)->sin6_port);
    return 0;
}

int GWMP::Socket::wait_readable(std::chrono::milliseconds timeout)
{
    int fd = acquire(false);
    if (fd < 0)
        return -1;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval tv{};
    tv.tv_sec = timeout.count() / 1000;
    tv.tv_usec = timeout.count() % 1000 * 1000;
    int rc = select(fd + 1, &readable, nullptr, nullptr, &tv);
    int saved = errno;
    release();
    errno = saved;
    return rc < 0 ? -1 : rc > 0 ? 1 : 0;
}

bool GWMP::Socket::from_remote(const sockaddr_storage& from, socklen_t length)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (from.ss_family != remote.ss_family)
        return false;
    if (from.ss_family == AF_INET) {
        auto a = (const sockaddr_in*)&from;
        auto b = (const sockaddr_in*)&remote;
        return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
    }
    if (from.ss_family == AF_INET6) {
        auto a = (const sockaddr_in6*)&from;
        auto b = (const sockaddr_in6*)&remote;
        return a->sin6_port == b->sin6_port &&
               std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
    }
    return length == remote_length && std::memcmp(&from, &remote, length) == 0;
}

bool GWMP::Socket::receive(std::string& datagram)
{
    for (;;) {
        // A use is held only for one bounded wait and read, so a reset never waits longer than
        // one receive wait for this thread.
        int fd = acquire(true);
        if (fd < 0)
            return false;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        timeval tv{};
        tv.tv_usec = receive_wait.count() * 1000;
        int rc = select(fd + 1, &readable, nullptr, nullptr, &tv);
        if (rc < 0) {
            int saved = errno;
            release();
            if (saved == EINTR)
                continue;
            errno = saved;
            logr::error << "Failed to wait for data";
            append_errno(logr::error);
            return false;
        }
        if (rc == 0) {
            release();
            continue;
        }
        // Read straight into a buffer of the largest UDP payload, kept by the receiving thread:
        // asking the size of each datagram first cost a system call per acknowledgement.
        thread_local std::string buffer;
        try {
            buffer.resize((std::size_t)max_datagram + 1);
        } catch (const std::exception& e) {
            release();
            logr::error << "Failed to allocate buffer memory: " << e.what() << std::flush;
            return false;
        }
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        ssize_t n = recvfrom(fd, &buffer[0], buffer.size(), 0, (sockaddr*)&from, &from_length);
        int saved = errno;
        release();
        if (n < 0) {
            if (saved == EINTR || saved == EAGAIN)
                continue;
            errno = saved;
            logr::error << "Failed to receive data";
            append_errno(logr::error);
            return false;
        }
        if (!from_remote(from, from_length))
            continue;
        datagram.assign(buffer.data(), (std::size_t)n);
        if (log_enabled(LOG_DEBUG))
            logr::debug << HexDump(datagram, gwmp_recv_name, hexdump_per_line);
        return true;
    }
}

bool GWMP::Socket::send(const std::string& datagram)
{
    // Composed only when it is let through: one datagram per uplink at the highest rates.
    if (log_enabled(LOG_DEBUG))
        logr::debug << HexDump(datagram, gwmp_send_name, hexdump_per_line);
    int fd = acquire(false);
    if (fd < 0)
        return false;
    sockaddr_storage to;
    socklen_t to_length;
    {
        std::lock_guard<std::mutex> lock(mutex);
        to = remote;
        to_length = remote_length;
    }
    ssize_t n;
    do {
        n = sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, (const sockaddr*)&to, to_length);
    } while (n < 0 && errno == EINTR);
    int saved = errno;
    release();
    if (n < 0) {
        errno = saved;
        logr::error << "Failed to send data";
        append_errno(logr::error);
        return false;
    }
    return true;
}

// ---- GWMP service ----

GWMP::GWMP(const Configuration& configuration, Statistics& statistics)
    : configuration(configuration),
      counters(statistics),
      heartbeats(configuration, "Heartbeat"),
      uplink_messages(configuration, "Uplink message")
{
    uplink_messages.count_lost_in(counters.uplink_unacknowledged);
}

GWMP::~GWMP()
{
    stop();
    shutdown();
}

std::string GWMP::header(uint16_t token, uint8_t identifier) const
{
    Header h;
    h.token = token;
    h.identifier = identifier;
    h.gateway = configuration.gateway_id;
    return h.serialize();
}

bool GWMP::start()
{
    uplink.set_receive_buffer(GWMP_ACK_BUFFER);
    if (!downlink.open(configuration.gwmp_node, configuration.gwmp_service_downlink) &&
        !downlink.serving()) {
        logr::error << "Failed to start downlink socket" << std::flush;
        return false;
    }
    if (!uplink.open(configuration.gwmp_node, configuration.gwmp_service_uplink) && !uplink.serving()) {
        logr::error << "Failed to start uplink socket" << std::flush;
        return false;
    }
    if (!downlink.is_open() || !uplink.is_open())
        logr::warning << "Network server address not resolved yet; retrying every heartbeat period"
                      << std::flush;
    auto restart = [this] { restart_sockets(); };
    heartbeats.arm(restart, configuration.gwmp_autorestart);
    uplink_messages.arm(restart, configuration.gwmp_autorestart);
    if (!add_worker(&GWMP::acknowledger, this))
        return false;
    if (!add_worker(&GWMP::heartbeat, this))
        return false;
    if (!add_worker(&GWMP::statistics, this))
        return false;
    if (!add_worker(&GWMP::check_timeouts, this))
        return false;
    return true;
}

bool GWMP::running()
{
    if (!service::Service::running())
        return false;
    return downlink.serving() && uplink.serving();
}

void GWMP::stop()
{
    service::Service::stop();
    downlink.stop();
    uplink.stop();
}

void GWMP::restart_sockets()
{
    logr::info << "Restarting GWMP sockets" << std::flush;
    if (!downlink.reset())
        logr::warning << "Failed to reset downlink socket" << std::flush;
    if (!uplink.reset())
        logr::warning << "Failed to reset uplink socket" << std::flush;
}

void GWMP::kill_process()
{
    logr::warning << "Killing skyrelay process" << std::flush;
    // Not through SIGINT: that is the operator's stop and ends with status 0, whereas a gateway
    // without its network-server sockets has failed, and its service manager must see it.
    fail();
}

bool GWMP::lost_socket(const char* critical_text)
{
    // The running flag still set while a socket no longer serves: it was lost outside a stop.
    if (service::Service::running()) {
        logr::critical << critical_text << std::flush;
        kill_process();
    }
    return false;
}

bool GWMP::check_timeouts()
{
    if (!sleep(std::chrono::seconds(1)))
        return false;
    heartbeats.expire();
    uplink_messages.expire();
    erase_held();
    report_losses();
    return true;
}

// A burst of losses is told when it begins, and with its figures once a second passes without
// more: never a line per uplink.
void GWMP::report_losses()
{
    const std::array<uint32_t, 3> now = {value(counters.uplink_missed), value(counters.uplink_dropped),
                                         value(counters.uplink_unacknowledged)};
    LossState& s = loss_state;
    if (now != s.last && !s.burst) {
        s.burst = true;
        s.start = s.last;
        logr::warning << "Losing uplink messages (missed " << now[0] - s.start[0] << ", dropped "
                      << now[1] - s.start[1] << ", unacknowledged " << now[2] - s.start[2] << ")" << std::flush;
    } else if (now == s.last && s.burst) {
        s.burst = false;
        logr::warning << "Uplink messages lost: missed " << now[0] - s.start[0] << ", dropped " << now[1] - s.start[1]
                      << ", unacknowledged " << now[2] - s.start[2] << std::flush;
    }
    s.last = now;
}
