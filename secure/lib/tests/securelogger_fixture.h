// Starts the logger stand-in (securelogger) for one test program, after SecurekEnvironment, and
// reads what it writes: the bytes of the console lines of the program's own log_print calls.
#pragma once

#include "securek_fixture.h"

#include <fcntl.h>
#include <poll.h>

#include <string>

namespace securelogger_fixture {

inline int logger_out = -1;
inline pid_t logger_pid = -1;

// Reads the logger's output until done(what was read) or the generous deadline passes.
template <typename Done>
std::string read_logger_while_not(Done done)
{
    std::string got;
    pollfd p{logger_out, POLLIN, 0};
    while (!done(got) && poll(&p, 1, 30000) == 1) {
        char buf[512];
        ssize_t n = read(logger_out, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, n);
    }
    return got;
}

// Until it holds want bytes.
inline std::string read_logger(size_t want)
{
    return read_logger_while_not([want](const std::string &got) { return got.size() >= want; });
}

// Until it holds the text; all that was read.
inline std::string read_logger_until(const std::string &text)
{
    return read_logger_while_not([&text](const std::string &got) { return got.find(text) != std::string::npos; });
}

class LoggerEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        int out[2], err[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        logger_pid = fork();
        ASSERT_GE(logger_pid, 0);
        if (logger_pid == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            execl(SECURELOGGER_PATH, "securelogger", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        logger_out = out[0];
        std::string said;
        pollfd p{err[0], POLLIN, 0};
        while (said.find('\n') == std::string::npos && poll(&p, 1, 30000) == 1) {
            char buf[128];
            ssize_t n = read(err[0], buf, sizeof buf);
            if (n <= 0)
                break;
            said.append(buf, n);
        }
        close(err[0]);
        ASSERT_NE(said.find("securelogger: ready"), std::string::npos) << said;
    }
    void TearDown() override
    {
        if (logger_pid > 0) {
            kill(logger_pid, SIGTERM);
            waitpid(logger_pid, nullptr, 0);
        }
        close(logger_out);
    }
};

// The main of a test program on the stand-in's kernel and logger.
inline int main_with_logger(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new SecurekEnvironment);
    ::testing::AddGlobalTestEnvironment(new LoggerEnvironment);
    return RUN_ALL_TESTS();
}

}  // namespace securelogger_fixture

using securelogger_fixture::LoggerEnvironment;
using securelogger_fixture::read_logger;
using securelogger_fixture::read_logger_until;
