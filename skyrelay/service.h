// Service framework: a service owns a running flag and worker threads, each of which calls one
// function of the service again and again while the service runs and the function returns true.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace service {

// One worker of a service: its thread and the flag that lets its current sleep go on.
struct Worker {
    std::thread thread;
    std::condition_variable condition;
    std::mutex mutex;
    bool active = false;  // guarded by mutex
};

class Service {
public:
    virtual ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Opens the service's resources and registers its workers; false on failure.
    virtual bool start() = 0;
    virtual bool running();
    // Clears the running flag and wakes every sleeping worker; does not join.
    virtual void stop();

    // Registers and starts one worker that calls `fn` while the service runs and `fn` returns
    // true. The service counts as running from its first worker on.
    bool add_worker(std::function<bool()> fn);
    template <class S>
    bool add_worker(bool (S::*fn)(), S* self)
    {
        return add_worker(std::function<bool()>([self, fn] { return (self->*fn)(); }));
    }

    // The interruptible pause of the calling worker: true when the whole duration passed, false
    // when the service was stopped before or during the pause. From a thread that is no worker
    // of this service it is a plain sleep of the whole duration and returns true.
    template <class Rep, class Period>
    bool sleep(std::chrono::duration<Rep, Period> d)
    {
        return sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
    }

    // True once a worker function of any service has let an exception escape, or a service has
    // failed for good; the process then stops and exits with status 1.
    static bool failed();
    // Called (once per failure, on the failing thread) after a worker function has let an
    // exception escape or a service has failed; the program installs the stop of every service
    // here.
    static void set_failure_handler(void (*handler)());

    // Registration order; not changed once start has returned.
    std::vector<std::unique_ptr<Worker>> workers;

protected:
    Service() = default;
    // A failure the service cannot recover from: marks the process as failed and stops every
    // service through the failure handler (only this one when none is installed).
    void fail();
    // Stops and joins every worker; derived destructors call it before they release what their
    // workers use. Idempotent.
    void shutdown();

private:
    bool sleep_for(std::chrono::steady_clock::duration d);
    void wake_workers();
    void run_worker(const std::function<bool()>& fn);

    std::atomic<bool> is_running{false};
    std::mutex workers_mutex;  // guards `workers` against sleep while start appends
};

}  // namespace service
