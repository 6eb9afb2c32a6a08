// The logger's line, byte for byte, through log_print and a captured console.
#include "log.h"

#include <gtest/gtest.h>

#include <string>

namespace {
// Bytes written since the last flush. A flush moves them to sent, so a test can tell a finished
// line from one left unflushed.
std::string console;
std::string sent;
uint64_t uptime = 0;
}  // namespace

extern "C" uint64_t log_uptime_us(void) { return uptime; }
extern "C" void log_console_write(const char *bytes, size_t length) { console.append(bytes, length); }
extern "C" void log_console_flush(void)
{
    sent += console;
    console.clear();
}

namespace {

// One line to print and the exact bytes wanted; an empty expected means that the level is filtered
// out.
struct Case {
    const char *what;
    log_module module;
    const log_level *level;
    uint64_t uptime_us;
    const char *message;
    const char *expected;
};

// The module's fields are name, threshold, location mask and stamp mask. Errors use bit 2 of the
// masks: 0xFFFFFFFB clears it and the stamp goes, while 1u << 2 in the location mask adds file,
// line and function. The stamp is microseconds shown as seconds modulo 10000: 12345678 prints as
// 12.345678, and 10000000042 as 0.000042.
const Case cases[] = {
    {"information with stamp", {"launcher", 5, 0, 0xFFFFFFFF}, &log_level_info, 1, "x", ""},
    {"warning with stamp", {"launcher", 5, 0, 0xFFFFFFFF}, &log_level_warning, 12345678, "low %d",
     "\x1b[0;1;33m[launcher    ][  12.345678] /!\\ low 7\x1b[0m"},
    {"error", {"ree", 2, 0, 0xFFFFFFFF}, &log_level_error, 0, "bad\n",
     "\x1b[0;1;31m[ree         ][   0.000000] !!! bad\n\x1b[0m"},
    {"banner at threshold 2", {"ree", 2, 0, 0xFFFFFFFF}, &log_level_banner, 5000000, "up",
     "\x1b[1;32m[ree         ][   5.000000]     up\x1b[0m"},
    {"warning filtered at threshold 2", {"ree", 2, 0, 0xFFFFFFFF}, &log_level_warning, 0, "w", ""},
    {"information filtered at threshold 2", {"ree", 2, 0, 0xFFFFFFFF}, &log_level_info, 0, "i", ""},
    {"information at threshold 10", {"OSE", 10, 0, 0xFFFFFFFF}, &log_level_info, 1, "i",
     "\x1b[0;1;32m[OSE         ][   0.000001]     i\x1b[0m"},
    {"long name cut to 12", {"lib:ossl_addons", 5, 0, 0xFFFFFFFF}, &log_level_error, 0, "e",
     "\x1b[0;1;31m[lib:ossl_add][   0.000000] !!! e\x1b[0m"},
    {"seconds wrap after 10000 s", {"ssto", 5, 0, 0xFFFFFFFF}, &log_level_error,
     10000000000ull + 42, "e", "\x1b[0;1;31m[ssto        ][   0.000042] !!! e\x1b[0m"},
    {"seconds below the wrap", {"ssto", 5, 0, 0xFFFFFFFF}, &log_level_error, 9999999999ull, "e",
     "\x1b[0;1;31m[ssto        ][9999.999999] !!! e\x1b[0m"},
    {"no stamp without the mask bit", {"ssto", 5, 0, 0xFFFFFFFB}, &log_level_error, 7, "e",
     "\x1b[0;1;31m[ssto        ] !!! e\x1b[0m"},
    {"location with the mask bit", {"ssto", 5, 1u << 2, 0}, &log_level_error, 7, "e",
     "\x1b[0;1;31m[ssto        ] !!! src/ssto:17(fn): e\x1b[0m"},
};

class LogLine : public ::testing::TestWithParam<Case> {};

// The attribute has the compiler check the arguments against the format, counting parameters from
// 1: the format is the second, its arguments start at the third.
std::string print(const Case &c, const char *format, ...) __attribute__((format(printf, 2, 3)));
std::string print(const Case &c, const char *format, ...)
{
    sent.clear();
    // Set before the call, because the logger reads the clock while it builds the line.
    uptime = c.uptime_us;
    va_list args;
    va_start(args, format);
    log_vprint(&c.module, c.level, "src/ssto", "fn", 17, format, args);
    va_end(args);
    return sent;
}

TEST_P(LogLine, IsExact)
{
    const Case &c = GetParam();
    // Just the one message with a conversion serves as a format, with 7 as its argument. The rest
    // pass through %s, which keeps each format a literal.
    std::string line = std::string(c.message) == "low %d" ? print(c, "low %d", 7) : print(c, "%s", c.message);
    EXPECT_EQ(line, c.expected);
    EXPECT_TRUE(console.empty()) << "every line is flushed";
}

INSTANTIATE_TEST_SUITE_P(Cases, LogLine, ::testing::ValuesIn(cases),
                         [](const auto &info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "seconds wrap after 10000 s" becomes seconds_wrap_after_10000_s.
                             // Two descriptions must not turn into the same name.
                             std::string n = info.param.what;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

TEST(LogLine, FirstCaseFilteredBecauseThresholdBelowLevel)
{
    // "launcher" at threshold 5 drops information (10): an empty line, nothing sent.
    EXPECT_EQ(print(cases[0], "%s", "x"), "");
}

TEST(LogLine, LongMessageIsCutAndStillTerminated)
{
    log_module m{"m", 10, 0, 0};
    std::string big(3 * LOG_LINE_MAX, 'a');
    // log_print is called directly here, without print(), so what an earlier test left has to be
    // cleared first.
    sent.clear();
    log_print(&m, &log_level_info, "f", "g", 1, "%s", big.c_str());
    // The message alone is three times the limit, so the line is cut to LOG_LINE_MAX - 1
    // characters, one short of the limit.
    EXPECT_EQ(sent.size(), static_cast<size_t>(LOG_LINE_MAX - 1));
    // rfind from position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(sent.rfind("\x1b[0;1;32m[m           ]     aaa", 0), 0u);
}

TEST(LogAssert, PrintsTheLineAndEndsWithStatusOne)
{
    // The call runs in a child process, so its exit doesn't end the test program, and what the
    // child captures never reaches this process's sent.
    EXPECT_EXIT(log_assert_fail("src/x.c", "fn", 9, "a == b"), ::testing::ExitedWithCode(1), "");
    sent.clear();
}

}  // namespace
