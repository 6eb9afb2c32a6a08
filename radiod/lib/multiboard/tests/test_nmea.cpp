/* NMEA sentences: which are accepted, their types, and the position of GGA sentences. */
#include "hal_error.h"
#include "nmea.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* body is what lies between '$' and '*'. */
std::string with_checksum(const std::string &body, bool lower = false)
{
    unsigned sum = 0;
    // The sum is the exclusive or of the body's bytes. The cast keeps a negative char from setting
    // bits above the low eight, so two digits and the NUL fit in cs.
    for (char c : body)
        sum ^= static_cast<unsigned char>(c);
    char cs[3];
    snprintf(cs, sizeof cs, lower ? "%02x" : "%02X", sum);
    return "$" + body + "*" + cs;
}

// Has 14 commas and therefore 15 fields, the last two empty; the GGA tests below vary this
// sentence.
const std::string gga_body = "GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,";

struct ChecksumCase {
    const char *what;
    std::string sentence;
    size_t n; /* 0: the sentence's length */
    int ok;
};

TEST(Nmea, ChecksumAcceptance)
{
    const std::string good = with_checksum(gga_body);
    std::string bad = good;
    // Swaps the last digit for one that surely differs, whatever the true checksum is.
    bad[bad.size() - 1] = bad[bad.size() - 1] == '0' ? '1' : '0';
    const std::string lower = with_checksum("GPGSV,1,1,00", true);
    // The dollar is optional and text after the two digits is ignored, but the star and both
    // digits must lie within the given length. A body of no characters has the sum 0, so "$*00"
    // passes.
    const ChecksumCase cases[] = {
        {"valid", good, 0, 1},
        {"valid without the dollar", good.substr(1), 0, 1},
        {"valid with a line end after it", good + "\r\n", 0, 1},
        {"wrong checksum", bad, 0, 0},
        {"lower-case hexadecimal", lower, 0, lower == with_checksum("GPGSV,1,1,00") ? 1 : 0},
        {"no star", "$" + gga_body, 0, 0},
        {"one checksum character", good.substr(0, good.size() - 1), 0, 0},
        {"star as the last character", good.substr(0, good.size() - 2), 0, 0},
        {"length ends before the checksum", good, good.size() - 1, 0},
        {"length ends inside the body", good, 20, 0},
        {"empty", "", 0, 0},
        {"too short for anything", "$*", 2, 0},
        {"star only with checksum 00", "$*00", 0, 1},
    };
    for (const ChecksumCase &c : cases) {
        SCOPED_TRACE(c.what);
        // An empty sentence also has n == 0, but its size is 0 too, so the shorthand does no harm.
        EXPECT_EQ(nmea_checksum_ok(c.sentence.c_str(), c.n ? c.n : c.sentence.size()), c.ok);
    }
    EXPECT_EQ(nmea_checksum_ok(nullptr, 40), 0);
}

TEST(Nmea, LowerCaseChecksumIsRejected)
{
    /* A sum with a letter digit, so that the cases differ. */
    std::string body = "GPTXT,01,01,02,X";
    // Changing the last letter changes the low digit of the sum, so the search soon meets one from
    // A to F, which prints differently in the two cases.
    for (char c = 'A'; c <= 'Z'; ++c) {
        body.back() = c;
        if (with_checksum(body) != with_checksum(body, true))
            break;
    }
    // Stops the test if the search ended without such a sum, since the two checks below would then
    // contradict each other.
    ASSERT_NE(with_checksum(body), with_checksum(body, true));
    EXPECT_EQ(nmea_checksum_ok(with_checksum(body).c_str(), with_checksum(body).size()), 1);
    EXPECT_EQ(nmea_checksum_ok(with_checksum(body, true).c_str(), with_checksum(body).size()), 0);
}

TEST(Nmea, TypeTable)
{
    struct Case {
        const char *sentence;
        int type;
    };
    // The talkers GP, GN, GL, GA and GB are recognised, in capitals and after a dollar; others
    // such as BD and GQ are unknown. Ten characters are the least that is looked at: "$GPGSV,123"
    // has a type, and "$GPGSV,12" with nine is too short.
    const Case cases[] = {
        {"$GNRMC,,V,,,,,,,,,,N*4D", NMEA_RMC},   {"$GPGGA,1,2,3,4", NMEA_GGA},
        {"$GLGNS,1,2,3,4", NMEA_GNS},            {"$GAZDA,1,2,3,4", NMEA_ZDA},
        {"$GBGBS,1,2,3,4", NMEA_GBS},            {"$GPGST,1,2,3,4", NMEA_GST},
        {"$GNGSA,1,2,3,4", NMEA_GSA},            {"$GPGSV,1,2,3,4", NMEA_GSV},
        {"$GPGLL,1,2,3,4", NMEA_GLL},            {"$GPTXT,1,2,3,4", NMEA_TXT},
        {"$GPVTG,1,2,3,4", NMEA_VTG},            {"$BDGSV,1,2,3,4", NMEA_UNKNOWN},
        {"$GQGSV,1,2,3,4", NMEA_UNKNOWN},        {"$GPXYZ,1,2,3,4", NMEA_UNKNOWN},
        {"GPGSV,1,2,3,4,5", NMEA_UNKNOWN},       {"$gpgsv,1,2,3,4", NMEA_UNKNOWN},
        {"$PUBX,00,1,2,3", NMEA_UNKNOWN},        {"$GPGSV,123", NMEA_GSV},
        {"$GPGSV,12", NMEA_TOO_SHORT},            {"$GP", NMEA_TOO_SHORT},
        {"", NMEA_TOO_SHORT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sentence);
        // The value -7 is no expected type, so the call must write one. Unknown and too-short
        // sentences are not errors: the return value stays 0 and only the type tells them apart.
        int type = -7;
        EXPECT_EQ(nmea_get_type(c.sentence, strlen(c.sentence), &type), 0);
        EXPECT_EQ(type, c.type);
    }
    int type = 0;
    hal_errno = 0;
    EXPECT_EQ(nmea_get_type(nullptr, 20, &type), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_NULL_POINTER);
    // Cleared again, or the code left by the first call would satisfy the second check.
    hal_errno = 0;
    EXPECT_EQ(nmea_get_type("$GPGSV,1,2,3,4", 14, nullptr), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_NULL_POINTER);
}

TEST(Nmea, SplitFields)
{
    struct Case {
        const char *what;
        std::string text;
        size_t n;
        size_t slots;
        int fields;
    };
    // The length n includes the terminating NUL, so "abc" needs 4, and "a,b,c" with 5 fails
    // because its NUL is the sixth character. A comma at the end opens one more, empty field:
    // "a,bc," has three.
    const Case cases[] = {
        {"three fields", "a,bc,", 6, 8, 3},
        {"one field", "abc", 4, 1, 1},
        {"exactly as many as fit", "a,b,c", 6, 3, 3},
        {"one more than fits", "a,b,c,d", 8, 3, -1},
        {"no NUL within n", "a,b,c", 5, 8, -1},
        {"no room at all", "a", 2, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> text(c.text.begin(), c.text.end());
        text.push_back('\0');
        // One slot more than the function is told of; its -1 must survive, also when there are too
        // many fields.
        std::vector<int32_t> offsets(c.slots + 1, -1);
        EXPECT_EQ(nmea_split_fields(text.data(), c.n, offsets.data(), c.slots * sizeof(int32_t)), c.fields);
        EXPECT_EQ(offsets[c.slots], -1) << "wrote past the array";
    }
    // A writable array, because the split puts a NUL in place of each comma. The offsets count
    // from the start of the text, here 0, 3 and 4, and two commas in a row give an empty field.
    char text[] = "ab,,c";
    int32_t offsets[4];
    ASSERT_EQ(nmea_split_fields(text, sizeof text, offsets, sizeof offsets), 3);
    EXPECT_STREQ(text + offsets[0], "ab");
    EXPECT_STREQ(text + offsets[1], "");
    EXPECT_STREQ(text + offsets[2], "c");
}

TEST(Nmea, GgaAcceptance)
{
    struct Case {
        const char *what;
        std::string sentence;
        int result;
        int code; /* hal_errno after a -1 */
    };
    // The 61 characters of the body grow to 300 by lengthening the last field, so the number of
    // fields stays 15.
    std::string overlong = gga_body;
    while (overlong.size() < 300)
        overlong += "9";
    // The -1 result comes with a code in hal_errno; the NMEA_GGA_ results leave it at 0. The
    // checksum is tested before the fields are counted, and the count before their contents, so a
    // damaged sentence reports the earliest of these.
    const Case cases[] = {
        {"valid", with_checksum(gga_body), 0, 0},
        {"bad checksum", "$" + gga_body + "*00", NMEA_GGA_BAD_CHECKSUM, 0},
        {"truncated below 27", with_checksum("GPGGA,123519,4807.03"), -1, HAL_ERR_UNSPECIFIED},
        {"truncated after the checksum check", ("$" + gga_body).substr(0, 40), NMEA_GGA_BAD_CHECKSUM, 0},
        {"14 fields", with_checksum("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,"),
         NMEA_GGA_FIELD_COUNT, 0},
        {"16 fields", with_checksum(gga_body + ","), NMEA_GGA_FIELD_COUNT, 0},
        /* Only the first 255 characters are split: the overlong last field is cut, the rest read. */
        {"overlong last field", with_checksum(overlong), 0, 0},
        {"overlong with extra fields", with_checksum(gga_body + std::string(250, ',')), NMEA_GGA_FIELD_COUNT, 0},
        {"empty latitude", with_checksum("GPGGA,123519,,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
         NMEA_GGA_BAD_FIELD, 0},
        {"no hemisphere", with_checksum("GPGGA,123519,4807.038,,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
         NMEA_GGA_BAD_FIELD, 0},
        {"east-west letter wrong", with_checksum("GPGGA,123519,4807.038,N,01131.000,X,1,08,0.9,545.4,M,46.9,M,,"),
         NMEA_GGA_BAD_FIELD, 0},
        {"no altitude", with_checksum("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,,M,46.9,M,,"),
         NMEA_GGA_BAD_FIELD, 0},
        {"no satellites", with_checksum("GPGGA,123519,4807.038,N,01131.000,E,1,,0.9,545.4,M,46.9,M,,"),
         NMEA_GGA_BAD_FIELD, 0},
        {"no HDOP", with_checksum("GPGGA,123519,4807.038,N,01131.000,E,1,08,,545.4,M,46.9,M,,"),
         NMEA_GGA_BAD_FIELD, 0},
        {"odd talker is still read", with_checksum("GLGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
         0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each row, so that a code from the row before cannot show up in this one.
        hal_errno = 0;
        gps_position position{};
        int16_t satellites = 0;
        float hdop = 0;
        EXPECT_EQ(nmea_parse_gga(c.sentence.c_str(), c.sentence.size(), &position, &satellites, &hdop), c.result);
        EXPECT_EQ(hal_errno, c.code);
    }
    hal_errno = 0;
    // The null sentence is what fails here; null outputs alone are accepted, as GgaPosition shows.
    EXPECT_EQ(nmea_parse_gga(nullptr, 80, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_NULL_POINTER);
}

TEST(Nmea, GgaPosition)
{
    struct Case {
        std::string sentence;
        double latitude, longitude;
        int altitude, satellites;
        float hdop;
    };
    // The last two digits before the point, with the fraction, are minutes: 4807.038 is 48 + 7.038
    // / 60 = 48.1173 degrees, and 01131.000 is 11 + 31 / 60. South and west make the result
    // negative. The altitude loses its fraction, 545.4 becoming 545.
    const Case cases[] = {
        {with_checksum(gga_body), 48.1173, 11.516667, 545, 8, 0.9f},
        {with_checksum("GPGGA,123519,4807.038,S,01131.000,W,1,12,1.5,-20,M,46.9,M,,"), -48.1173, -11.516667, -20, 12,
         1.5f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sentence);
        gps_position position{};
        int16_t satellites = 0;
        float hdop = 0;
        // Asserted, since the values below mean nothing after a failed parse.
        ASSERT_EQ(nmea_parse_gga(c.sentence.c_str(), c.sentence.size(), &position, &satellites, &hdop), 0);
        EXPECT_NEAR(position.latitude, c.latitude, 1e-6);
        EXPECT_NEAR(position.longitude, c.longitude, 1e-6);
        EXPECT_EQ(position.altitude, c.altitude);
        EXPECT_EQ(satellites, c.satellites);
        EXPECT_FLOAT_EQ(hdop, c.hdop);
        /* Every output may be left out. */
        EXPECT_EQ(nmea_parse_gga(c.sentence.c_str(), c.sentence.size(), nullptr, nullptr, nullptr), 0);
    }
}

} // namespace
