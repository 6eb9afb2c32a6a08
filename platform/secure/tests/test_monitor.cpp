// The stand-in monitor's functions: the area report, device words, random words, refusals.
#include "monitor.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace {

// The tests call the monitor's functions directly on a monitor_state and check the status, the
// four answer words and the effect the caller is to carry out. Area tests follow file descriptors
// through successive reports: the state keeps the current area and the one before it, and a report
// returns the descriptor that drops out, or -1. The settings loader is tested apart, on a
// temporary file.
int call(const monitor_state &m, uint32_t id, uint32_t word1, uint32_t out[4],
         monitor_effect *effect)
{
    uint32_t in[8] = {id, word1};
    return monitor_call(m, in, out, effect);
}

TEST(Monitor, AnswersEachFunction)
{
    monitor_state m;
    m.device_words.resize(96);
    // Each byte equals its own index, so an answer word shows which bytes it came from.
    for (size_t i = 0; i < m.device_words.size(); ++i)
        m.device_words[i] = static_cast<uint8_t>(i);
    const struct {
        const char *what;
        uint32_t id, word1;
        int status;
        uint32_t word0;
        monitor_effect effect;
    } cases[] = {
        {"refused bit 30", MONITOR_DOORBELL | MONITOR_REFUSED_BIT, 0, 22, 0, monitor_effect::none},
        {"bit 30 alone", MONITOR_REFUSED_BIT, 0, 22, 0, monitor_effect::none},
        {"doorbell", MONITOR_DOORBELL, 0, 0, 0, monitor_effect::ring_normal_world},
        {"no area yet", MONITOR_AREA, 0, 0, 0, monitor_effect::none},
        {"device words 8..11", MONITOR_DEVICE_WORDS, 8, 0, 0x23222120, monitor_effect::none},
        {"last device words", MONITOR_DEVICE_WORDS, 20, 0, 0x53525150, monitor_effect::none},
        {"past the settings", MONITOR_DEVICE_WORDS, 21, 22, 0, monitor_effect::none},
        {"index wrapping", MONITOR_DEVICE_WORDS, 0xFFFFFFFF, 22, 0, monitor_effect::none},
        {"unknown", 0xBF00FFFF, 0, 0, MONITOR_NOT_OFFERED, monitor_effect::none},
    };
    for (const auto &c : cases) {
        uint32_t out[4];
        monitor_effect effect;
        EXPECT_EQ(call(m, c.id, c.word1, out, &effect), c.status) << c.what;
        // The word is compared on refusals too, and out starts uninitialised, so monitor_call must
        // write it even when it returns 22.
        EXPECT_EQ(out[0], c.word0) << c.what;
        EXPECT_EQ(effect, c.effect) << c.what;
    }
    monitor_state none;
    uint32_t out[4];
    monitor_effect effect;
    EXPECT_EQ(call(none, MONITOR_DEVICE_WORDS, 0, out, &effect), 0);
    EXPECT_EQ(out[0], MONITOR_NOT_OFFERED) << "no settings file";
}

TEST(Monitor, EachAreaIsANewGenerationAtAnotherAddress)
{
    monitor_state m;
    uint32_t first[4], second[4];
    monitor_effect effect;
    monitor_report_area(m, 5, 0x20000);
    ASSERT_EQ(call(m, MONITOR_AREA, 0, first, &effect), 0);
    // The first word holds the presence value in its low half and the generation in its high half.
    // A present area has a generation other than zero, and the next report raises it by one.
    EXPECT_EQ(first[0] & 0xFFFF, MONITOR_AREA_PRESENT);
    EXPECT_NE(first[0] >> 16, 0u);
    EXPECT_EQ(first[1] & 0xFFFFF, 0u) << "1 MB aligned";
    EXPECT_EQ(first[3], 0x20000u);
    monitor_report_area(m, 6, 0x20000);
    ASSERT_EQ(call(m, MONITOR_AREA, 0, second, &effect), 0);
    EXPECT_EQ(second[0] >> 16, (first[0] >> 16) + 1);
    EXPECT_NE(second[1], first[1]);
    // Descriptor -1 withdraws the area, and the whole first word then reads zero, generation
    // included.
    monitor_report_area(m, -1, 0);
    ASSERT_EQ(call(m, MONITOR_AREA, 0, second, &effect), 0);
    EXPECT_EQ(second[0], 0u) << "withdrawn";
}

TEST(Monitor, TheAreaBeforeTheCurrentOneStaysMappable)
{
    monitor_state m;
    EXPECT_EQ(monitor_report_area(m, 5, 0x20000), -1);
    // The monitor chooses the address, so it is read back after each report.
    uint64_t first = m.area.phys;
    EXPECT_EQ(monitor_report_area(m, 6, 0x40000), -1) << "the first area is kept";
    uint64_t second = m.area.phys;
    ASSERT_NE(monitor_area_at(m, first), nullptr);
    EXPECT_EQ(monitor_area_at(m, first)->fd, 5);
    // An area of 0x20000 bytes has its last 4 KiB page at 0x1F000; the end address itself belongs
    // to no area.
    EXPECT_EQ(monitor_area_at(m, first + 0x1F000)->fd, 5);
    EXPECT_EQ(monitor_area_at(m, first + 0x20000), nullptr) << "past the first area's end";
    EXPECT_EQ(monitor_area_at(m, second + 0x3F000)->fd, 6);
    EXPECT_EQ(monitor_area_at(m, 0x1000), nullptr);
    // A third area replaces the second; the first is released, and its address is the third's.
    EXPECT_EQ(monitor_report_area(m, 7, 0x20000), 5);
    EXPECT_EQ(monitor_area_at(m, first)->fd, 7);
    EXPECT_EQ(monitor_area_at(m, second)->fd, 6);
    // Withdrawn: the last area stays the previous one, and is released by the next report.
    EXPECT_EQ(monitor_report_area(m, -1, 0), 6);
    EXPECT_EQ(monitor_area_at(m, first)->fd, 7);
    // Area 8 fills the empty current place, so nothing drops out and -1 comes back. Area 7 is
    // handed back only when 9 pushes 8 into the previous place.
    EXPECT_EQ(monitor_report_area(m, 8, 0x20000), -1);
    EXPECT_EQ(monitor_report_area(m, 9, 0x20000), 7);
}

TEST(Monitor, RandomWordsAreNeverZero)
{
    monitor_state m;
    for (int i = 0; i < 64; ++i) {
        uint32_t out[4];
        monitor_effect effect;
        ASSERT_EQ(call(m, MONITOR_RANDOM, 0, out, &effect), 0);
        for (uint32_t w : out)
            EXPECT_NE(w, 0u);
    }
}

TEST(Monitor, SettingsFileOfHexBytes)
{
    char path[] = "/tmp/monitor-words-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed; each case rewrites the file through its own stream.
    close(fd);
    const struct {
        const char *text;
        int status;
        size_t bytes;
    } cases[] = {
        {"00112233 # key\n4455 6677\n", 0, 8},
        {"0011x2\n", 22, 0},
        {"001\n", 22, 0},
        {"", 0, 0},
        // Words that are all zero are no secret: every installation would share its store keys.
        {"00000000 0000\n00 # 11\n", 22, 0},
    };
    for (const auto &c : cases) {
        std::ofstream(path) << c.text;
        std::vector<uint8_t> words;
        EXPECT_EQ(monitor_load_device_words(path, &words), c.status) << c.text;
        EXPECT_EQ(words.size(), c.bytes) << c.text;
    }
    // The file has to be gone before the last check, which expects 2 for a missing file.
    unlink(path);
    std::vector<uint8_t> words;
    EXPECT_EQ(monitor_load_device_words(path, &words), 2);
}

}  // namespace
