/* The stop of a running core: concurrent callers, and a stop that arrives while the core starts.
 * Runs inside testing/inns: the core binds its default endpoints under /var/run/lora. */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <zmq.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "clock.h"
#include "control.h"
#include "core.h"

/* Every zmq_close of the process passes here, so that the test sees how often each socket closes. */
static std::mutex closes_mutex;
static std::map<void *, int> closes;

extern "C" int zmq_close(void *socket)
{
    using close_fn = int (*)(void *);
    static close_fn real = (close_fn)dlsym(RTLD_NEXT, "zmq_close");
    {
        std::lock_guard<std::mutex> lock(closes_mutex);
        closes[socket]++;
    }
    return real(socket);
}

namespace {

core *new_core()
{
    string_vector files;
    util_vector_init(&files);
    util_vector_append_string(&files, FIXTURE_DIR "/radiod.json");
    core *c = core_init(&files, NULL, 0x1A2B3C4D);
    util_vector_free(&files);
    return c;
}

int closes_of(void *socket)
{
    std::lock_guard<std::mutex> lock(closes_mutex);
    auto it = closes.find(socket);
    return it == closes.end() ? 0 : it->second;
}

/* What a caller of core_stop may rely on once the call has returned. */
struct stopped_view {
    bool running, api_running, control_running, clock_running, sockets_left;
};

stopped_view look(core *c)
{
    stopped_view v;
    v.running = c->running;
    v.api_running = api_is_running(c) != 0;
    v.control_running = c->control->running;
    v.clock_running = c->clock->running;
    v.sockets_left = false;
    for (int i = 0; i < API_SOCKET_COUNT; i++)
        v.sockets_left = v.sockets_left || c->api->sockets[i] != nullptr;
    return v;
}

void expect_stopped(const stopped_view &v, const std::string &who)
{
    SCOPED_TRACE(who);
    EXPECT_FALSE(v.running);
    EXPECT_FALSE(v.api_running);
    EXPECT_FALSE(v.control_running);
    EXPECT_FALSE(v.clock_running);
    EXPECT_FALSE(v.sockets_left);
}

} // namespace

/* The signal path, a committed change and the clock synchronisation may all stop the core at
 * the same moment: each socket closes once, and no caller returns before the stop is whole. */
TEST(Lifecycle, SimultaneousStops)
{
    for (int callers : {2, 4}) {
        SCOPED_TRACE(std::to_string(callers) + " callers");
        core *c = new_core();
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(core_start(c), 0);
        ASSERT_TRUE(c->running);
        {
            /* A socket of an earlier core may have had the same address. */
            std::lock_guard<std::mutex> lock(closes_mutex);
            closes.clear();
        }
        void *sockets[API_SOCKET_COUNT];
        for (int i = 0; i < API_SOCKET_COUNT; i++) {
            sockets[i] = c->api->sockets[i];
            ASSERT_NE(sockets[i], nullptr);
        }

        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<stopped_view> views(callers);
        std::vector<std::thread> threads;
        for (int k = 0; k < callers; k++)
            threads.emplace_back([&, k] {
                ready++;
                while (!go)
                    std::this_thread::yield();
                core_stop(c);
                views[k] = look(c);
            });
        while (ready < callers)
            std::this_thread::yield();
        go = true;
        for (auto &t : threads)
            t.join();
        for (int k = 0; k < callers; k++)
            expect_stopped(views[k], "caller " + std::to_string(k));

        ASSERT_EQ(core_join(c), 0);
        core_stop(c); /* a late stop changes nothing */
        for (int i = 0; i < API_SOCKET_COUNT; i++)
            EXPECT_EQ(closes_of(sockets[i]), 1) << "socket " << i;
        core_free(c);
    }
}

/* A stop that arrives while the API is bound but the core has not yet set running (a signal
 * or a committed change answered during the start's wait) wins: the core never runs. */
TEST(Lifecycle, StopWhileStarting)
{
    core *c = new_core();
    ASSERT_NE(c, nullptr);
    std::atomic<int> started{1};
    std::thread starter([&] { started = core_start(c); });
    while (!api_is_running(c))
        std::this_thread::yield();
    core_stop(c);
    starter.join();
    EXPECT_EQ(started, 0);
    expect_stopped(look(c), "after the start returned");
    EXPECT_EQ(core_join(c), 0);
    core_free(c);
}
