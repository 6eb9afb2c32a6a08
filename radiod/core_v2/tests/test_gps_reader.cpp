/* GPS sentences from a pipe: framing, noise before '$', an overlong sentence dropped, a silent
 * receiver that does not hold the reader, and the end of the device. */
#include "gps_reader.h"

#include "multiboard_testing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

using multiboard_testing::Capture;

/* Long enough never to end a read that waits for a byte already written. */
constexpr int GENEROUS_MS = 10000;

class GpsReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        gps_reader_reset(&r);
    }
    void TearDown() override
    {
        close(fds[0]);
        if (fds[1] >= 0)
            close(fds[1]);
    }
    void send(const std::string &s) { ASSERT_EQ(write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    int fds[2] = {-1, -1};
    gps_reader r;
};

TEST_F(GpsReader, SentencesEndAtLineFeedOrCarriageReturn)
{
    send("noise$GPGGA,1*00\r\n$GPRMC,2\n");
    ASSERT_EQ(gps_reader_read(&r, fds[0], GENEROUS_MS), GPS_READ_SENTENCE);
    EXPECT_STREQ(r.sentence, "$GPGGA,1*00");
    EXPECT_EQ(r.length, 11u);
    ASSERT_EQ(gps_reader_read(&r, fds[0], GENEROUS_MS), GPS_READ_SENTENCE);
    EXPECT_STREQ(r.sentence, "$GPRMC,2");
}

TEST_F(GpsReader, SilenceEndsTheCallAndKeepsWhatCame)
{
    send("$GPGGA,");
    EXPECT_EQ(gps_reader_read(&r, fds[0], 1), GPS_READ_NOTHING);
    send("3\n");
    ASSERT_EQ(gps_reader_read(&r, fds[0], GENEROUS_MS), GPS_READ_SENTENCE);
    EXPECT_STREQ(r.sentence, "$GPGGA,3");
}

TEST_F(GpsReader, OverlongSentenceIsDroppedAndTheNextRead)
{
    Capture log;
    const std::string longest = "$" + std::string(GPS_SENTENCE_MAX - 1, 'x');
    send("$" + std::string(299, 'y') + "\n" + longest + "\n");
    ASSERT_EQ(gps_reader_read(&r, fds[0], GENEROUS_MS), GPS_READ_SENTENCE);
    EXPECT_EQ(std::string(r.sentence), longest);
    EXPECT_NE(log.text().find("Failed to read NMEA sentence: "), std::string::npos) << log.text();
}

TEST_F(GpsReader, EndOfTheDeviceIsAnError)
{
    Capture log;
    send("$GP");
    close(fds[1]);
    fds[1] = -1;
    EXPECT_EQ(gps_reader_read(&r, fds[0], GENEROUS_MS), GPS_READ_ERROR);
    EXPECT_EQ(r.length, 0u);
    EXPECT_NE(log.text().find("Failed to read serial: end of file"), std::string::npos) << log.text();
}

} // namespace
