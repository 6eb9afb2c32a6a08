// skyrelay's process frame: command line, configuration files, services, daemonising, PID file,
// stop requests, start, join and teardown.
#pragma once

#include "service.h"

#include <csignal>
#include <string>
#include <utility>
#include <vector>

// The running services in start order (API, Database, GWMP, Forwarder); not owned.
extern std::vector<service::Service*> services;

// The whole life of the daemon; returns the process exit status (0 or 1).
int run(int argc, char** argv);

// Double fork: the child's process id in each parent, 0 in the daemon, -1 on failure.
pid_t daemonize();

// Takes SIGINT, SIGQUIT and SIGTERM on a dedicated stop thread, which calls the handler for each
// one received; true when every pair was installed.
bool handle_signals(const std::vector<std::pair<int, void (*)(int)>>& handlers);
// Ends the stop thread of handle_signals (the signals stay blocked).
void release_signals();

// The stop request for SIGINT, SIGQUIT and SIGTERM: stops every service in list order.
void on_signal(int signal);

// Waits for a worker's thread to end; false when the join fails.
bool join_worker(service::Worker& worker);

// The PID file: created, locked and filled by `create`; removed by the destructor when this
// object created it. The descriptor carries the lock for the life of the process.
class PidFile {
public:
    PidFile() = default;
    ~PidFile();
    PidFile(const PidFile&) = delete;
    PidFile& operator=(const PidFile&) = delete;

    bool create(const std::string& path);

private:
    std::string path;
    int descriptor = -1;
};
