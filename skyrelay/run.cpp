/*
 * Runs the forwarder process from command line to exit status. Options and configuration are read
 * first, then the services are built and wired together, the process goes into the background
 * unless told otherwise, and the services are started and waited for. Signals reach a dedicated
 * stop thread, which stops the services in the shared `services` list; their workers then end, the
 * joins return and teardown begins. Order matters throughout: forking comes before the pid file,
 * the stop thread and the service start, and the list is emptied under its mutex before the
 * services are destroyed.
 */
#include "run.h"

#include "api.h"
#include "configuration.h"
#include "database.h"
#include "filter.h"
#include "forwarder.h"
#include "gwmp.h"
#include "logr.h"
#include "statistics.h"

#include <cxxopts.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <signal.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

// Non-owning pointers in start order; the objects belong to the unique_ptrs in run().
std::vector<service::Service*> services;

namespace {

const char* const version = SKYRELAY_VERSION;

// Guards `services` between the stop thread and the teardown of `run`.
std::mutex services_mutex;

// Called for a signal and as the services' failure handler. Once run() has emptied the list under
// the same mutex, a late call finds nothing to stop and touches no destroyed object.
void stop_services()
{
    std::lock_guard<std::mutex> lock(services_mutex);
    for (service::Service* s : services)
        s->stop();
}

// The stop thread takes the signals from a signalfd; an eventfd ends it.
std::thread stop_thread;
// Is -1 while no stop thread exists. The thread reads it once at its start, so it is set before
// the thread is created and closed after the join.
int quit_fd = -1;

}  // namespace

// Runs on the stop thread as an ordinary function, not as an asynchronous signal handler, so it
// may take a mutex and write to the log.
void on_signal(int signal)
{
    if (signal != SIGINT && signal != SIGQUIT && signal != SIGTERM)
        return;
    logr::notice << "Stopping skyrelay" << std::endl;
    stop_services();
}

// Has to be called before the workers are started, since new threads inherit the signal mask of
// their creator. Without the blocking, a signal would take its default action and end the process
// instead of waiting in the signalfd. An empty table changes nothing and leaves an earlier stop
// thread running.
bool handle_signals(const std::vector<std::pair<int, void (*)(int)>>& handlers)
{
    if (handlers.empty())
        return true;
    sigset_t set;
    sigemptyset(&set);
    std::vector<std::pair<int, void (*)(int)>> table;
    for (const auto& [number, handler] : handlers) {
        // Blocked in every thread started from here on; only the stop thread takes them.
        sigset_t one;
        sigemptyset(&one);
        if (sigaddset(&one, number) != 0 || pthread_sigmask(SIG_BLOCK, &one, nullptr) != 0) {
            logr::error << "Failed to handle signal: " << strsignal(number) << append_errno;
            return false;
        }
        sigaddset(&set, number);
        table.emplace_back(number, handler);
    }
    // Ends the stop thread of an earlier call, if there is one. Assigning to a std::thread that is
    // still joinable would terminate the process, and `quit_fd` is about to be overwritten.
    release_signals();
    int signal_fd = signalfd(-1, &set, SFD_CLOEXEC);
    if (signal_fd < 0) {
        logr::error << "Failed to handle signal: " << strsignal(handlers.front().first)
                    << append_errno;
        return false;
    }
    quit_fd = eventfd(0, EFD_CLOEXEC);
    if (quit_fd < 0) {
        logr::error << "Failed to handle signal: " << strsignal(handlers.front().first)
                    << append_errno;
        close(signal_fd);
        return false;
    }
    try {
        // Once started, the thread owns `signal_fd` and closes it on its way out; if it can't be
        // started, the catch block below closes it. `table` is captured by value because it goes
        // out of scope when this function returns.
        stop_thread = std::thread([signal_fd, table] {
            struct pollfd fds[2] = {{signal_fd, POLLIN, 0}, {quit_fd, POLLIN, 0}};
            for (;;) {
                if (poll(fds, 2, -1) < 0) {
                    if (errno == EINTR)
                        continue;
                    logr::error << "Failed to wait for signals" << append_errno;
                    break;
                }
                // Tested before the signals, so a request to quit wins over a signal that is
                // pending at the same time.
                if (fds[1].revents != 0)
                    break;
                struct signalfd_siginfo info;
                if (read(signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
                    continue;
                // The loop goes on after a handler has run, so a second signal is taken as well
                // and calls its handler again.
                for (const auto& [number, handler] : table) {
                    if (static_cast<uint32_t>(number) == info.ssi_signo)
                        handler(number);
                }
            }
            close(signal_fd);
        });
    } catch (const std::system_error& e) {
        // std::thread reports a failure by exception and not through errno, so the code is copied
        // there for the log line.
        errno = e.code().value();
        logr::error << "Failed to handle signal: " << strsignal(handlers.front().first)
                    << append_errno;
        close(signal_fd);
        close(quit_fd);
        quit_fd = -1;
        return false;
    }
    return true;
}

// Does nothing when no stop thread is running, so repeated calls are harmless. It must not be
// called from a signal handler in the table, because the stop thread would then join itself.
void release_signals()
{
    if (!stop_thread.joinable())
        return;
    // An eventfd takes writes of exactly eight bytes; the nonzero count makes it readable and
    // wakes the poll.
    uint64_t one = 1;
    if (write(quit_fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
        logr::warning << "Failed to end the stop thread" << append_errno;
    stop_thread.join();
    close(quit_fd);
    quit_fd = -1;
}

// A worker that never started or was already joined counts as success, which lets stop_and_join()
// go over workers that start_and_join() has already waited for.
bool join_worker(service::Worker& worker)
{
    if (!worker.thread.joinable())
        return true;
    try {
        worker.thread.join();
    } catch (const std::system_error& e) {
        logr::error << "Failed to join worker: " << e.what() << std::endl;
        return false;
    }
    return true;
}

// Returns 0 in the daemon, a positive pid in both the calling process and the intermediate child,
// and -1 on failure. Both of those processes go on through the teardown in run(). Only the calling
// thread survives a fork, so worker threads must be started afterwards.
pid_t daemonize()
{
    pid_t pid = fork();
    if (pid < 0) {
        logr::error << "Failed to create a child process" << append_errno;
        return -1;
    }
    if (pid > 0)
        return pid;
    // setsid() fails for a process group leader; the child of the first fork is none.
    if (setsid() < 0) {
        logr::error << "Failed to create a new session" << append_errno;
        return -1;
    }
    // The second child is not a session leader and so can't acquire a controlling terminal by
    // opening one.
    pid = fork();
    if (pid < 0) {
        logr::error << "Failed to create a second child process" << append_errno;
        return -1;
    }
    if (pid > 0)
        return pid;

    // open() and dup() return the lowest free descriptor, so closing 0, 1 and 2 in turn and
    // reopening at once puts each replacement at the same number. The checks catch the case where
    // a lower number was already free.
    if (close(0) != 0) {
        logr::error << "Failed to close stdin" << append_errno;
        return -1;
    }
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0) {
        logr::error << "Failed to open stdin" << append_errno;
        return -1;
    }
    if (fd != 0) {
        logr::error << "Mismatch stdin file descriptor" << append_errno;
        return -1;
    }
    if (close(1) != 0) {
        logr::error << "Failed to close stdout" << append_errno;
        return -1;
    }
    fd = open("/dev/null", O_WRONLY);
    if (fd < 0) {
        logr::error << "Failed to open stdout" << append_errno;
        return -1;
    }
    if (fd != 1) {
        logr::error << "Mismatch stdout file descriptor" << append_errno;
        return -1;
    }
    if (close(2) != 0) {
        logr::error << "Failed to close stderr" << append_errno;
        return -1;
    }
    fd = dup(1);
    if (fd < 0) {
        logr::error << "Failed to duplicate stderr" << append_errno;
        return -1;
    }
    if (fd != 2) {
        logr::error << "Mismatch stderr file descriptor" << append_errno;
        return -1;
    }
    // Relative paths used from here on, such as that of the pid file, are resolved from the root
    // directory.
    if (chdir("/") != 0) {
        logr::error << "Failed to change working directory" << append_errno;
        return -1;
    }
    umask(0);
    return 0;
}

// Must run in the final process: the text is its own pid, and lockf() locks are not inherited
// across fork().
bool PidFile::create(const std::string& file)
{
    // Opened without O_TRUNC, because the file may belong to a running instance; it is cleared
    // only after the lock has been won.
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        logr::error << "Failed to open pid file: " << file << append_errno;
        return false;
    }
    // F_TLOCK fails at once instead of waiting when another process holds the lock.
    if (lockf(fd, F_TLOCK, 0) != 0) {
        logr::error << "Failed to lock pid file: " << file << append_errno;
        close(fd);
        return false;
    }
    if (ftruncate(fd, 0) != 0) {
        logr::error << "Failed to clear pid file: " << file << append_errno;
        close(fd);
        return false;
    }
    std::string text = std::to_string(getpid());
    if (write(fd, text.data(), text.size()) < 0) {
        logr::error << "Failed to write pid file: " << file << append_errno;
        close(fd);
        return false;
    }
    // Set last, so that after a failure the destructor does not delete a file held by another
    // instance. The descriptor stays open because closing it would drop the lock.
    path = file;
    descriptor = fd;
    return true;
}

PidFile::~PidFile()
{
    if (descriptor >= 0 && close(descriptor) != 0)
        logr::warning << "Failed to close pid file: " << path << append_errno;
    if (!path.empty() && unlink(path.c_str()) != 0)
        logr::warning << "Failed to delete pid file: " << path << append_errno;
}

namespace {

// The initial paths double as the defaults shown in the help text.
struct Options {
    std::vector<std::string> configs;
    bool foreground = false;
    std::string pidfile = "/var/run/lora/skyrelay.pid";
    std::string sqlitefile = "/var/lib/skyrelay/database.sqlite";
    unsigned verbosity = 0;
};

// Parses the command line; returns -1 to go on, or the exit status.
int parse_options(int argc, char** argv, Options& o)
{
    cxxopts::Options options("skyrelay", "The LoRa forwarder");
    options.positional_help("FILE...").show_positional_help();
    options.add_options()
        ("c,config", "Use the given configuration file.",
         cxxopts::value<std::vector<std::string>>(), "FILE")
        ("f,foreground", "Do not run in background.")
        ("p,pidfile", "Specify PID file", cxxopts::value<std::string>()->default_value(o.pidfile),
         "FILE")
        ("s,sqlitefile", "Specify sqlite file",
         cxxopts::value<std::string>()->default_value(o.sqlitefile), "FILE")
        ("v,verbose", "Turn on verbose output. This option can be used multiple times.")
        ("version", "Print version string and exit.")
        ("h,help", "Print this help message and exit.");
    // Bare arguments are taken as configuration files too, as if given with -c.
    options.parse_positional({"config"});
    try {
        auto result = options.parse(argc, argv);
        if (result.count("help")) {
            std::cout << options.help() << std::flush;
            return 0;
        }
        if (result.count("version")) {
            std::cout << "skyrelay " << version << std::endl;
            return 0;
        }
        if (result.count("config"))
            o.configs = result["config"].as<std::vector<std::string>>();
        o.foreground = result.count("foreground") > 0;
        o.pidfile = result["pidfile"].as<std::string>();
        o.sqlitefile = result["sqlitefile"].as<std::string>();
        // Counts the repetitions, so -vv gives 2.
        o.verbosity = static_cast<unsigned>(result.count("verbose"));
    } catch (const cxxopts::exceptions::exception& e) {
        std::cerr << e.what() << "\n" << options.help() << std::flush;
        return 1;
    }
    return -1;
}

}  // namespace

// The callbacks hold references to the API and the Database, so both have to outlive the GWMP
// object's use of them. With the database disabled no storage callbacks are set.
void connect_gwmp(const Configuration& configuration, API& api, Database& database, GWMP& gwmp)
{
    if (configuration.database_enable) {
        auto erase = [&database](const std::vector<uint32_t>& ids) { return database.erase(ids); };
        gwmp.set_storage_callbacks(erase, erase);
    }
    gwmp.set_radio_statistics([&api](RadiodStatistics& out) { return api.get_statistics(out); });
}

// The GWMP object is built before the Forwarder but calls back into it, so its workers must have
// ended before the Forwarder is destroyed.
void connect_pacing(GWMP& gwmp, Forwarder& forwarder)
{
    gwmp.set_uplink_callbacks([&forwarder] { forwarder.on_ack(); }, [&forwarder] { forwarder.on_timeout(); });
}

// Also reaches services that were never started and ones already stopped by a signal, so stop()
// has to cope with both.
void stop_and_join(const std::vector<service::Service*>& list)
{
    // Every service stops before any is joined: a worker blocked in another service's receive
    // returns only once that service has stopped.
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        (*it)->stop();
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        for (auto& worker : (*it)->workers)
            join_worker(*worker);
}

// Blocks until every worker has ended and returns 0, or returns 1 after a failed start or join. A
// service whose start() failed is stopped along with the others, since the whole list is passed
// on.
int start_and_join(const std::vector<service::Service*>& list)
{
    int status = 0;
    for (service::Service* s : list) {
        if (!s->start()) {
            logr::critical << "Failed to start service" << std::endl;
            status = 1;
            break;
        }
    }
    for (std::size_t i = 0; status == 0 && i < list.size(); i++) {
        bool joined = true;
        // join_worker() stands on the left of && so that the remaining workers are still joined
        // after one has failed.
        for (auto& worker : list[i]->workers)
            joined = join_worker(*worker) && joined;
        if (!joined) {
            logr::critical << "Failed to join service" << std::endl;
            status = 1;
        }
    }
    // The services that did start may still run, and the later ones call into the earlier
    // ones (the network-server client into the Forwarder's pacing): nothing may be destroyed
    // before every worker has ended.
    if (status != 0)
        stop_and_join(list);
    return status;
}

int run(int argc, char** argv)
{
    Options o;
    int status = parse_options(argc, argv, o);
    if (status >= 0)
        return status;

    // Set before the configuration is read, so that -v also affects the messages about parsing.
    unsigned level = LOG_WARNING;
    increase_verbosity(level, o.verbosity);
    set_log_level(level);

    Configuration configuration;
    Statistics statistics;
    // All files go into the same Configuration, in command-line order, and the first failure ends
    // the run. This happens before the fork, so the caller still sees the exit status.
    for (const auto& path : o.configs) {
        logr::info << "Parsing configuration file: " << path << std::endl;
        if (!configuration.parse(path, statistics)) {
            logr::critical << "Failed to parse configuration file: " << path << std::endl;
            return 1;
        }
    }

    // The hint shows the last part of the dotted key: "gwmp.service.uplink" becomes "uplink =
    // 1700".
    if (auto key = configuration.missing()) {
        logr::critical << "Missing \"" << *key << "\" in the configuration: the UDP port of the network server "
                       << "(for example: [gwmp.service] " << key->substr(key->rfind('.') + 1) << " = "
                       << (*key == "gwmp.service.uplink" ? "1700" : "1701") << ")" << std::endl;
        return 1;
    }

    // Built in this order and destroyed in the reverse one, so that every worker calling into
    // the API (or the Database) has ended before that service is destroyed.
    auto api = std::make_unique<API>(configuration, statistics);
    Filter filter(configuration, statistics);
    auto database = std::make_unique<Database>(configuration, o.sqlitefile, &statistics);
    auto gwmp = std::make_unique<GWMP>(configuration, statistics);
    auto forwarder = std::make_unique<Forwarder>(configuration, *api, filter, *database, *gwmp);
    connect_gwmp(configuration, *api, *database, *gwmp);
    connect_pacing(*gwmp, *forwarder);
    {
        std::lock_guard<std::mutex> lock(services_mutex);
        services = {api.get(), database.get(), gwmp.get(), forwarder.get()};
    }

    status = 0;
    {
        // Lives in this block so that the pid file is closed and deleted before the services are
        // destroyed.
        PidFile pid_file;
        pid_t pid = o.foreground ? 0 : daemonize();
        if (pid < 0) {
            logr::critical << "Failed to daemonize" << std::endl;
            status = 1;
        } else if (pid > 0) {
            status = 0;
        } else if (!pid_file.create(o.pidfile)) {
            logr::critical << "Failed to create PID file" << std::endl;
            status = 1;
        } else if (!handle_signals({{SIGINT, on_signal}, {SIGQUIT, on_signal}, {SIGTERM, on_signal}})) {
            logr::critical << "Failed to handle signals" << std::endl;
            status = 1;
        } else {
            // Registered before any service starts, so that a failure in one of them can stop the
            // rest.
            service::Service::set_failure_handler(stop_services);
            logr::notice << "Starting skyrelay " << version << std::endl;
            configuration.print(logr::info) << std::flush;
            status = start_and_join(services);
        }
        // Taken after the workers have been joined; it also waits for a stop_services() call still
        // walking the list.
        std::lock_guard<std::mutex> lock(services_mutex);
        services.clear();
    }
    // Reverse order of construction: forwarder, network-server client, database, then the API.
    forwarder.reset();
    gwmp.reset();
    database.reset();
    api.reset();
    // Comes after the services are gone, so signals during their teardown are still consumed by
    // the stop thread.
    release_signals();
    // Joining succeeds even for a worker that ended because of an error, so a failure has to be
    // asked for separately.
    if (service::Service::failed())
        status = 1;
    return status;
}
