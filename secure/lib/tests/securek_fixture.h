// Starts a private securek for one test program and points the kernel library at it.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

// SetUp gives the program its own socket in a fresh directory and returns once securek reports
// that it listens, so tests can connect straight away. It has to run before anything that uses
// that kernel.
class SecurekEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char dir[] = "/tmp/securek-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        socket_ = dir_ + "/k.sock";
        setenv("SECURE_KERNEL_SOCKET", socket_.c_str(), 1);
        int out[2];
        // Close-on-exec keeps both pipe ends out of securek; the copy dup2 puts on descriptor 1
        // doesn't carry the flag and stays open.
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            dup2(out[1], 1);
            execl(SECUREK_PATH, "securek", socket_.c_str(), static_cast<char *>(nullptr));
            // _exit skips the exit handlers inherited from the test program.
            _exit(127);
        }
        // With the parent's write end closed, a child that dies early gives end of file at once
        // instead of a 30 second wait.
        close(out[1]);
        // Ready once it says it listens; generous deadline for a loaded machine.
        std::string said;
        pollfd p{out[0], POLLIN, 0};
        while (said.find('\n') == std::string::npos && poll(&p, 1, 30000) == 1) {
            char buf[256];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            said.append(buf, n);
        }
        close(out[0]);
        ASSERT_NE(said.find("securek: listening on"), std::string::npos) << said;
    }
    void TearDown() override
    {
        // The guard matters: kill with -1 would signal every process this user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
        }
        rmdir(dir_.c_str());
    }

private:
    std::string dir_, socket_;
    pid_t pid_ = -1;
};
