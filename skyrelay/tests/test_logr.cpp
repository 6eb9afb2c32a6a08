// Logging streams: records, severities, the mask, verbosity steps and the hex output helpers.
#include "log_capture.h"
#include "logr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <iomanip>
#include <sstream>
#include <thread>

// Drives the logging streams as a caller would and compares the exact captured text. Tests that
// log create a LogCapture first, stream pieces that collect into a record, and end it with a
// flush, std::endl or a helper. A captured record reads as its severity in angle brackets plus the
// text, so one comparison covers order, filtering and content. The last test writes the hex
// helpers to a plain string stream instead.
TEST(Logr, EachFlushSendsOneRecordWithItsSeverity)
{
    LogCapture log;
    logr::notice << "Stopping skyrelay" << std::flush;
    logr::error << std::flush;  // nothing written: no record
    logr::debug << "a" << "b" << std::endl;
    logr::emergency << "e" << std::flush;
    EXPECT_EQ(log.text(), "<5> Stopping skyrelay\n<7> ab\n<0> e\n");
}

TEST(Logr, MaskFollowsLevel)
{
    LogCapture log(4);
    logr::warning << "w" << std::flush;
    logr::notice << "n" << std::flush;
    logr::info << "i" << std::flush;
    logr::debug << "d" << std::flush;
    set_log_level(7);
    logr::debug << "d7" << std::flush;
    set_log_level(0);
    logr::alert << "a" << std::flush;
    logr::emergency << "e" << std::flush;
    set_log_level(40);
    logr::debug << "all" << std::flush;
    EXPECT_EQ(log.text(), "<4> w\n<7> d7\n<0> e\n<7> all\n");
}

TEST(Logr, VerbositySteps)
{
    // Start level and expected level after one default step. 7 is the ceiling, so 7 stays and 9 is
    // pulled down to it.
    const unsigned table[][2] = {{0, 1}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 7}, {9, 7}};
    for (const auto& row : table) {
        unsigned level = row[0];
        increase_verbosity(level);
        EXPECT_EQ(level, row[1]) << row[0];
    }
    unsigned level = 4;
    increase_verbosity(level, 0);
    EXPECT_EQ(level, 4u);
    increase_verbosity(level, 2);
    EXPECT_EQ(level, 6u);
    increase_verbosity(level, 5);
    EXPECT_EQ(level, 7u);
}

TEST(Logr, AppendErrno)
{
    LogCapture log;
    errno = ENOENT;
    // append_errno adds a colon and the system's text for errno, and also ends the record, so no
    // flush follows.
    logr::error << "Failed to open pid file: /x" << append_errno;
    EXPECT_EQ(log.text(), "<3> Failed to open pid file: /x: No such file or directory\n");
}

TEST(Logr, ThreadsNeverMixRecordsOrFormatting)
{
    LogCapture log;
    logr::info << "main part one, ";
    std::thread other([] {
        logr::info << std::setw(6) << std::setfill('*') << 42 << " from the other thread" << std::flush;
    });
    // Joining before the main thread writes again fixes the record order. The unfinished main text
    // stays in its own buffer, so the other thread's flush sends only its own words.
    other.join();
    logr::info << 7 << " main part two" << std::flush;
    EXPECT_EQ(log.text(), "<6> ****42 from the other thread\n<6> main part one, 7 main part two\n");
}

TEST(Logr, HexDump)
{
    LogCapture log;
    std::string bytes;
    for (int i = 0; i < 33; i++)
        bytes.push_back(static_cast<char>(0x30 + i));
    bytes[1] = '\x0A';
    const std::string name = "api.recv";
    logr::debug << HexDump(bytes, name, 32);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    std::string hex_part;
    std::string printable;
    for (int i = 0; i < 32; i++) {
        std::ostringstream b;
        b << std::uppercase << std::hex << std::setw(2) << std::setfill('0')
          << (static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
        hex_part += b.str() + " ";
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        printable += (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
    }
    EXPECT_EQ(lines[0], "<7>   api.recv:  " + hex_part + " |" + printable + "|");
    // The last row holds one byte, so 31 missing bytes of three characters each give 93 spaces and
    // the bars line up.
    EXPECT_EQ(lines[1], "<7>   api.recv:  50 " + std::string(93, ' ') + " |P|");

    log.clear();
    logr::debug << HexDump(std::string_view(), name, 32);
    // The eleven-character name is neither indented nor cut, while the eight-character one above
    // gets two leading spaces.
    logr::debug << HexDump("A\x7F", "longer.name", 4);
    EXPECT_EQ(log.text(), "<7> longer.name:  41 7F        |A.|\n");
}

TEST(Logr, HexHelpersKeepStreamState)
{
    std::ostringstream os;
    // The helpers must pad with zeros despite this fill, then restore it; the final 255 shows that
    // decimal output is back too.
    os << std::setfill('#');
    os << hex_byte(0x0A, 1) << " " << hex_byte(0x0A, 2) << " " << hex_byte(0xAB, 5) << " "
       << hex_bytes("\x01\xAB\xFF\x10\x20", 0) << " " << hex_bytes("\x01\xAB\xFF\x10\x20", 2) << " "
       << hex(0xA1B2C3, 8) << " " << hex(0x70B3D57ED0001234ull, 16) << " " << 255;
    EXPECT_EQ(os.str(), "A 0A AB 01ABFF1020 01AB 00A1B2C3 70B3D57ED0001234 255");
    EXPECT_EQ(os.fill(), '#');
}
