// Tests that mount over system paths (/sys/class, /proc/meminfo, ...) or make a program write
// under /etc would change the machine if someone ran their binary by hand as root. testing/inns
// marks its command's environment; such a test asserts it before its first mount or write.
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

// Whether /etc is the private overlay of testing/inns --etc, which a test whose program may
// write under /etc needs.
inline bool private_etc()
{
    const char *v = getenv("GW_INNS_ETC");
    return inside_inns() && v && strcmp(v, "1") == 0;
}

} // namespace gwtest

// Fails the test (never mounts) outside testing/inns.
#define GW_ASSERT_INSIDE_INNS() \
    ASSERT_TRUE(gwtest::inside_inns()) << "mounts over system paths: run it through testing/inns (ctest does)"
// Fails the test (writes nothing) unless /etc is private.
#define GW_ASSERT_PRIVATE_ETC() \
    ASSERT_TRUE(gwtest::private_etc()) << "writes under /etc: run it through testing/inns --etc (ctest does)"
