#include "service.h"

#include "logr.h"

#include <exception>
#include <system_error>

namespace service {

namespace {
std::atomic<bool> worker_failed{false};
std::atomic<void (*)()> failure_handler{nullptr};
}  // namespace

bool Service::failed()
{
    return worker_failed.load();
}

void Service::set_failure_handler(void (*handler)())
{
    failure_handler.store(handler);
}

Service::~Service()
{
    shutdown();
}

bool Service::running()
{
    return is_running.load();
}

void Service::wake_workers()
{
    std::lock_guard<std::mutex> list_lock(workers_mutex);
    for (auto& worker : workers) {
        {
            std::lock_guard<std::mutex> lock(worker->mutex);
            worker->active = false;
        }
        worker->condition.notify_all();
    }
}

void Service::stop()
{
    is_running.store(false);
    wake_workers();
}

void Service::shutdown()
{
    is_running.store(false);
    wake_workers();
    for (auto& worker : workers) {
        if (!worker->thread.joinable() || worker->thread.get_id() == std::this_thread::get_id())
            continue;
        try {
            worker->thread.join();
        } catch (const std::system_error& e) {
            logr::error << "Failed to join worker: " << e.what() << std::endl;
        }
    }
    for (auto& worker : workers) {
        // A worker that destroys its own service cannot join itself; let its thread go.
        if (worker->thread.joinable())
            worker->thread.detach();
    }
    std::lock_guard<std::mutex> list_lock(workers_mutex);
    workers.clear();
}

void Service::run_worker(const std::function<bool()>& fn)
{
    // An exception that escapes a worker function would end the process through
    // std::terminate without a word; stop the whole program in order instead.
    try {
        while (running()) {
            if (!fn())
                return;
        }
        return;
    } catch (const std::exception& e) {
        logr::critical << "Worker failed: " << e.what() << std::endl;
    } catch (...) {
        logr::critical << "Worker failed" << std::endl;
    }
    fail();
}

void Service::fail()
{
    worker_failed.store(true);
    void (*handler)() = failure_handler.load();
    if (handler != nullptr)
        handler();
    else
        stop();
}

bool Service::add_worker(std::function<bool()> fn)
{
    is_running.store(true);
    // The list stays locked until the new thread handle is stored, so that the new worker's
    // first sleep finds its own record.
    std::lock_guard<std::mutex> list_lock(workers_mutex);
    Worker* worker = nullptr;
    try {
        workers.push_back(std::make_unique<Worker>());
        worker = workers.back().get();
    } catch (const std::exception& e) {
        logr::error << "Failed to add worker: " << e.what() << std::endl;
        return false;
    }
    try {
        worker->thread = std::thread([this, fn = std::move(fn)] { run_worker(fn); });
    } catch (const std::exception& e) {
        logr::error << "Failed to run worker: " << e.what() << std::endl;
        workers.pop_back();
        return false;
    }
    return true;
}

bool Service::sleep_for(std::chrono::steady_clock::duration d)
{
    Worker* worker = nullptr;
    {
        std::lock_guard<std::mutex> list_lock(workers_mutex);
        auto self = std::this_thread::get_id();
        for (auto& w : workers) {
            if (w->thread.get_id() == self) {
                worker = w.get();
                break;
            }
        }
    }
    if (worker == nullptr) {
        if (d > std::chrono::steady_clock::duration::zero())
            std::this_thread::sleep_for(d);
        return true;
    }
    auto deadline = std::chrono::steady_clock::now() + d;
    std::unique_lock<std::mutex> lock(worker->mutex);
    worker->active = true;
    // A stop that came before this sleep must not be forgotten by setting `active` again:
    // `stop` clears the running flag before it takes this mutex, so it is seen here.
    if (!running()) {
        worker->active = false;
        return false;
    }
    worker->condition.wait_until(lock, deadline, [worker] { return !worker->active; });
    return worker->active;
}

}  // namespace service
