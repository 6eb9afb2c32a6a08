/*
 * Keeps the processes of a small message-passing system in memory and works out who gets which
 * reply for each request. No call blocks: a request that has to wait is noted in its process and
 * gets no reply yet, and the later call that satisfies it, a send, an interrupt, an attach or a
 * detach, returns that reply with the endpoint it belongs to. Time is passed in by the caller, who
 * is expected to call kcore_expire when kcore_next_deadline is reached. Memory grants are kept
 * beside the processes and are consulted when a copy is checked.
 */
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

// The first 8 bytes hold the sender with flag bits mixed in; they are masked off so that the
// result compares equal to a plain endpoint.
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

// The first 16 bytes, source and clock, are overwritten whatever the sender put there, so a
// process cannot pose as another. A null message gives zeros after them.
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

// Endpoint numbers come from a running counter, so a process that joins again gets a new one. A
// pid of 0 means no pid, and such a process takes no part in the matching of parents and children.
uint64_t kcore::kcore_attach(const std::string &name, uint64_t pid, std::vector<kcore_reply> *out)
{
    uint64_t endpoint = next_++;
    processes_[endpoint].name = name;
    processes_[endpoint].pid = pid;
    if (pid == 0)
        return endpoint;
    endpoint_of_pid_[pid] = endpoint;
    // The pid is in use again: an earlier process of that pid is no one's child any more.
    for (auto it = ended_.begin(); it != ended_.end();)
        it = it->pid == pid ? ended_.erase(it) : std::next(it);
    // In a fork wait, from holds the child's pid and not an endpoint. This is the parent that
    // announced the fork before the child joined; it now gets the child's endpoint as its answer.
    for (auto &[ep, p] : processes_)
        if (p.waiting == wait::fork && p.from == pid) {
            p.waiting = wait::none;
            p.deadline.reset();
            processes_[endpoint].parent = ep;
            if (out)
                out->push_back({ep, kcore_status(0, endpoint)});
        }
    return endpoint;
}

void kcore::kcore_rename(uint64_t endpoint, const std::string &name)
{
    auto it = processes_.find(endpoint);
    if (it != processes_.end())
        it->second.name = name;
}

void kcore::kcore_set_normal_world(uint64_t endpoint)
{
    auto it = processes_.find(endpoint);
    if (it != processes_.end())
        it->second.normal_world = true;
}

// Building an interrupt notice also empties irq_bits, so call this just when the notice is really
// handed over. Bits that came in meanwhile arrive together: 1 and then 4 are read as 5.
std::vector<uint8_t> kcore::notice(process &p, uint64_t source, kcore_clock::time_point now) const
{
    auto m = stamp(nullptr, source | KCORE_NOTIFY_BIT, now);
    if (source == KCORE_IRQ_ENDPOINT) {
        std::memcpy(m.data() + 20, &p.irq_bits, 4);
        p.irq_bits = 0;
    }
    return m;
}

std::vector<kcore_reply> kcore::kcore_interrupt(uint32_t bits, bool normal_world,
                                                kcore_clock::time_point now)
{
    std::vector<kcore_reply> out;
    for (auto &[ep, p] : processes_) {
        // The two groups are separate: normal-world interrupts go to processes marked as such, the
        // others to those that asked with KWIRE_OP_IRQPOLICY.
        if (normal_world ? !p.normal_world : !p.irq)
            continue;
        p.irq_bits |= bits;
        if (p.waiting == wait::receive && matches(p, KCORE_IRQ_ENDPOINT))
            out.push_back(deliver(ep, p, notice(p, KCORE_IRQ_ENDPOINT, now)));
        else
            p.notices.insert(KCORE_IRQ_ENDPOINT);
    }
    return out;
}

std::vector<kcore_reply> kcore::kcore_detach(uint64_t endpoint, kcore_clock::time_point now)
{
    std::vector<kcore_reply> out;
    auto gone = processes_.find(endpoint);
    if (gone == processes_.end())
        return out;
    if (gone->second.pid)
        endpoint_of_pid_.erase(gone->second.pid);
    // Copied out first because the erase below destroys the entry they are read from.
    uint64_t parent = gone->second.parent;
    int32_t status = gone->second.exit_status;
    uint64_t pid = gone->second.pid;
    processes_.erase(gone);
    // The notice comes from the gone endpoint, so a parent receiving from it gets it too.
    uint8_t message[KWIRE_MESSAGE_SIZE] = {};
    // Type and status sit at bytes 16 and 20, just behind the 16 bytes that stamp overwrites.
    uint32_t type = KWIRE_EXIT_NOTICE_TYPE;
    std::memcpy(message + 16, &type, 4);
    std::memcpy(message + 20, &status, 4);
    auto m = stamp(message, endpoint, now);
    if (!parent && pid) {
        // Perhaps a child whose parent has not yet said that it forked it: kept for that.
        if (ended_.size() == KCORE_ENDED_MAX)
            ended_.pop_front();
        ended_.push_back({pid, endpoint, m, now});
    }
    // The parent may have ended before its child. If it is served here, deliver clears its wait,
    // so the loop at the end does not answer it a second time with KCORE_ESRCH.
    if (parent && processes_.count(parent)) {
        process &p = processes_.at(parent);
        if (p.waiting == wait::receive && matches(p, endpoint)) {
            out.push_back(deliver(parent, p, m));
        } else {
            // The list is bounded by dropping the oldest notice, so a parent that does not collect
            // them loses the earliest.
            if (p.exits.size() == KCORE_EXITS_MAX)
                p.exits.pop_front();
            p.exits.push_back(std::move(m));
        }
    }
    // Just the grants this process gave are removed; those given to it stay with their owners.
    for (auto it = grants_.begin(); it != grants_.end();)
        it = it->second.owner == endpoint ? grants_.erase(it) : std::next(it);
    // A partner blocked in send-receive on the dead process would otherwise wait for good.
    for (auto &[ep, p] : processes_)
        if ((p.waiting == wait::sendrec || p.waiting == wait::receive) && p.from == endpoint) {
            // A wait for KCORE_ANY is left alone, since another sender can still end it. Fork
            // waits are left out as well, because their from is a pid.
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

// Wait and deadline have to end together: a deadline left behind would make kcore_expire send a
// second reply, KCORE_ETIMEDOUT, for a wait already answered.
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
    // Notices are for a plain receive. A process in send-receive waits for a message, and a notice
    // from its partner must not pass for the answer.
    if (p.waiting == wait::receive)
        for (auto it = p.notices.begin(); it != p.notices.end(); ++it)
            if (matches(p, *it)) {
                uint64_t source = *it;
                p.notices.erase(it);
                auto m = notice(p, source, now);
                return deliver(endpoint, p, m);
            }
    // Ordinary messages go before exit notices, so what a process sent before it ended is read
    // before the news of its end. Within a list the oldest match is taken.
    for (auto *list : {&p.queue, &p.exits})
        for (auto it = list->begin(); it != list->end(); ++it)
            if (matches(p, kcore_source(*it))) {
                auto m = *it;
                list->erase(it);
                return deliver(endpoint, p, m);
            }
    return std::nullopt;
}

// Returns the sender's status, while a reply for the receiver goes into out. A 0 means delivered
// or queued, not yet read; a full queue gives KCORE_EAGAIN and drops the message.
int kcore::post(uint64_t from, uint64_t to, const uint8_t *message, uint64_t flags,
                kcore_clock::time_point now, std::vector<kcore_reply> &out)
{
    auto it = processes_.find(to);
    if (it == processes_.end())
        return KCORE_ESRCH;
    process &d = it->second;
    auto m = stamp(message, from | flags, now);
    // Going past the queue keeps the order: receive and send-receive look through it with take
    // before they wait, so no older message that matches is still in it.
    if (d.waiting != wait::none && matches(d, from)) {
        out.push_back(deliver(to, d, m));
        return 0;
    }
    if (d.queue.size() >= KCORE_QUEUE_MAX)
        return KCORE_EAGAIN;
    d.queue.push_back(std::move(m));
    return 0;
}

// The endpoint must be attached, or at() throws. The result may hold replies for other processes
// too, and none for the caller when it has to wait.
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
        // Set after post has succeeded, so that a failed send leaves no wait behind. A message
        // already queued from that endpoint is taken at once as the answer.
        p.waiting = wait::sendrec;
        p.from = request.endpoint;
        if (auto r = take(endpoint, p, now))
            out.push_back(*r);
        break;
    }
    case KWIRE_OP_RECEIVE: {
        p.waiting = wait::receive;
        p.from = request.endpoint;
        // A gone process's last message (its exit notice) is still delivered.
        if (auto r = take(endpoint, p, now)) {
            out.push_back(*r);
            break;
        }
        // Checked after take, so that what a dead process left can still be read. Numbers below
        // KCORE_FIRST_ENDPOINT are exempt, and a receive from one of them waits.
        if (request.endpoint != KCORE_ANY && !processes_.count(request.endpoint) &&
            request.endpoint >= KCORE_FIRST_ENDPOINT) {
            p.waiting = wait::none;
            out.push_back({endpoint, kcore_status(KCORE_ESRCH)});
            break;
        }
        // KCORE_NO_TIMEOUT leaves the deadline empty, and the wait is then open-ended. The cap
        // keeps a huge timeout from overflowing the time it is added to.
        if (request.timeout_us != KCORE_NO_TIMEOUT)
            p.deadline = now + std::chrono::microseconds(std::min(request.timeout_us, KCORE_TIMEOUT_MAX_US));
        // A timeout of 0 is a poll: its deadline is now, so it expires within this same call.
        // Other waits that are due expire with it, and their replies are returned as well.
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
        // A target in send-receive is not woken; the notice is kept for its next receive that
        // matches.
        if (d.waiting == wait::receive && matches(d, endpoint))
            out.push_back(deliver(request.endpoint, d, notice(d, endpoint, now)));
        else
            d.notices.insert(endpoint);
        out.push_back({endpoint, kcore_status(0)});
        break;
    }
    case KWIRE_OP_LOOKUP: {
        // The name may fill its field without a NUL, hence strnlen. An empty name finds nothing,
        // even if a process has no name.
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
        // The sum is smaller than the address when it wraps: 2^64 - 16 plus 32 gives 16 and is
        // refused.
        if (rights == 0 || rights > (KWIRE_GRANT_READ | KWIRE_GRANT_WRITE) || address + size < address)
            status = KCORE_EINVAL;
        else if (grants_.size() >= KCORE_GRANTS_MAX)
            status = KCORE_EAGAIN;
        if (status != 0) {
            out.push_back({endpoint, kcore_status(status)});
            break;
        }
        // Id 0 must not be given out, because kcore_check_copy reads it as a copy by address; ids
        // still in use are skipped too.
        while (next_grant_ == 0 || grants_.count(next_grant_))
            ++next_grant_;
        uint32_t id = next_grant_++;
        grants_[id] = {endpoint, request.endpoint, rights, address, size};
        out.push_back({endpoint, kcore_status(0, id)});
        break;
    }
    case KWIRE_OP_REVOKE: {
        auto it = grants_.find(static_cast<uint32_t>(request.args[0]));
        // An unknown id and another process's grant give the same error, so the caller learns
        // nothing about grants it does not own.
        int status = it == grants_.end() || it->second.owner != endpoint ? KCORE_EPERM : 0;
        if (status == 0)
            grants_.erase(it);
        out.push_back({endpoint, kcore_status(status)});
        break;
    }
    case KWIRE_OP_FORKED: {
        // Parent and child report in any order, which makes three cases: the child is attached, it
        // has already ended, or it has yet to join.
        auto it = endpoint_of_pid_.find(request.args[0]);
        if (it != endpoint_of_pid_.end()) {
            processes_.at(it->second).parent = endpoint;
            out.push_back({endpoint, kcore_status(0, it->second)});
            break;
        }
        // The child joined and ended already: its endpoint, and its exit notice waits.
        auto child = std::find_if(ended_.begin(), ended_.end(), [&](const ended &e) {
            return e.pid == request.args[0] && now - e.at < std::chrono::microseconds(KCORE_FORK_WAIT_US);
        });
        if (child != ended_.end()) {
            if (p.exits.size() == KCORE_EXITS_MAX)
                p.exits.pop_front();
            // The caller is not waiting at this point, so the notice is put where its next receive
            // finds it.
            p.exits.push_back(child->notice);
            out.push_back({endpoint, kcore_status(0, child->endpoint)});
            ended_.erase(child);
            break;
        }
        // No reply yet: kcore_attach sends it when the pid joins, or kcore_expire ends the wait
        // with KCORE_ETIMEDOUT.
        p.waiting = wait::fork;
        p.from = request.args[0];
        p.deadline = now + std::chrono::microseconds(KCORE_FORK_WAIT_US);
        break;
    }
    case KWIRE_OP_PROCINFO:
        out.push_back({endpoint, kcore_status(processes_.count(request.endpoint) ? 0 : KCORE_ESRCH)});
        break;
    case KWIRE_OP_IRQPOLICY:
        p.irq = true;
        out.push_back({endpoint, kcore_status(0)});
        break;
    case KWIRE_OP_EXIT:
        // Just recorded: the process stays until kcore_detach, which puts this status into the
        // exit notice.
        p.exit_status = static_cast<int32_t>(request.args[0]);
        out.push_back({endpoint, kcore_status(0)});
        break;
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

// Empty when no wait has a time limit. The result can lie in the past if expiry is overdue.
std::optional<kcore_clock::time_point> kcore::kcore_next_deadline() const
{
    std::optional<kcore_clock::time_point> next;
    for (auto &[ep, p] : processes_)
        if (p.deadline && (!next || *p.deadline < *next))
            next = p.deadline;
    return next;
}

// Gives the address in the grantor's memory where the copy may start, or an error. The first
// argument packs two values: the grant id in the low 32 bits, the direction in the high 32.
kcore::kcore_copy kcore::kcore_check_copy(uint64_t caller, const kwire_request &request) const
{
    uint32_t id = static_cast<uint32_t>(request.args[0]);
    uint32_t direction = static_cast<uint32_t>(request.args[0] >> 32);
    uint64_t offset = request.args[1], size = request.args[3];
    // Exactly one direction is accepted. With both bits set, the rights test below would pass on
    // either right alone.
    if ((direction != KWIRE_GRANT_READ && direction != KWIRE_GRANT_WRITE))
        return {KCORE_EPERM, 0};
    if (id == 0) {
        // By address: offset is the grantor's address; any grant with the right that covers it.
        bool granted = false;
        for (auto &[gid, g] : grants_) {
            if (g.owner != request.endpoint || g.grantee != caller || !(g.rights & direction))
                continue;
            granted = true;
            // The address is compared first because the subtraction would wrap below it. If no
            // grant covers the range, the error tells a range outside the grants (KCORE_EFAULT)
            // from no suitable grant at all (KCORE_EPERM).
            if (offset >= g.address && offset - g.address <= g.size &&
                size <= g.size - (offset - g.address))
                return {0, offset};
        }
        return {granted ? KCORE_EFAULT : KCORE_EPERM, 0};
    }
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
