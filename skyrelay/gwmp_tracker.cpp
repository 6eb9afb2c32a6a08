// GWMP acknowledgement tracker: matches PUSH_ACK and PULL_ACK tokens to the datagrams sent,
// measures the delay, times out what stays unacknowledged and reopens the sockets after too many
// consecutive time-outs.
#include "gwmp.h"

#include "configuration.h"
#include "logr.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <syslog.h>
#include <unordered_set>

// Follows each datagram from sent() until acknowledged(), forget() or expire() ends it. Entries
// sit in pending in send order, and by_token maps a token to a running number; subtracting first,
// the number of the front entry, gives the position. sent() and acknowledged() both finish with
// expire(), which drops old entries and may ask for a restart. One mutex guards this state, while
// the callbacks run after it is released, so they may call the tracker again.
GWMP::AckTracker::AckTracker(const Configuration& configuration, std::string name)
    : name(std::move(name)),
      timeout(configuration.gwmp_timeout)
{
    std::srand((unsigned)std::time(nullptr));
    token = (uint16_t)(std::rand() & 0xFFFF);
    // The time-out serves as the first sample, so a mean exists before the first acknowledgement:
    // with 5000 ms and a first acknowledgement after 100 ms it becomes 2550.
    window.push_back((float)std::chrono::duration_cast<std::chrono::milliseconds>(
                         configuration.gwmp_timeout).count());
}

uint16_t GWMP::AckTracker::next_token()
{
    std::lock_guard<std::mutex> lock(mutex);
    return token++;
}

// A limit of 0 switches off the counting of consecutive time-outs, and with it the restart.
void GWMP::AckTracker::arm(Callback callback, uint32_t limit_value)
{
    std::lock_guard<std::mutex> lock(mutex);
    limit_callback = std::move(callback);
    limit = limit_value;
}

void GWMP::AckTracker::set_callbacks(Callback ack, Callback timed_out)
{
    std::lock_guard<std::mutex> lock(mutex);
    on_ack = std::move(ack);
    on_timeout = std::move(timed_out);
}

void GWMP::AckTracker::record_latency(float milliseconds)
{
    window.push_back(milliseconds);
    while (window.size() > WINDOW)
        window.erase(window.begin());
}

// The caller holds the mutex. The entry stays in pending, since taking it out of the middle would
// shift the positions by_token relies on; expire() removes it once it reaches the front.
void GWMP::AckTracker::end(Entry& entry)
{
    // A live entry is the one its token names.
    entry.live = false;
    by_token.erase(entry.token);
    for (uint32_t id : entry.ids) {
        auto it = flying.find(id);
        // An id can travel in several datagrams, so it leaves flying only with the last of them.
        if (it != flying.end() && --it->second == 0)
            flying.erase(it);
    }
    entry.ids.clear();
    entry.ids.shrink_to_fit();
    live--;
}

// Has to come before the datagram goes out, so that a quick acknowledgement finds its entry; when
// sending fails, forget() takes it back.
void GWMP::AckTracker::sent(uint16_t t, const std::vector<uint32_t>& ids, bool kept)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The same token again replaces the entry: only the last datagram under it is in flight.
        auto found = by_token.find(t);
        if (found != by_token.end())
            end(pending[found->second - first]);
        pending.push_back(Entry{t, true, kept, std::chrono::steady_clock::now(), ids});
        // With first at 10 and three entries after the push, the new one gets number 12 and is
        // found at index 2.
        by_token[t] = first + pending.size() - 1;
        live++;
        for (uint32_t id : ids)
            flying[id]++;
    }
    if (log_enabled(LOG_INFO))
        logr::info << name << " (" << token_text(t) << ") sent" << std::flush;
    expire();
}

void GWMP::AckTracker::forget(uint16_t t)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto found = by_token.find(t);
    if (found != by_token.end())
        end(pending[found->second - first]);
}

std::vector<uint32_t> GWMP::AckTracker::acknowledged(uint16_t t)
{
    auto now = std::chrono::steady_clock::now();
    std::vector<uint32_t> ids;
    std::optional<float> latency;
    Callback callback;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = by_token.find(t);
        if (found != by_token.end()) {
            Entry& entry = pending[found->second - first];
            // A late acknowledgement is ignored here, and the expire() below counts its datagram
            // as timed out. An unknown or repeated token returns no ids either.
            if (!(entry.sent < now - timeout)) {
                latency = (float)std::chrono::duration_cast<std::chrono::nanoseconds>(now - entry.sent).count() /
                          1000000.0f;
                record_latency(*latency);
                ids = entry.ids;
                if (!ids.empty()) {
                    for (uint32_t id : ids)
                        erased_ids[id]++;
                    // Held for one more time-out, during which in_flight() still answers true, so
                    // a row fetched just before its erasure is not sent twice.
                    erased.push_back(Acknowledged{now, ids});
                }
                if (limit != 0)
                    timeouts = 0;
                callback = on_ack;
                end(entry);
            }
        }
    }
    if (latency) {
        if (log_enabled(LOG_INFO))
            logr::info << name << " (" << token_text(t) << ") acknowledged in " << *latency << " ms"
                       << std::flush;
        if (callback)
            callback();
    }
    expire();
    return ids;
}

void GWMP::AckTracker::expire()
{
    struct Expired {
        uint16_t token;
        uint32_t counter;
    };
    std::vector<Expired> expired;
    bool restart = false;
    uint32_t lost_now = 0;
    Callback timed_out;
    Callback restart_callback;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto deadline = std::chrono::steady_clock::now() - timeout;
        while (!erased.empty() && erased.front().when < deadline) {
            for (uint32_t id : erased.front().ids) {
                auto it = erased_ids.find(id);
                if (it != erased_ids.end() && --it->second == 0)
                    erased_ids.erase(it);
            }
            erased.pop_front();
        }
        // In send order: the first datagram still within its time-out ends the walk.
        while (!pending.empty() && (!pending.front().live || pending.front().sent < deadline)) {
            Entry& entry = pending.front();
            if (entry.live) {
                record_latency((float)std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
                expired.push_back({entry.token, timeouts});
                if (limit != 0)
                    timeouts++;
                // Ids that no one keeps for another attempt count as lost; their number is read
                // before end() clears them.
                if (!entry.kept)
                    lost_now += (uint32_t)entry.ids.size();
                end(entry);
            }
            pending.pop_front();
            first++;
        }
        timed_out = on_timeout;
        // With a limit of 3, the third time-out in a row asks for a restart. The count then
        // returns to 0, so one pass asks at most once, even after 7 time-outs.
        if (limit != 0 && timeouts >= limit) {
            timeouts = 0;
            restart = true;
            restart_callback = limit_callback;
        }
        if (lost_now != 0 && lost != nullptr)
            lost->fetch_add(lost_now, std::memory_order_relaxed);
    }
    for (const Expired& e : expired) {
        logr::warning << name << " (" << token_text(e.token) << ") timed out. Counter: " << e.counter
                      << std::flush;
        if (timed_out)
            timed_out();
    }
    // The sockets are reset without this tracker's mutex: a reset waits for the threads that
    // use the sockets, and those may be waiting for this mutex.
    if (restart && restart_callback)
        restart_callback();
}

// The result can name an id twice, when it is in two datagrams or both waiting and lately
// acknowledged. Ended entries add nothing, as their ids are cleared.
std::vector<uint32_t> GWMP::AckTracker::pending_ids()
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<uint32_t> ids;
    for (const Entry& entry : pending)
        ids.insert(ids.end(), entry.ids.begin(), entry.ids.end());
    for (const auto& [id, count] : erased_ids)
        ids.push_back(id);
    return ids;
}

bool GWMP::AckTracker::in_flight(uint32_t id)
{
    std::lock_guard<std::mutex> lock(mutex);
    return flying.count(id) != 0 || erased_ids.count(id) != 0;
}

// Only the address is stored, so the counter has to stay alive as long as expire() can run.
void GWMP::AckTracker::count_lost_in(std::atomic<uint32_t>& counter)
{
    std::lock_guard<std::mutex> lock(mutex);
    lost = &counter;
}

int64_t GWMP::AckTracker::mean_latency()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (window.empty())
        return 0;
    float sum = 0;
    for (float sample : window)
        sum += sample;
    return (int64_t)(sum / (float)window.size());
}

std::vector<float> GWMP::AckTracker::latency_window()
{
    std::lock_guard<std::mutex> lock(mutex);
    return window;
}

uint32_t GWMP::AckTracker::consecutive_timeouts()
{
    std::lock_guard<std::mutex> lock(mutex);
    return timeouts;
}

std::size_t GWMP::AckTracker::pending_count()
{
    std::lock_guard<std::mutex> lock(mutex);
    // pending.size() would be too high, as it includes ended entries that have not reached the
    // front yet.
    return live;
}
