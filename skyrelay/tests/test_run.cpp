// The process frame's routines: stop requests, the stop thread, the PID file and worker joins.
#include "log_capture.h"
#include "run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

class Sleeper : public service::Service {
public:
    ~Sleeper() override { shutdown(); }
    bool start() override { return add_worker([this] { return sleep(60s); }); }
};

// Records when it is stopped; its start fails when told so.
class Recorder : public service::Service {
public:
    Recorder(std::string name, std::vector<std::string>& stops, bool starts = true)
        : name(std::move(name)), stops(stops), starts(starts) {}
    ~Recorder() override { shutdown(); }
    bool start() override { return starts && add_worker([this] { return sleep(60s); }); }
    void stop() override
    {
        stops.push_back(name);
        Service::stop();
    }

private:
    std::string name;
    std::vector<std::string>& stops;
    bool starts;
};

std::atomic<int> handled{0};
std::atomic<bool> handled_on_main{false};
std::thread::id main_thread;

void count_signal(int)
{
    handled++;
    if (std::this_thread::get_id() == main_thread)
        handled_on_main = true;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(Run, OnSignalStopsEveryServiceInOrderOnlyForTheThreeSignals)
{
    LogCapture log;
    Sleeper a, b;
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    services = {&a, &b};
    on_signal(SIGHUP);
    on_signal(SIGUSR1);
    EXPECT_TRUE(a.running());
    EXPECT_TRUE(b.running());
    EXPECT_EQ(log.text(), "");
    on_signal(SIGTERM);
    EXPECT_FALSE(a.running());
    EXPECT_FALSE(b.running());
    EXPECT_EQ(log.text(), "<5> Stopping skyrelay\n");
    for (auto* s : services)
        for (auto& w : s->workers)
            EXPECT_TRUE(join_worker(*w));
    // A worker already joined joins again without failing.
    EXPECT_TRUE(join_worker(*a.workers[0]));
    on_signal(SIGQUIT);  // stopping stopped services does nothing further
    services.clear();
}

TEST(Run, AFailedStartStopsAndJoinsEveryServiceInReverseOrder)
{
    LogCapture log;
    std::vector<std::string> stops;
    Recorder api("api", stops), database("database", stops), gwmp("gwmp", stops),
        forwarder("forwarder", stops, false);
    EXPECT_EQ(start_and_join({&api, &database, &gwmp, &forwarder}), 1);
    EXPECT_EQ(stops, (std::vector<std::string>{"forwarder", "gwmp", "database", "api"}));
    // Nothing of the started services runs on once start_and_join has returned, so that they can
    // be destroyed in any order.
    for (service::Service* s : {&api, &database, &gwmp})
        for (auto& w : s->workers)
            EXPECT_FALSE(w->thread.joinable()) << "a worker of a started service still runs";
    EXPECT_EQ(log.text(), "<2> Failed to start service\n");
}

TEST(Run, SignalsAreTakenOnTheStopThread)
{
    main_thread = std::this_thread::get_id();
    EXPECT_TRUE(handle_signals({}));
    ASSERT_TRUE(handle_signals({{SIGINT, count_signal}, {SIGQUIT, count_signal}, {SIGTERM, count_signal}}));
    kill(getpid(), SIGTERM);
    kill(getpid(), SIGINT);
    for (int i = 0; i < 200 && handled < 2; i++)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(handled, 2);
    EXPECT_FALSE(handled_on_main);
    release_signals();
}

TEST(Run, PidFileIsLockedFilledAndRemoved)
{
    LogCapture log;
    const std::string path = "/var/run/lora/test.pid";
    {
        PidFile pid;
        ASSERT_TRUE(pid.create(path));
        // Another process cannot take it. (Reading the file here first would drop the lock:
        // closing any descriptor of a file releases the process's record locks on it.)
        pid_t child = fork();
        if (child == 0) {
            int fd = open(path.c_str(), O_WRONLY);
            _exit(lockf(fd, F_TLOCK, 0) == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(read_file(path), std::to_string(getpid()));
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    {
        PidFile never;
        EXPECT_FALSE(never.create("/no/such/dir/x.pid"));
    }
    EXPECT_TRUE(log.contains("<3> Failed to open pid file: /no/such/dir/x.pid: No such file or directory\n"))
        << log.text();
    EXPECT_FALSE(log.contains("<4>")) << log.text();
}
