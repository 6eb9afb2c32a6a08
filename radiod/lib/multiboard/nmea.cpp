/*
 * Validates, classifies and decodes GPS sentences held in a buffer of given length. nmea_parse_gga
 * first has nmea_checksum_ok accept the sentence, then lets nmea_split_fields cut a local copy
 * into strings and reads the requested fields from those. The caller's sentence therefore stays
 * intact, and hal_errno is the only state shared with the rest of the HAL.
 */
#include "nmea.h"

#include "hal_error.h"

#include <stdio.h>
#include <string.h>

namespace {

/* The longest sentence copied for splitting; NMEA's own limit is 82. */
constexpr size_t GGA_COPY_MAX = 255;
constexpr int GGA_FIELDS = 15;
constexpr size_t GGA_MIN_LENGTH = 27;
constexpr size_t TYPE_MIN_LENGTH = 10;

struct Name {
    const char *name;
    int type;
};

const Name names[] = {
    {"RMC", NMEA_RMC}, {"GGA", NMEA_GGA}, {"GNS", NMEA_GNS}, {"ZDA", NMEA_ZDA},
    {"GBS", NMEA_GBS}, {"GST", NMEA_GST}, {"GSA", NMEA_GSA}, {"GSV", NMEA_GSV},
    {"GLL", NMEA_GLL}, {"TXT", NMEA_TXT}, {"VTG", NMEA_VTG},
};

} // namespace

int nmea_checksum_ok(const char *s, size_t n)
{
    if (s == nullptr || n < 3)
        return 0;
    size_t i = s[0] == '$' ? 1 : 0;
    unsigned sum = 0;
    for (; i < n && s[i] != '\0' && s[i] != '*'; ++i)
        sum ^= static_cast<unsigned char>(s[i]);
    // Both digits must lie within n. For "$AB*03" the loop stops at i = 3 with sum 0x41 ^ 0x42 =
    // 0x03, so n has to be at least 6.
    if (i + 2 >= n || s[i] != '*')
        return 0;
    static const char hex[] = "0123456789ABCDEF";
    return s[i + 1] == hex[(sum >> 4) & 0xF] && s[i + 2] == hex[sum & 0xF];
}

int nmea_split_fields(char *s, size_t n, int32_t *offsets, size_t size)
{
    if (s == nullptr || offsets == nullptr)
        return -1;
    const size_t max = size / sizeof offsets[0];
    if (max == 0)
        return -1;
    // The first field needs no comma before it. "a,,b" gives 3 fields at offsets 0, 2 and 3, the
    // middle one an empty string.
    size_t count = 1;
    offsets[0] = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] == '\0')
            return static_cast<int>(count);
        if (s[i] == ',') {
            // More fields than room: s has already been cut at the earlier commas.
            if (count == max)
                return -1;
            s[i] = '\0';
            offsets[count++] = static_cast<int32_t>(i + 1);
        }
    }
    return -1;
}

int nmea_get_type(const char *s, size_t n, int *type)
{
    if (s == nullptr || type == nullptr) {
        hal_errno = HAL_ERR_NULL_POINTER;
        return -1;
    }
    if (n < TYPE_MIN_LENGTH) {
        *type = NMEA_TOO_SHORT;
        return 0;
    }
    *type = NMEA_UNKNOWN;
    // strchr also finds the terminating NUL of its list, hence the separate test for it.
    if (s[0] != '$' || s[1] != 'G' || strchr("ABLNP", s[2]) == nullptr || s[2] == '\0')
        return 0;
    for (const Name &name : names)
        if (memcmp(s + 3, name.name, 3) == 0) {
            *type = name.type;
            break;
        }
    return 0;
}

int nmea_parse_gga(const char *s, size_t n, gps_position *position, int16_t *satellites, float *hdop)
{
    if (s == nullptr) {
        hal_errno = HAL_ERR_NULL_POINTER;
        return -1;
    }
    if (n < GGA_MIN_LENGTH) {
        hal_errno = HAL_ERR_UNSPECIFIED;
        return -1;
    }
    if (!nmea_checksum_ok(s, n))
        return NMEA_GGA_BAD_CHECKSUM;
    char copy[GGA_COPY_MAX + 1];
    // At most 255 characters, leaving room for the NUL that the split needs to find.
    const size_t length = strnlen(s, n < GGA_COPY_MAX ? n : GGA_COPY_MAX);
    memcpy(copy, s, length);
    copy[length] = '\0';
    int32_t offsets[GGA_FIELDS];
    if (nmea_split_fields(copy, length + 1, offsets, sizeof offsets) != GGA_FIELDS)
        return NMEA_GGA_FIELD_COUNT;
    const auto field = [&](int i) { return copy + offsets[i]; };

    if (position != nullptr) {
        short lat_deg = 0, lon_deg = 0;
        double lat_min = 0, lon_min = 0;
        int altitude = 0;
        const char ns = field(3)[0], ew = field(5)[0];
        // The width splits degrees from minutes: "4807.038" reads as 48 and 7.038, giving 48.1173
        // degrees. The altitude stops at the decimal point. Everything is read before position is
        // written, so a bad field here leaves it untouched.
        if (sscanf(field(2), "%2hd%lf", &lat_deg, &lat_min) != 2 || sscanf(field(4), "%3hd%lf", &lon_deg, &lon_min) != 2 ||
            (ns != 'N' && ns != 'S') || (ew != 'E' && ew != 'W') || sscanf(field(9), "%d", &altitude) != 1)
            return NMEA_GGA_BAD_FIELD;
        position->latitude = (lat_deg + lat_min / 60.0) * (ns == 'N' ? 1 : -1);
        position->longitude = (lon_deg + lon_min / 60.0) * (ew == 'E' ? 1 : -1);
        position->altitude = altitude;
    }
    // A failure from here on returns with position already filled in.
    if (satellites != nullptr) {
        short value = 0;
        if (sscanf(field(7), "%hd", &value) != 1)
            return NMEA_GGA_BAD_FIELD;
        *satellites = value;
    }
    if (hdop != nullptr && sscanf(field(8), "%f", hdop) != 1)
        return NMEA_GGA_BAD_FIELD;
    return 0;
}
