// Starts the stand-in's programs for one test program: a private securek, with the kernel library
// pointed at it, and the outside services (logger, mmc) each waited for until it says it is ready.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

constexpr int SECURE_READY_WAIT_MS = 30000;  // generous, for a loaded machine

// A program of the stand-in, started with its output on pipes; ready once it has written ready
// (on standard output or standard error: both are read until then). Stopped by stop or at the end.
struct secure_spawned {
    pid_t pid = -1;
    int out = -1;  // its standard output, left open for the test to read
    int err = -1;  // its standard error, kept open so that it can go on writing (pipe-sized)
    std::string said;

    // ready "" waits for nothing; env holds NAME=value pairs added to its environment.
    void start(const std::vector<std::string> &argv, const std::string &ready,
               const std::vector<std::string> &env = {})
    {
        int out_pipe[2], err_pipe[2];
        ASSERT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(out_pipe[1], 1);
            dup2(err_pipe[1], 2);
            std::vector<char *> args;
            for (const auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            for (const auto &e : env)
                putenv(const_cast<char *>(e.c_str()));
            execv(args[0], args.data());
            _exit(127);
        }
        close(out_pipe[1]);
        close(err_pipe[1]);
        out = out_pipe[0];
        said.clear(); // a restart waits for this start's ready, not the last one's
        pollfd p[2] = {{out, POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        // Only what it said before ready is read from standard output: the rest is the test's.
        while (said.find(ready) == std::string::npos && poll(p, 2, SECURE_READY_WAIT_MS) > 0) {
            int from = (p[1].revents & (POLLIN | POLLHUP)) ? 1 : 0;
            char c[256];
            ssize_t n = from == 1 ? read(p[1].fd, c, sizeof c) : read(p[0].fd, c, 1);
            if (n <= 0)
                break;
            said.append(c, n);
        }
        err = err_pipe[0];
        ASSERT_NE(said.find(ready), std::string::npos) << argv[0] << " said: " << said;
    }
    // Waits for it to end by itself: its wait status, or -1 after the generous deadline.
    int wait_exit()
    {
        int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        pollfd p{fd, POLLIN, 0};
        int status = -1;
        if (fd >= 0 && poll(&p, 1, SECURE_READY_WAIT_MS) == 1 && waitpid(pid, &status, 0) == pid)
            pid = -1;
        if (fd >= 0)
            close(fd);
        return status;
    }
    // Ends it (SIGTERM) and returns its wait status.
    int stop()
    {
        int status = -1;
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, &status, 0);
            pid = -1;
        }
        if (out >= 0)
            close(out);
        if (err >= 0)
            close(err);
        out = err = -1;
        return status;
    }
    ~secure_spawned() { stop(); }
};

// A fresh token for a private securek: 64 hexadecimal digits from the system's random source.
inline std::string secure_token()
{
    unsigned char bytes[32] = {};
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(read(fd, bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
    close(fd);
    std::string text;
    for (unsigned char b : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

class SecurekEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        char dir[] = "/tmp/securek-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        socket_ = dir_ + "/k.sock";
        setenv("SECURE_KERNEL_SOCKET", socket_.c_str(), 1);
        // This test program and every process it starts are the kernel's secure processes (the
        // normal world's bridge attaches as the normal world on a connection of its own).
        setenv("SECURE_KERNEL_TOKEN", secure_token().c_str(), 1);
        std::vector<std::string> argv{SECUREK_PATH};
        for (const auto &a : extra_)
            argv.push_back(a);
        argv.push_back(socket_);
        securek_.start(argv, "securek: listening on");
        // securek names every process that attaches: read on, so that a test starting many never
        // finds the kernel blocked on a full pipe.
        drain_ = std::thread([fd = dup(securek_.err)] {
            char c[4096];
            while (read(fd, c, sizeof c) > 0) {
            }
            close(fd);
        });
    }
    void TearDown() override
    {
        securek_.stop();
        if (drain_.joinable())
            drain_.join();
        rmdir(dir_.c_str());
    }
    // Options for the daemon (e.g. --device-words FILE), before SetUp.
    explicit SecurekEnvironment(std::vector<std::string> extra = {}) : extra_(std::move(extra)) {}

private:
    std::vector<std::string> extra_;
    std::string dir_, socket_;
    secure_spawned securek_;
    std::thread drain_;
};

#ifdef SECURELOGGER_PATH
// The "logger" stand-in for the whole test program, started after securek; its standard output
// (the console lines) is secure_logger.out.
inline secure_spawned secure_logger;

class SecureLoggerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { secure_logger.start({SECURELOGGER_PATH}, "securelogger: ready"); }
    void TearDown() override { secure_logger.stop(); }
};
#endif

// main of a test program on a private securek (started with the options given), with the logger
// when the program names it, and then the environments given.
inline int secure_test_main(int argc, char **argv, std::vector<::testing::Environment *> more = {},
                            std::vector<std::string> securek_options = {})
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new SecurekEnvironment(std::move(securek_options)));
#ifdef SECURELOGGER_PATH
    ::testing::AddGlobalTestEnvironment(new SecureLoggerEnvironment);
#endif
    for (auto *e : more)
        ::testing::AddGlobalTestEnvironment(e);
    return RUN_ALL_TESTS();
}
