// GWMP acknowledgement tracker: matches PUSH_ACK and PULL_ACK tokens to the datagrams sent,
// measures the delay, times out what stays unacknowledged and reopens the sockets after too many
// consecutive time-outs.
#include "gwmp.h"

#include "configuration.h"
#include "logr.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <unordered_set>

GWMP::AckTracker::AckTracker(const Configuration& configuration, std::string name)
    : name(std::move(name)),
      timeout(configuration.gwmp_timeout)
{
    std::srand((unsigned)std::time(nullptr));
    token = (uint16_t)(std::rand() & 0xFFFF);
    window.push_back((float)std::chrono::duration_cast<std::chrono::milliseconds>(
                         configuration.gwmp_timeout).count());
}

uint16_t GWMP::AckTracker::next_token()
{
    std::lock_guard<std::mutex> lock(mutex);
    return token++;
}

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

void GWMP::AckTracker::sent(uint16_t t, const std::vector<uint32_t>& ids)
{
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex);
        Entry& entry = pending[t];
        entry.sent = now;
        entry.ids = ids;
    }
    logr::info << name << " (" << token_text(t) << ") sent" << std::flush;
    expire();
}

void GWMP::AckTracker::forget(uint16_t t)
{
    std::lock_guard<std::mutex> lock(mutex);
    pending.erase(t);
}

std::vector<uint32_t> GWMP::AckTracker::acknowledged(uint16_t t)
{
    auto now = std::chrono::steady_clock::now();
    std::vector<uint32_t> ids;
    std::optional<float> latency;
    Callback callback;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = pending.find(t);
        if (it != pending.end() && !(it->second.sent < now - timeout)) {
            latency = (float)std::chrono::duration_cast<std::chrono::nanoseconds>(
                          now - it->second.sent).count() / 1000000.0f;
            record_latency(*latency);
            ids = std::move(it->second.ids);
            for (uint32_t id : ids)
                erased[id] = now;
            if (limit != 0)
                timeouts = 0;
            callback = on_ack;
            pending.erase(it);
        }
    }
    if (latency) {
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
    Callback timed_out;
    Callback restart_callback;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto deadline = std::chrono::steady_clock::now() - timeout;
        for (auto it = erased.begin(); it != erased.end();)
            it = it->second < deadline ? erased.erase(it) : std::next(it);
        for (auto it = pending.begin(); it != pending.end();) {
            if (!(it->second.sent < deadline)) {
                ++it;
                continue;
            }
            record_latency((float)std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
            expired.push_back({it->first, timeouts});
            if (limit != 0)
                timeouts++;
            it = pending.erase(it);
        }
        timed_out = on_timeout;
        if (limit != 0 && timeouts >= limit) {
            timeouts = 0;
            restart = true;
            restart_callback = limit_callback;
        }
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

std::vector<uint32_t> GWMP::AckTracker::pending_ids()
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<uint32_t> ids;
    for (const auto& [t, entry] : pending)
        ids.insert(ids.end(), entry.ids.begin(), entry.ids.end());
    for (const auto& [id, when] : erased)
        ids.push_back(id);
    return ids;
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
    return pending.size();
}
