// End-to-end harness: the real skyrelay program, the GWMP test network server and a fake radiod,
// all on loopback inside the test's private namespaces (testing/inns).
#pragma once

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace e2e {

using nlohmann::json;
using namespace std::chrono_literals;

inline std::string env(const char* name)
{
    const char* value = std::getenv(name);
    if (!value)
        throw std::runtime_error(std::string("missing environment variable ") + name);
    return value;
}

inline double realtime()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Starts a program with its standard output and error in `output`.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& output)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Waits for a child; its exit status, or -1 after the time-out.
inline int wait_exit(pid_t pid, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(20ms);
    }
}

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// Polls `condition` every 50 ms; true as soon as it holds.
inline bool eventually(std::chrono::milliseconds timeout, const std::function<bool()>& condition)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
}

// A fresh directory under `parent` (tmpfs inside testing/inns for /tmp).
inline std::string make_directory(const std::string& parent = "/tmp")
{
    std::string path = parent + "/skyrelay-e2e-XXXXXX";
    if (!mkdtemp(path.data()))
        throw std::runtime_error("mkdtemp failed in " + parent);
    return path;
}

// The GWMP test network server, acknowledging unless told otherwise.
class NetServer {
public:
    static constexpr uint16_t kControlPort = 1799;  // its default control port

    NetServer(const std::string& directory, std::vector<std::string> options = {})
        : program(env("GW_SOURCE_DIR") + "/testing/netserver"), log(directory + "/netserver.jsonl")
    {
        std::vector<std::string> argv = {program, "serve", "--log", log};
        argv.insert(argv.end(), options.begin(), options.end());
        pid = spawn(argv, directory + "/netserver.out");
        if (ctl("ping") != "pong")
            throw std::runtime_error("netserver did not start");
    }
    ~NetServer()
    {
        ctl("quit");
        if (wait_exit(pid, 5s) < 0) {
            ::kill(pid, SIGKILL);
            wait_exit(pid, 5s);
        }
    }

    // One command on the server's control port, as "netserver ctl --wait 10" sends it (sent again
    // every 0.5 s until answered, which a server still starting does not do yet), without a
    // Python start per command: "" when no answer came within the 10 s.
    std::string ctl(const std::string& command)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return "";
        sockaddr_in server = {};
        server.sin_family = AF_INET;
        server.sin_port = htons(kControlPort);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::string reply;
        for (;;) {
            ::sendto(fd, command.data(), command.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
            pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 500) == 1) {
                char buffer[65536];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n >= 0) {
                    reply.assign(buffer, static_cast<size_t>(n));
                    break;
                }
            }
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(100ms);
        }
        ::close(fd);
        while (!reply.empty() && reply.back() == '\n')
            reply.pop_back();
        return reply;
    }

    // Every datagram recorded so far.
    std::vector<json> entries() const
    {
        std::vector<json> out;
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line)) {
            try {
                out.push_back(json::parse(line));
            } catch (const json::exception&) {
                break;  // a line being written
            }
        }
        return out;
    }
    // Received datagrams of one type.
    std::vector<json> received(const std::string& type) const
    {
        std::vector<json> out;
        for (auto& e : entries())
            if (e["dir"] == "in" && e["type"] == type)
                out.push_back(e);
        return out;
    }
    // Every rxpk object received so far, in order, each with the datagram's time as "_t".
    std::vector<json> rxpks() const
    {
        std::vector<json> out;
        for (auto& e : received("PUSH_DATA"))
            if (e["body"].is_object() && e["body"].contains("rxpk"))
                for (auto rxpk : e["body"]["rxpk"]) {
                    rxpk["_t"] = e["t"];
                    out.push_back(rxpk);
                }
        return out;
    }
    // Every protocol fault found so far.
    std::vector<std::string> faults() const
    {
        std::vector<std::string> out;
        for (auto& e : entries())
            for (auto& f : e["errors"])
                out.push_back(e["type"].dump() + ": " + f.get<std::string>());
        return out;
    }

private:
    std::string program;
    std::string log;
    pid_t pid = -1;
};

// The real skyrelay program in the foreground, with one configuration file.
class Skyrelay {
public:
    // The backlog file lies in `directory` unless `database_file` names another place.
    Skyrelay(const std::string& directory, const std::string& toml, const std::string& database_file = "")
        : directory(directory), config(directory + "/skyrelay.toml"), output(directory + "/skyrelay.log"),
          database_file(database_file.empty() ? directory + "/database.sqlite" : database_file)
    {
        write_file(config, toml);
    }
    ~Skyrelay()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            wait_exit(pid, 5s);
        }
    }

    // Starts the program; the time (Unix seconds) at which it has read its configuration and
    // taken its PID file, right before it starts its services.
    double start()
    {
        unlink(pidfile().c_str());
        pid = spawn({env("SKYRELAY"), "-f", "-vv", "-c", config, "-p", pidfile(), "-s", database()}, output);
        struct stat st;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (::stat(pidfile().c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        return realtime();
    }
    // SIGTERM and the exit status.
    int stop()
    {
        ::kill(pid, SIGTERM);
        int status = wait_exit(pid, 20s);
        pid = -1;
        return status;
    }
    // The exit status once the program ends by itself; -1 after the time-out.
    int wait(std::chrono::milliseconds timeout)
    {
        int status = wait_exit(pid, timeout);
        if (status >= 0)
            pid = -1;
        return status;
    }
    void kill_hard()
    {
        ::kill(pid, SIGKILL);
        wait_exit(pid, 5s);
        pid = -1;
    }
    bool alive() const { return pid > 0 && ::kill(pid, 0) == 0; }
    pid_t process() const { return pid; }
    std::string pidfile() const { return directory + "/skyrelay.pid"; }
    std::string log() const { return read_file(output); }
    std::string database() const { return database_file; }

    // Stored uplink messages in the backlog file; -1 when it cannot be read.
    long stored() const { return number("SELECT count(*) FROM messages"); }
    // Uplinks ever stored in the backlog file (the row keys are never reused); 0 before the
    // first, -1 when it cannot be read.
    long stored_ever() const
    {
        return number("SELECT coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'messages'), 0)");
    }

    // The radio API message ids of the stored uplinks; empty when the file cannot be read.
    std::vector<uint32_t> stored_ids() const
    {
        std::vector<uint32_t> ids;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 1000);
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT message_id FROM messages ORDER BY id", -1, &st, nullptr) == SQLITE_OK)
                while (sqlite3_step(st) == SQLITE_ROW)
                    ids.push_back((uint32_t)sqlite3_column_int(st, 0));  // stored as signed 32 bits
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return ids;
    }

private:
    // The one number that `sql` yields on the backlog file; -1 when it cannot be read.
    long number(const char* sql) const
    {
        sqlite3* db = nullptr;
        long result = -1;
        if (sqlite3_open_v2(database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 1000);
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
                result = sqlite3_column_int64(st, 0);
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return result;
    }

    std::string directory;
    std::string config;
    std::string output;
    std::string database_file;
    pid_t pid = -1;
};

// A configuration for the test network server's default ports.
inline std::string configuration(const std::string& extra_gwmp = "", const std::string& extra = "")
{
    return "[gateway]\nid = \"0102030405060708\"\n"
           "[filter.crc]\nvalid = true\ninvalid = true\nnone = true\n"
           "[gwmp]\nnode = \"127.0.0.1\"\n" + extra_gwmp +
           "\n[gwmp.service]\nuplink = 1700\ndownlink = 1701\n" + extra;
}

}  // namespace e2e
