// The stub system tools of testing/inns --stubs from a C++ test: the calls they recorded and the
// exit status a stub gives.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace gwtest {

// One entry per call, "NAME ARG...", in order; empty outside inns --stubs.
inline std::vector<std::string> stub_calls()
{
    std::vector<std::string> calls;
    const char *path = getenv("GW_INNS_STUB_CALLS");
    if (!path)
        return calls;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        calls.push_back(line);
    return calls;
}

inline bool stub_called(const std::string &call)
{
    for (const std::string &c : stub_calls())
        if (c == call)
            return true;
    return false;
}

// Forgets the calls recorded so far.
inline void clear_stub_calls()
{
    if (const char *path = getenv("GW_INNS_STUB_CALLS"))
        std::ofstream(path, std::ios::trunc);
}

// The exit status of stub tool from now on.
inline void set_stub_status(const std::string &tool, int status)
{
    if (const char *dir = getenv("GW_INNS_STUB_DIR"))
        std::ofstream(std::string(dir) + "/" + tool + ".status") << status << "\n";
}

}  // namespace gwtest
