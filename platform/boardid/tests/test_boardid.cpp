// The identification stand-in answers from the virtual board's setting file.
#include "boardid.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// ctest runs each test in its build directory: the setting file stays there.
const char *const kFile = "boardid_test.conf";

// The temporary stream is closed at the end of its statement, so the text is in the file before
// any query opens it.
void write_setting(const std::string &text)
{
    std::ofstream(kFile, std::ios::trunc) << text;
    setenv("BOARDID_FILE", kFile, 1);
}

// A value column counts just where its result is 0; in the failing rows it is a filler.
struct Case {
    const char *text;
    int platform_result;
    uint32_t platform;
    int region_result;
    uint32_t region;
};

TEST(Boardid, AnswersFromTheSettingFile)
{
    const Case cases[] = {
        {"platform=1\nregion=0\n", 0, 1, 0, 0},
        {"region=2\nplatform=3\n", 0, 3, 0, 2},
        {"  platform = 2 \n region =1", 0, 2, 0, 1},
        {"# comment\nplatformx=9\nplatform=5\n", 0, 5, -1, 0},
        {"platform=\nregion=-1\n", -1, 0, -1, 0},
        {"platform=4294967296\nregion=1x\n", -1, 0, -1, 0},
        {"", -1, 0, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        write_setting(c.text);
        // 77 occurs in no row, so finding it afterwards shows that a failed query stored nothing.
        uint32_t platform = 77, region = 77;
        EXPECT_EQ(boardid_getPlatform(&platform), c.platform_result);
        EXPECT_EQ(platform, c.platform_result == 0 ? c.platform : 77u);
        EXPECT_EQ(boardid_getRegion(&region), c.region_result);
        EXPECT_EQ(region, c.region_result == 0 ? c.region : 77u);
    }
    std::remove(kFile);
}

TEST(Boardid, MissingSettingFailsWithEnoent)
{
    // Replaces the path an earlier test may have left in the environment, so the order of the
    // tests does not matter.
    setenv("BOARDID_FILE", "no-such-boardid-file", 1);
    uint32_t platform = 0;
    // Cleared so that an ENOENT from an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(boardid_getPlatform(&platform), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(boardid_getPlatform(nullptr), -1);
}

} // namespace
