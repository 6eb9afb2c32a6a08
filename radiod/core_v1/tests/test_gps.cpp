/* GPS receiver: serial set-up on a pty, NMEA and UBX parsing, the fix, and the time reference. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gps.h"

namespace {

// Feeds the GPS code hand-built input: nmea and ubx add the framing and checksum to a body, so a
// case can spoil one chosen thing. The parsers return just the kind of message; the decoded time
// and position go into state shared by the whole process, which gps_get reads afterwards, so the
// order of the parses decides what it returns. The port test needs no receiver, because the master
// side of a pseudo-terminal stands in for it. The line cutter and the time reference keep their
// state in a struct of the caller, which starts zeroed.
std::string nmea(const std::string &body)
{
    // The checksum is the XOR of the characters between the dollar sign and the asterisk, written
    // as two upper-case hex digits.
    unsigned sum = 0;
    for (char ch : body)
        sum ^= (unsigned char)ch;
    char tail[8];
    snprintf(tail, sizeof(tail), "*%02X", sum);
    return "$" + body + tail;
}

gps_msg parse(const std::string &s)
{
    return gps_parse_nmea(s.c_str(), s.size());
}

std::vector<uint8_t> ubx(uint8_t cls, uint8_t id, const std::vector<uint8_t> &payload)
{
    // The frame is two sync bytes, class, id, the payload length with its low byte first, the
    // payload and two checksum bytes: 8 bytes more than the payload.
    std::vector<uint8_t> f;
    f.reserve(payload.size() + 8);
    for (uint8_t byte : {(uint8_t)0xB5, (uint8_t)0x62, cls, id, (uint8_t)payload.size(), (uint8_t)(payload.size() >> 8)})
        f.push_back(byte);
    for (uint8_t byte : payload)
        f.push_back(byte);
    // The sum starts at index 2 because the sync bytes are not covered. b adds up the running
    // values of a, so swapped bytes change it too: 05 01 02 00 06 01 gives a = 0F and b = 38.
    uint8_t a = 0, b = 0;
    for (size_t i = 2; i < f.size(); i++) {
        a = (uint8_t)(a + f[i]);
        b = (uint8_t)(b + a);
    }
    f.push_back(a);
    f.push_back(b);
    return f;
}

// Degrees and minutes are run together: 4807.038 is 48 degrees and 7.038 minutes. The number of
// fields matters as well, since cases below drop or append one.
const std::string RMC = "GPRMC,123519.25,A,4807.038,N,01131.000,E,022.4,084.4,230324,003.1,W,A";
const std::string GGA = "GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545,M,46.9,M,,";

TEST(GpsPort, EnableConfiguresThePortAndAsksForTimeMessages)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const char *slave = ptsname(master);
    ASSERT_NE(slave, nullptr);
    int fd = -1;
    ASSERT_EQ(gps_enable(slave, "ubx7", 0, &fd), 0);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    struct termios tty;
    ASSERT_EQ(tcgetattr(fd, &tty), 0);
    EXPECT_EQ(cfgetispeed(&tty), (speed_t)B9600);
    EXPECT_EQ(tty.c_cflag & CSIZE, (tcflag_t)CS8);
    // Canonical mode has to be off because a binary UBX frame has no newline to complete a line;
    // with VMIN at 8 a blocking read waits for eight bytes instead.
    EXPECT_EQ(tty.c_lflag & ICANON, 0u);
    EXPECT_EQ(tty.c_cc[VMIN], 8);

    uint8_t got[16] = {};
    size_t n = 0;
    struct pollfd p = {master, POLLIN, 0};
    // The command may arrive in pieces, so reads are gathered until 16 bytes are in. If the port
    // stays silent, poll gives up after 2 s and the size check below fails instead of the test
    // hanging.
    while (n < sizeof(got) && poll(&p, 1, 2000) > 0) {
        ssize_t r = read(master, got + n, sizeof(got) - n);
        if (r <= 0)
            break;
        n += (size_t)r;
    }
    ASSERT_EQ(n, sizeof(got));
    EXPECT_EQ(memcmp(got, gps_ubx_cfg_timegps, sizeof(got)), 0);

    /* A fresh port has no fix yet. */
    gps_position pos;
    EXPECT_EQ(gps_get(nullptr, nullptr, &pos, nullptr), -1);
    EXPECT_EQ(gps_disable(fd), 0);
    close(master);

    EXPECT_EQ(gps_enable("/nonexistent/tty", "ubx7", 0, &fd), -1);
}

TEST(GpsNmea, ResultsOfSentences)
{
    // The cases with a missing or extra field get a fresh checksum from nmea, so they reach the
    // field count and are ignored rather than reported as errors. The length limit covers the
    // whole sentence: the dollar sign, "GPTXT,", 245 fillers and 3 checksum characters make 255,
    // which passes, while one more is an error.
    struct {
        std::string what;
        std::string sentence;
        gps_msg expected;
    } cases[] = {
        {"RMC from GP", nmea(RMC), GPS_MSG_RMC},
        {"RMC from GN", nmea("GN" + RMC.substr(2)), GPS_MSG_RMC},
        {"GGA", nmea(GGA), GPS_MSG_GGA},
        {"other talker", nmea("BD" + RMC.substr(2)), GPS_MSG_IGNORED},
        {"other sentence", nmea("GPGSV,1,1,00"), GPS_MSG_IGNORED},
        {"bad checksum", nmea(RMC).substr(0, nmea(RMC).size() - 1) + "0", GPS_MSG_ERROR},
        {"lower-case checksum", "$GPGSV,1,1*" + std::string("6c"), GPS_MSG_ERROR},
        {"no checksum", "$" + RMC, GPS_MSG_ERROR},
        {"one checksum digit", nmea(RMC).substr(0, nmea(RMC).size() - 1), GPS_MSG_ERROR},
        {"RMC missing a field", nmea(RMC.substr(0, RMC.rfind(','))), GPS_MSG_IGNORED},
        {"GGA with an extra field", nmea(GGA + ",1"), GPS_MSG_IGNORED},
        {"seven characters", "$GPR*00", GPS_MSG_NONE},
        {"256 characters", nmea("GPTXT," + std::string(246, 'x')), GPS_MSG_ERROR},
        {"255 characters", nmea("GPTXT," + std::string(245, 'x')), GPS_MSG_IGNORED},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        EXPECT_EQ(parse(tc.sentence), tc.expected);
    }
    EXPECT_EQ(gps_parse_nmea(nullptr, 20), GPS_MSG_NONE);
}

TEST(GpsNmea, FixFromRmcAndGga)
{
    ASSERT_EQ(parse(nmea(RMC)), GPS_MSG_RMC);
    ASSERT_EQ(parse(nmea(GGA)), GPS_MSG_GGA);
    struct timespec utc;
    // accuracy starts at 1 so that the 0 expected below shows gps_get wrote it.
    gps_position pos, accuracy = {1, 1, 1};
    ASSERT_EQ(gps_get(&utc, nullptr, &pos, &accuracy), 0);
    EXPECT_EQ(utc.tv_sec, 1711197319); /* 2024-03-23 12:35:19 UTC */
    // The fraction .25 comes from the RMC sentence. The GGA parsed after it has the same time
    // without a fraction and must not replace it.
    EXPECT_NEAR(utc.tv_nsec, 250000000, 1000);
    EXPECT_DOUBLE_EQ(pos.lat, 48 + 7.038 / 60);
    EXPECT_DOUBLE_EQ(pos.lon, 11 + 31.0 / 60);
    EXPECT_EQ(pos.alt, 545);
    EXPECT_EQ(accuracy.lat, 0);

    // South and west turn the sign: 3351.000,S is -33.85 degrees and 07012.000,W is -70.2. The
    // altitude keeps its own minus sign.
    ASSERT_EQ(parse(nmea("GPGGA,123519,3351.000,S,07012.000,W,1,08,0.9,-12,M,46.9,M,,")), GPS_MSG_GGA);
    ASSERT_EQ(gps_get(nullptr, nullptr, &pos, nullptr), 0);
    EXPECT_DOUBLE_EQ(pos.lat, -(33 + 51.0 / 60));
    EXPECT_DOUBLE_EQ(pos.lon, -(70 + 12.0 / 60));
    EXPECT_EQ(pos.alt, -12);

    /* No fix: the receiver says so, and the previous values are no longer offered. */
    ASSERT_EQ(parse(nmea("GPRMC,123520.00,V,,,,,,,230394,,,N")), GPS_MSG_RMC);
    EXPECT_EQ(gps_get(&utc, nullptr, nullptr, nullptr), -1);
    ASSERT_EQ(parse(nmea("GPGGA,123520,,,,,0,00,99.9,,M,,M,,")), GPS_MSG_GGA);
    EXPECT_EQ(gps_get(nullptr, nullptr, &pos, nullptr), -1);
    /* A fraction of the second that scans as a number but is none is no time (it once reached an
     * undefined conversion): "nan", "9e99". */
    for (const char *fraction : {"nan", "9e99", "-.50"}) {
        SCOPED_TRACE(fraction);
        // The text directly follows the six time digits, as in 1235199e99. The sentence itself is
        // well formed, so the parser still answers RMC and the bad time shows up only in gps_get.
        ASSERT_EQ(parse(nmea(std::string("GPRMC,123519") + fraction + ",A,4807.038,N,01131.000,E,022.4,084.4,230394,"
                             "003.1,W,A")),
                  GPS_MSG_RMC);
        EXPECT_EQ(gps_get(&utc, nullptr, nullptr, nullptr), -1);
    }
    /* A broken sentence leaves the fix as it was. */
    ASSERT_EQ(parse(nmea(GGA)), GPS_MSG_GGA);
    // The cut leaves GPGGA,123519,4807.03 with a valid checksum but too few fields.
    ASSERT_EQ(parse(nmea(GGA.substr(0, 20))), GPS_MSG_IGNORED);
    // The last RMC left no valid time, yet the position is returned: gps_get judges the outputs
    // asked for, not the others.
    EXPECT_EQ(gps_get(nullptr, nullptr, &pos, nullptr), 0);
}

TEST(GpsLine, SentencesCutFromTheSerialLine)
{
    gps_line line = {};
    std::vector<std::string> sentences;
    int too_long = 0;
    // Either a carriage return or a newline ends a sentence, and the newline after a carriage
    // return must not produce an empty one. Bytes before the first dollar sign are dropped.
    const std::string stream = "noise$GPGGA,1*00\r\n$GPRMC,2\n$" + std::string(300, 'x') + "\n$GPGSV,3\r";
    for (char b : stream) {
        const gps_line_state s = gps_line_push(&line, b);
        // The sentence is copied out at once, because the same gps_line goes on to collect the
        // next one.
        if (s == GPS_LINE_SENTENCE)
            sentences.emplace_back(line.sentence, line.length);
        too_long += s == GPS_LINE_TOO_LONG;
    }
    EXPECT_EQ(sentences, (std::vector<std::string>{"$GPGGA,1*00", "$GPRMC,2", "$GPGSV,3"}));
    EXPECT_EQ(too_long, 1) << "the 301-byte sentence is dropped, the line goes on";
}

TEST(GpsUbx, TimeMessagesAndFrames)
{
    /* NAV-TIMEGPS: time of week 345600.5 s, fraction 250 ns, week 2000, flags valid */
    std::vector<uint8_t> p(16, 0);
    uint32_t tow = 345600500;
    int32_t frac = 250;
    memcpy(&p[0], &tow, 4);
    memcpy(&p[4], &frac, 4);
    // Week 2000 is 0x07D0, so byte 8 holds D0 and byte 9 holds 07. The memcpy calls above give the
    // same low-byte-first order on a little-endian host.
    p[8] = 2000 & 0xFF;
    p[9] = 2000 >> 8;
    p[11] = 0x07;
    auto frame = ubx(0x01, 0x20, p);
    size_t size = 0;
    EXPECT_EQ(gps_parse_ubx(frame.data(), frame.size(), &size), GPS_MSG_UBX_TIMEGPS);
    EXPECT_EQ(size, frame.size());
    struct timespec gps;
    ASSERT_EQ(gps_get(nullptr, &gps, nullptr, nullptr), 0);
    EXPECT_EQ(gps.tv_sec, 2000L * 604800 + 345600);
    // 345600500 ms leaves half a second beyond the whole seconds, and the 250 ns are added to it.
    EXPECT_NEAR(gps.tv_nsec, 500000250, 100);

    struct {
        const char *what;
        std::vector<uint8_t> bytes;
        // length is separate from bytes so that a case can offer only part of a frame. For the
        // incomplete one the parser still reports the full 24 bytes, taken from the header; where
        // no frame is recognised it reports 0.
        size_t length;
        gps_msg expected;
        size_t frame_size;
    } cases[] = {
        {"ACK-ACK", ubx(0x05, 0x01, {0x06, 0x01}), 10, GPS_MSG_IGNORED, 10},
        {"ACK-NAK", ubx(0x05, 0x00, {0x06, 0x01}), 10, GPS_MSG_IGNORED, 10},
        {"unsupported", ubx(0x0A, 0x04, {1, 2, 3}), 11, GPS_MSG_IGNORED, 11},
        {"incomplete", frame, 12, GPS_MSG_INCOMPLETE, 24},
        {"too short", frame, 7, GPS_MSG_IGNORED, 0},
        {"not UBX", {'$', 'G', 'P', 'R', 'M', 'C', ',', ','}, 8, GPS_MSG_IGNORED, 0},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        // No case expects 99, so a size the parser left unwritten fails the comparison.
        size = 99;
        EXPECT_EQ(gps_parse_ubx(tc.bytes.data(), tc.length, &size), tc.expected);
        EXPECT_EQ(size, tc.frame_size);
    }
    auto corrupted = frame;
    // Index 10 is payload byte 4, after the 6 header bytes; the flipped bit no longer matches the
    // checksum.
    corrupted[10] ^= 0x40;
    EXPECT_EQ(gps_parse_ubx(corrupted.data(), corrupted.size(), &size), GPS_MSG_ERROR);

    p[11] = 0x04; /* neither time of week nor week valid */
    frame = ubx(0x01, 0x20, p);
    EXPECT_EQ(gps_parse_ubx(frame.data(), frame.size(), &size), GPS_MSG_UBX_TIMEGPS);
    // The valid time from the first frame is withdrawn, not kept.
    EXPECT_EQ(gps_get(nullptr, &gps, nullptr, nullptr), -1);
}

TEST(GpsReference, SynchronisationRejectsAberrantSlopesAndResetsAfterThree)
{
    gps_time_reference ref = {};
    struct timespec utc = {1000, 0}, gps = {2000, 0};
    /* The first pairs against an empty reference are aberrant; the third resets. */
    EXPECT_EQ(gps_sync(&ref, 5000000, utc, gps), -1);
    EXPECT_EQ(ref.systime, 0);
    EXPECT_EQ(gps_sync(&ref, 5000000, utc, gps), -1);
    EXPECT_EQ(gps_sync(&ref, 5000000, utc, gps), 0);
    EXPECT_NE(ref.systime, 0);
    EXPECT_EQ(ref.slope, 1.0);
    // Counter and time equal those of the reference, so both differences are 0 and give no usable
    // slope.
    EXPECT_EQ(gps_sync(&ref, 5000000, utc, gps), 0); /* the fourth aberrant one resets again */

    /* 10 s later at +5 ppm: accepted; across the counter wrap */
    ref.count_us = 4294000000u;
    struct timespec later = {1010, 0}, later_gps = {2010, 0};
    // The sum wraps to 9032754, but the unsigned difference is still 10000050 us over 10 s, hence
    // the slope 1.000005.
    ASSERT_EQ(gps_sync(&ref, 4294000000u + 10000050u, later, later_gps), 0);
    EXPECT_NEAR(ref.slope, 1.000005, 1e-9);
    /* 10 s later at +50 ppm: refused, the reference is kept */
    struct timespec again = {1020, 0};
    // The reference now stands at 1010 s, so the slope would be 1.00005. A single refusal does not
    // reset it.
    EXPECT_EQ(gps_sync(&ref, ref.count_us + 10000500u, again, again), -1);
    EXPECT_EQ(ref.utc.tv_sec, 1010);
}

TEST(GpsReference, ConversionsBothWaysAndAcrossTheWrap)
{
    gps_time_reference ref = {};
    EXPECT_EQ(gps_cnt2utc(ref, 0, nullptr), -1);
    struct timespec t;
    uint32_t c;
    EXPECT_EQ(gps_cnt2utc(ref, 0, &t), -1); /* never synchronised */

    // A nonzero systime marks the reference as set.
    ref.systime = 1;
    ref.count_us = 4294967000u;
    ref.utc = {1700000000, 100000000};
    ref.gps = {1384035181, 100000000};
    ref.slope = 1.0;
    // The counter becomes 2499704, yet it counts as 2.5 s later, not as 71 minutes earlier.
    ASSERT_EQ(gps_cnt2utc(ref, 4294967000u + 2500000u, &t), 0); /* wraps */
    EXPECT_EQ(t.tv_sec, 1700000002);
    EXPECT_NEAR(t.tv_nsec, 600000000, 1000);
    ASSERT_EQ(gps_cnt2gps(ref, 4294967000u + 900000000u, &t), 0);
    EXPECT_EQ(t.tv_sec, 1384035181 + 900);
    ASSERT_EQ(gps_utc2cnt(ref, {1700000003, 100000000}, &c), 0);
    EXPECT_EQ(c, 4294967000u + 3000000u);
    ASSERT_EQ(gps_gps2cnt(ref, {1384035180, 100000000}, &c), 0); /* before the reference */
    EXPECT_EQ(c, 4294967000u - 1000000u);
    // A slope 100 ppm off makes the conversion fail although the reference is set.
    ref.slope = 1.0001;
    EXPECT_EQ(gps_utc2cnt(ref, {1700000003, 0}, &c), -1);
}

} // namespace
