// The logger stand-in (securelogger) for one test program, after SecurekEnvironment, and what it
// writes: the bytes of the console lines of the program's own log_print calls. Both are started by
// the stand-in's one spawner (platform/secure/tests/securek_fixture.h).
#pragma once

#include "securek_fixture.h"

#include <poll.h>

#include <string>

namespace securelogger_fixture {

// Reads the logger's output until done(what was read) or the generous deadline passes.
template <typename Done>
std::string read_logger_while_not(Done done)
{
    std::string got;
    pollfd p{secure_logger.out, POLLIN, 0};
    while (!done(got) && poll(&p, 1, SECURE_READY_WAIT_MS) == 1) {
        char buf[512];
        ssize_t n = read(secure_logger.out, buf, sizeof buf);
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

using LoggerEnvironment = SecureLoggerEnvironment;

// The main of a test program on the stand-in's kernel (started with the options given) and logger.
inline int main_with_logger(int argc, char **argv, std::vector<std::string> securek_options = {})
{
    return secure_test_main(argc, argv, {}, std::move(securek_options));
}

}  // namespace securelogger_fixture

using securelogger_fixture::LoggerEnvironment;
using securelogger_fixture::read_logger;
using securelogger_fixture::read_logger_until;
