// Tests that mount over system paths (/sys/class, /proc/meminfo, /etc/default, ...) would change
// the machine if someone ran their binary by hand as root. testing/inns marks its command's
// environment; such a test asserts it before its first mount.
#pragma once

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace gwtest {

inline bool inside_inns()
{
    const char *v = getenv("GW_INNS");
    return v && strcmp(v, "1") == 0;
}

} // namespace gwtest

// Fails the test (never mounts) outside testing/inns.
#define GW_ASSERT_INSIDE_INNS() \
    ASSERT_TRUE(gwtest::inside_inns()) << "mounts over system paths: run it through testing/inns (ctest does)"
