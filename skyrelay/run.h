// skyrelay's process frame: command line, configuration files, services, daemonising, PID file,
// stop requests, start, join and teardown.
#pragma once

#include "service.h"

#include <csignal>
#include <string>
#include <utility>
#include <vector>

class API;
class Configuration;
class Database;
class Forwarder;
class GWMP;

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

// Hands the network-server client what it needs of the radio API client and the backlog:
// erasing acknowledged and unsendable messages (only with the backlog enabled) and radiod's
// statistics.
void connect_gwmp(const Configuration& configuration, API& api, Database& database, GWMP& gwmp);
// The Forwarder paces the backlog by the acknowledgements of the uplink datagrams.
void connect_pacing(GWMP& gwmp, Forwarder& forwarder);

// Starts the services in list order and joins every worker of every service. When a start or a
// join fails, every service is stopped and joined in the reverse order before the result
// (1) is returned, so that the services can then be destroyed in any order; 0 after an orderly
// stop.
int start_and_join(const std::vector<service::Service*>& list);
// Stops every service, then joins every worker, both in the reverse order of the list.
void stop_and_join(const std::vector<service::Service*>& list);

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
