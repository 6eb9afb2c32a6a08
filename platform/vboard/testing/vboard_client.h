/*
 * For test programs that run on the virtual board: talk to vboard's control
 * socket ($VBOARD_SOCKET) and capture what the code under test logs.
 */
#ifndef VBOARD_CLIENT_H
#define VBOARD_CLIENT_H

#include <string>

#include <nlohmann/json.hpp>

#include "gwtest/log_capture.h"

namespace vboard_client {

// One command, its reply line (without the newline); "error: ..." when refused or unreachable.
std::string command(const std::string &line);
// `state MEMBER` parsed; an empty object when the board cannot be reached.
nlohmann::json state(const std::string &member);
// The board's violation count.
unsigned long violations();

// write(2) of value to a sysfs file of the board, as a program writes it: 0, or the errno the
// board (acting as the kernel) answered.
int sysfs_write(const std::string &path, const std::string &value);

// Copies the program's syslog lines, every level, to standard error and captures them while alive.
class LogCapture : public gwtest::LogCapture {
public:
    LogCapture();
};

}  // namespace vboard_client

#endif
