#include "kcore.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {
kwire_reply kcore_status(int status, uint64_t value = 0)
{
    kwire_reply r{};
    r.status = status;
    r.value = value;
    return r;
}

uint64_t kcore_source(const std::vector<uint8_t> &message)
{
    uint64_t s;
    std::memcpy(&s, message.data(), sizeof s);
    return s & ~(KCORE_NOTIFY_BIT | KCORE_SENDREC_BIT);
}
}  // namespace

uint64_t kcore::uptime_us(kcore_clock::time_point now) const
{
    return std::chrono::duration_cast<std::chrono::microseconds>(now - start_).count();
}

std::vector<uint8_t> kcore::stamp(const uint8_t *message, uint64_t source,
                                  kcore_clock::time_point now) const
{
    std::vector<uint8_t> m(KWIRE_MESSAGE_SIZE, 0);
    if (message)
        std::memcpy(m.data(), message, KWIRE_MESSAGE_SIZE);
    uint64_t clock = uptime_us(now);
    std::memcpy(m.data(), &source, 8);
    std::memcpy(m.data() + 8, &clock, 8);
    return m;
}

uint64_t kcore::kcore_attach(const std::string &name, uint64_t pid, std::vector<kcore_reply> *out)
{
    uint64_t endpoint = next_++;
    processes_[endpoint].name = name;
    processes_[endpoint].pid = pid;
    if (pid == 0)
        return endpoint;
    endpoint_of_pid_[pid] = endpoint;
    for (auto &[ep, p] : processes_)
        if (p.waiting == wait::fork && p.from == pid) {
            p.waiting = wait::none;
            p.deadline.reset();
            if (out)
                out->push_back({ep, kcore_status(0, endpoint)});
        }
    return endpoint;
}

std::vector<kcore_reply> kcore::kcore_detach(uint64_t endpoint)
{
    std::vector<kcore_reply> out;
    auto gone = processes_.find(endpoint);
    if (gone != processes_.end() && gone->second.pid)
        endpoint_of_pid_.erase(gone->second.pid);
    processes_.erase(endpoint);
    for (auto it = grants_.begin(); it != grants_.end();)
        it = it->second.owner == endpoint ? grants_.erase(it) : std::next(it);
    // A partner blocked in send-receive on the dead process would otherwise wait for good.
    for (auto &[ep, p] : processes_)
        if ((p.waiting == wait::sendrec || p.waiting == wait::receive) && p.from == endpoint) {
            p.waiting = wait::none;
            p.deadline.reset();
            out.push_back({ep, kcore_status(KCORE_ESRCH)});
        }
    return out;
}

bool kcore::matches(const process &p, uint64_t source) const
{
    return p.from == KCORE_ANY || p.from == source;
}

kcore_reply kcore::deliver(uint64_t endpoint, process &p, const std::vector<uint8_t> &message)
{
    p.waiting = wait::none;
    p.deadline.reset();
    kcore_reply r{endpoint, kcore_status(0)};
    std::memcpy(r.reply.message, message.data(), KWIRE_MESSAGE_SIZE);
    return r;
}

// A waiting process takes the first queued notice or message its wait accepts.
std::optional<kcore_reply> kcore::take(uint64_t endpoint, process &p, kcore_clock::time_point now)
{
    if (p.waiting == wait::receive)
        for (auto it = p.notices.begin(); it != p.notices.end(); ++it)
            if (matches(p, *it)) {
                auto m = stamp(nullptr, *it | KCORE_NOTIFY_BIT, now);
                p.notices.erase(it);
                return deliver(endpoint, p, m);
            }
    for (auto it = p.queue.begin(); it != p.queue.end(); ++it)
        if (matches(p, kcore_source(*it))) {
            auto m = *it;
            p.queue.erase(it);
            return deliver(endpoint, p, m);
        }
    return std::nullopt;
}

int kcore::post(uint64_t from, uint64_t to, const uint8_t *message, uint64_t flags,
                kcore_clock::time_point now, std::vector<kcore_reply> &out)
{
    auto it = processes_.find(to);
    if (it == processes_.end())
        return KCORE_ESRCH;
    process &d = it->second;
    auto m = stamp(message, from | flags, now);
    if (d.waiting != wait::none && matches(d, from)) {
        out.push_back(deliver(to, d, m));
        return 0;
    }
    if (d.queue.size() >= KCORE_QUEUE_MAX)
        return KCORE_EAGAIN;
    d.queue.push_back(std::move(m));
    return 0;
}

std::vector<kcore_reply> kcore::kcore_request(uint64_t endpoint, const kwire_request &request,
                                              kcore_clock::time_point now)
{
    std::vector<kcore_reply> out;
    process &p = processes_.at(endpoint);
    switch (request.op) {
    case KWIRE_OP_SEND:
        out.push_back({endpoint, kcore_status(post(endpoint, request.endpoint, request.message, 0, now, out))});
        break;
    case KWIRE_OP_SENDREC: {
        int status = post(endpoint, request.endpoint, request.message, KCORE_SENDREC_BIT, now, out);
        if (status != 0) {
            out.push_back({endpoint, kcore_status(status)});
            break;
        }
        p.waiting = wait::sendrec;
        p.from = request.endpoint;
        if (auto r = take(endpoint, p, now))
            out.push_back(*r);
        break;
    }
    case KWIRE_OP_RECEIVE: {
        if (request.endpoint != KCORE_ANY && !processes_.count(request.endpoint) &&
            request.endpoint >= KCORE_FIRST_ENDPOINT) {
            out.push_back({endpoint, kcore_status(KCORE_ESRCH)});
            break;
        }
        p.waiting = wait::receive;
        p.from = request.endpoint;
        if (auto r = take(endpoint, p, now)) {
            out.push_back(*r);
            break;
        }
        if (request.timeout_us != KCORE_NO_TIMEOUT)
            p.deadline = now + std::chrono::microseconds(std::min(request.timeout_us, KCORE_TIMEOUT_MAX_US));
        if (request.timeout_us == 0)
            for (auto &r : kcore_expire(now))
                out.push_back(r);
        break;
    }
    case KWIRE_OP_NOTIFY: {
        auto it = processes_.find(request.endpoint);
        if (it == processes_.end()) {
            out.push_back({endpoint, kcore_status(KCORE_ESRCH)});
            break;
        }
        process &d = it->second;
        if (d.waiting == wait::receive && matches(d, endpoint))
            out.push_back(deliver(request.endpoint, d, stamp(nullptr, endpoint | KCORE_NOTIFY_BIT, now)));
        else
            d.notices.insert(endpoint);
        out.push_back({endpoint, kcore_status(0)});
        break;
    }
    case KWIRE_OP_LOOKUP: {
        std::string name(request.name, strnlen(request.name, KWIRE_NAME_MAX));
        kwire_reply r = kcore_status(KCORE_ESRCH);
        for (auto &[ep, q] : processes_)
            if (!name.empty() && q.name == name) {
                r = kcore_status(0, ep);
                break;
            }
        out.push_back({endpoint, r});
        break;
    }
    case KWIRE_OP_GRANT: {
        uint32_t rights = static_cast<uint32_t>(request.args[0]);
        uint64_t address = request.args[1], size = request.args[2];
        int status = 0;
        if (rights == 0 || rights > (KWIRE_GRANT_READ | KWIRE_GRANT_WRITE) || address + size < address)
            status = KCORE_EINVAL;
        else if (grants_.size() >= KCORE_GRANTS_MAX)
            status = KCORE_EAGAIN;
        if (status != 0) {
            out.push_back({endpoint, kcore_status(status)});
            break;
        }
        while (next_grant_ == 0 || grants_.count(next_grant_))
            ++next_grant_;
        uint32_t id = next_grant_++;
        grants_[id] = {endpoint, request.endpoint, rights, address, size};
        out.push_back({endpoint, kcore_status(0, id)});
        break;
    }
    case KWIRE_OP_REVOKE: {
        auto it = grants_.find(static_cast<uint32_t>(request.args[0]));
        int status = it == grants_.end() || it->second.owner != endpoint ? KCORE_EPERM : 0;
        if (status == 0)
            grants_.erase(it);
        out.push_back({endpoint, kcore_status(status)});
        break;
    }
    case KWIRE_OP_FORKED: {
        auto it = endpoint_of_pid_.find(request.args[0]);
        if (it != endpoint_of_pid_.end()) {
            out.push_back({endpoint, kcore_status(0, it->second)});
            break;
        }
        p.waiting = wait::fork;
        p.from = request.args[0];
        p.deadline = now + std::chrono::microseconds(KCORE_FORK_WAIT_US);
        break;
    }
    case KWIRE_OP_PROCINFO:
        out.push_back({endpoint, kcore_status(processes_.count(request.endpoint) ? 0 : KCORE_ESRCH)});
        break;
    case KWIRE_OP_SMC: {
        uint32_t id;
        std::memcpy(&id, request.message, 4);
        // No monitor function is served yet; the refusal of bit 30 is the kernel's own.
        out.push_back({endpoint, kcore_status(id & KCORE_SMC_REFUSED_BIT ? KCORE_EINVAL : KCORE_ENOSYS)});
        break;
    }
    case KWIRE_OP_SELF:
        out.push_back({endpoint, kcore_status(0, endpoint)});
        break;
    case KWIRE_OP_UPTIME:
        out.push_back({endpoint, kcore_status(0, uptime_us(now))});
        break;
    default:
        out.push_back({endpoint, kcore_status(KCORE_EINVAL)});
    }
    return out;
}

std::vector<kcore_reply> kcore::kcore_expire(kcore_clock::time_point now)
{
    std::vector<kcore_reply> out;
    for (auto &[ep, p] : processes_)
        if (p.deadline && *p.deadline <= now) {
            p.waiting = wait::none;
            p.deadline.reset();
            out.push_back({ep, kcore_status(KCORE_ETIMEDOUT)});
        }
    return out;
}

std::optional<kcore_clock::time_point> kcore::kcore_next_deadline() const
{
    std::optional<kcore_clock::time_point> next;
    for (auto &[ep, p] : processes_)
        if (p.deadline && (!next || *p.deadline < *next))
            next = p.deadline;
    return next;
}

kcore::kcore_copy kcore::kcore_check_copy(uint64_t caller, const kwire_request &request) const
{
    uint32_t id = static_cast<uint32_t>(request.args[0]);
    uint32_t direction = static_cast<uint32_t>(request.args[0] >> 32);
    uint64_t offset = request.args[1], size = request.args[3];
    auto it = grants_.find(id);
    if (it == grants_.end() || it->second.owner != request.endpoint || it->second.grantee != caller)
        return {KCORE_EPERM, 0};
    const grant &g = it->second;
    if ((direction != KWIRE_GRANT_READ && direction != KWIRE_GRANT_WRITE) || !(g.rights & direction))
        return {KCORE_EPERM, 0};
    // Written so that no sum can wrap: the range must lie inside the grant.
    if (offset > g.size || size > g.size - offset)
        return {KCORE_EFAULT, 0};
    return {0, g.address + offset};
}
