// testing/http_server.py from a test: started on an ephemeral loopback port with its own file
// root and capture directory, stopped with the object. See the script for its paths (files,
// slow drip, stall, status codes, redirects, multipart upload capture).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char **environ;

namespace gwtest {

class HttpServer {
public:
    // root and capture: existing directories.
    HttpServer(const std::string &root, const std::string &capture)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        const char *source = getenv("GW_SOURCE_DIR");
        std::string script = std::string(source ? source : ".") + "/testing/http_server.py";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const char *argv[] = {"python3", script.c_str(), "--root", root.c_str(), "--capture",
                              capture.c_str(), nullptr};
        if (posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char *const *>(argv), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        // The first line, "port N", comes once the server listens.
        FILE *out = fdopen(fds[0], "r");
        if (out) {
            if (fscanf(out, "port %d", &port_) != 1)
                port_ = 0;
            fclose(out);
        }
    }
    ~HttpServer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    bool running() const { return pid_ > 0 && port_ > 0; }
    int port() const { return port_; }
    // "http://127.0.0.1:PORT" followed by path (which begins with '/').
    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace gwtest
