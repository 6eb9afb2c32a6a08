/*
 * Turns the bytes of a serial GPS receiver into a last time and position, and ties that time to a
 * 32-bit microsecond counter. Bytes pass through gps_line_push until a sentence is cut;
 * gps_parse_nmea, or gps_parse_ubx for binary frames, then writes the static fix fields, and
 * gps_get reads them out. A caller hands the times with a counter value to gps_sync, which updates
 * a reference the caller owns, and the four conversions work from that reference alone. The fix,
 * the saved port settings and the record of aberrant syncs are static, so all callers share them.
 */
#include "gps.h"
#include "hexdump.h"
#include "log.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>


#define GPS_UBX_HEADER 6
#define GPS_NMEA_CHECKSUM_DIGITS 2

const uint8_t gps_ubx_cfg_timegps[16] = {0xB5, 0x62, 0x06, 0x01, 0x08, 0x00, 0x01, 0x20,
                                         0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x32, 0x94};

/* The receiver's last fix; replaced field by field as sentences arrive. */
static struct termios gps_saved_tty;
// sscanf writes straight into these, so an RMC sentence that stops scanning part-way leaves new
// and old values mixed; gps_time_ok says whether they may be used.
static int16_t gps_hour, gps_minute, gps_second;
static float gps_fraction;
static int16_t gps_day, gps_month, gps_year;
static bool gps_time_ok;
// GPS time is the sum of three parts: the week, the milliseconds within it and a signed nanosecond
// remainder. gps_get puts them together.
static uint32_t gps_tow_ms;
static int32_t gps_tow_fraction_ns;
static int16_t gps_week;
static char gps_fix = 'N';
static int16_t gps_lat_deg, gps_lon_deg;
static double gps_lat_min, gps_lon_min;
static char gps_lat_hemi, gps_lon_hemi;
static int16_t gps_alt, gps_satellites;
static bool gps_position_ok;
/* Outcome of the two previous synchronisation attempts (true: aberrant). */
static bool gps_aberrant_last, gps_aberrant_before;

// Opens the port at 9600 baud, 8 data bits, no parity, one stop bit and no line editing, then
// sends the command that turns on the GPS time frames. *fd is written on success only, and an
// opened descriptor is closed before a failure return. A short write of the command is logged but
// does not fail the call.
int gps_enable(const char *path, const char *family, uint32_t target_brate, int *fd)
{
    int f = path ? open(path, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    // Descriptor 0 is refused like a failed open, but it is a real descriptor and has to be
    // closed.
    if (f <= 0) {
        if (f == 0)
            close(f);
        LOG(LOG_ERR, "TTY PORT FAIL TO OPEN, CHECK PATH AND ACCESS RIGHTS");
        return -1;
    }
    if (!family || strncmp(family, "ubx7", 4) != 0)
        LOG(LOG_WARNING, "this version of GPS module may not be supported");
    if (target_brate != 0)
        LOG(LOG_WARNING, "target_brate parameter ignored for now");
    struct termios tty;
    if (tcgetattr(f, &tty) != 0) {
        LOG(LOG_ERR, "IMPOSSIBLE TO GET TTY PORT CONFIGURATION");
        close(f);
        return -1;
    }
    // Taken before the first change, because gps_disable puts exactly these settings back. There
    // is one copy, so a second gps_enable overwrites it.
    gps_saved_tty = tty;
    cfsetispeed(&tty, B9600);
    cfsetospeed(&tty, B9600);
    tty.c_cflag &= ~(tcflag_t)(PARENB | CSTOPB | CSIZE);
    tty.c_cflag |= CS8 | CREAD | CLOCAL;
    tty.c_oflag = 0;
    // UBX frames are binary: with IXON or IXOFF on, the bytes 0x11 and 0x13 inside them would act
    // as flow control, and ICRNL or IGNCR would alter or drop 0x0D.
    tty.c_iflag &= ~(tcflag_t)(IXON | IXOFF | ICRNL | IGNCR);
    tty.c_iflag |= IGNPAR;
    tty.c_lflag &= ~(tcflag_t)(ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN);
    // With VTIME at 0 there is no timeout: a blocking read waits for 8 bytes.
    tty.c_cc[VMIN] = 8;
    tty.c_cc[VTIME] = 0;
    if (tcsetattr(f, TCSANOW, &tty) != 0) {
        LOG(LOG_ERR, "IMPOSSIBLE TO UPDATE TTY PORT CONFIGURATION");
        close(f);
        return -1;
    }
    // Drops what was received under the old settings. It has to precede the write, since it
    // empties the output queue too.
    tcflush(f, TCIOFLUSH);
    ssize_t written = write(f, gps_ubx_cfg_timegps, sizeof(gps_ubx_cfg_timegps));
    if (written != (ssize_t)sizeof(gps_ubx_cfg_timegps))
        LOG(LOG_ERR, "Failed to write on serial port (written=%d)", (int)written);
    tzset();
    // A fix from an earlier opening must not be handed out as current, so gps_get refuses time and
    // position until new ones are parsed.
    gps_time_ok = false;
    gps_position_ok = false;
    gps_fix = 'N';
    *fd = f;
    return 0;
}

// The settings are restored first, while the descriptor is still open. If that fails, the function
// returns without closing it.
int gps_disable(int fd)
{
    if (tcsetattr(fd, TCSANOW, &gps_saved_tty) != 0) {
        LOG(LOG_ERR, "IMPOSSIBLE TO RESTORE TTY PORT CONFIGURATION");
        return -1;
    }
    tcflush(fd, TCIOFLUSH);
    if (close(fd) != 0) {
        LOG(LOG_ERR, "TTY PORT FAIL TO CLOSE");
        return -1;
    }
    return 0;
}

/* Splits a copy in place at the commas; its last character (the end of the
 * checksum) is given up for the terminator. */
static int nmea_split_fields(char *copy, size_t length, char *fields[GPS_NMEA_FIELDS_MAX])
{
    if (length == 0)
        return 0;
    copy[length - 1] = '\0';
    int n = 0;
    fields[n++] = copy;
    // Each comma becomes the end of one field and the next field starts after it, so empty fields
    // count: "1,,2X" gives "1", "" and "2". Past the limit of 30 the rest stays joined in the last
    // field. The pointers lead into copy and live no longer than it does.
    for (size_t i = 0; i + 1 < length && n < GPS_NMEA_FIELDS_MAX; i++) {
        if (copy[i] == ',') {
            copy[i] = '\0';
            fields[n++] = &copy[i + 1];
        }
    }
    return n;
}

// XORs the characters between '$' and the first '*' and compares the result with the two hex
// digits behind it: "$AB*03" passes, as 0x41 ^ 0x42 is 0x03. Digits must be upper case. s[0] is
// read at once, so the length must be at least 1; the caller's minimum sees to that.
static bool nmea_checksum_ok(const char *s, size_t length)
{
    static const char hex[] = "0123456789ABCDEF";
    size_t i = s[0] == '$' ? 1 : 0;
    uint8_t sum = 0;
    for (; i < length && s[i] != '*'; i++)
        sum ^= (uint8_t)s[i];
    if (i >= length) {
        LOG(LOG_DEBUG, "Maximum length reached for nmea_checksum");
        LOG(LOG_ERR, "IMPOSSIBLE TO PARSE NMEA SENTENCE");
        return false;
    }
    // i stands on the '*' and is below length, so the unsigned subtraction cannot wrap; it gives
    // the number of characters after the '*'.
    if (length - (i + 1) < GPS_NMEA_CHECKSUM_DIGITS) {
        LOG(LOG_ERR, "IMPOSSIBLE TO READ NMEA SENTENCE CHECKSUM");
        return false;
    }
    char c1 = hex[sum >> 4], c2 = hex[sum & 0x0F];
    if (s[i + 1] != c1 || s[i + 2] != c2) {
        LOG(LOG_ERR, "NMEA CHECKSUM %c%c DOESN'T MATCH VERIFICATION CHECKSUM %c%c", s[i + 1], s[i + 2], c1, c2);
        return false;
    }
    return true;
}

/* "$G?xxx": any talker whose name begins with G. */
static bool nmea_is(const char *s, size_t length, const char *kind)
{
    // The length test comes first so that the six characters can be read. s + 3 skips the '$', the
    // G and one more letter, so "$GPRMC" and "$GNRMC" both match "RMC".
    return length >= 6 && s[0] == '$' && s[1] == 'G' && strncmp(s + 3, kind, 3) == 0;
}

// Bytes outside a sentence are dropped, which also disposes of the LF after a CR: the CR ends the
// sentence and the LF finds inside false. A '$' within a sentence is stored like any other byte.
// The finished sentence and its length, without the line end, stay readable until the next '$'.
gps_line_state gps_line_push(gps_line *line, char byte)
{
    if (!line->inside) {
        if (byte == '$') {
            line->inside = true;
            line->sentence[0] = byte;
            line->length = 1;
        }
        return GPS_LINE_MORE;
    }
    if (byte == '\r' || byte == '\n') {
        line->sentence[line->length] = '\0';
        line->inside = false;
        return GPS_LINE_SENTENCE;
    }
    line->sentence[line->length++] = byte;
    /* One byte is kept for the terminating NUL. */
    if (line->length == sizeof(line->sentence)) {
        // Reached when the 256th byte has been stored, so a sentence holds at most 255, the same
        // as GPS_NMEA_MAX. The rest of the long line is skipped up to the next '$'.
        gps_line_reset(line);
        return GPS_LINE_TOO_LONG;
    }
    return GPS_LINE_MORE;
}

void gps_line_reset(gps_line *line)
{
    line->inside = false;
    line->length = 0;
}

// The result names the kind of sentence, not its validity: an RMC without a fix still returns
// GPS_MSG_RMC, and gps_get is what reports that there is no time. Sentences refused before their
// fields are scanned leave the stored fix as it was.
gps_msg gps_parse_nmea(const char *sentence, size_t length)
{
    if (!sentence)
        return GPS_MSG_NONE;
    if (length > GPS_NMEA_MAX) {
        LOG(LOG_DEBUG, "input string to big for parsing");
        return GPS_MSG_ERROR;
    }
    if (length < GPS_NMEA_MIN) {
        LOG(LOG_ERR, "TOO SHORT TO BE A VALID NMEA SENTENCE");
        return GPS_MSG_NONE;
    }
    if (!nmea_checksum_ok(sentence, length)) {
        LOG(LOG_WARNING, "invalid NMEA sentence (bad checksum)");
        return GPS_MSG_ERROR;
    }
    // Splitting overwrites the commas, so it works on a copy and the caller's sentence stays
    // intact. The length test above guarantees room for the terminator.
    char copy[GPS_NMEA_MAX + 1];
    memcpy(copy, sentence, length);
    copy[length] = '\0';
    char *f[GPS_NMEA_FIELDS_MAX];
    if (nmea_is(sentence, length, "RMC")) {
        // The count includes the "$G?RMC" field itself as f[0], so f[12] is the last one.
        if (nmea_split_fields(copy, length, f) != 13) {
            LOG(LOG_WARNING, "invalid RMC sentence (number of fields)");
            return GPS_MSG_IGNORED;
        }
        char mode = f[12][0];
        // The mode shares its field with the checksum, hence the look at one character only. With
        // an empty mode that character is '*', which becomes 'N'.
        gps_fix = (mode == 'A' || mode == 'D' || mode == 'N') ? mode : 'N';
        // "123519.50" gives 12, 35, 19 and 0.5: the widths cut the digits in pairs and %4f takes
        // the ".50".
        int t = sscanf(f[1], "%2hd%2hd%2hd%4f", &gps_hour, &gps_minute, &gps_second, &gps_fraction);
        int d = sscanf(f[9], "%2hd%2hd%2hd", &gps_day, &gps_month, &gps_year);
        /* The fraction of the second as the receiver sends it (".00"); "nan" or "9e99" also scan, and
         * are no fraction. */
        const bool fraction_ok = gps_fraction >= 0.0f && gps_fraction < 1.0f;
        gps_time_ok = t == 4 && d == 3 && fraction_ok && (gps_fix == 'A' || gps_fix == 'D');
        return GPS_MSG_RMC;
    }
    if (nmea_is(sentence, length, "GGA")) {
        if (nmea_split_fields(copy, length, f) != 15) {
            LOG(LOG_WARNING, "invalid GGA sentence (number of fields)");
            return GPS_MSG_IGNORED;
        }
        sscanf(f[7], "%hd", &gps_satellites);
        // Degrees and minutes are run together, and the width separates them: "4807.038" gives 48
        // and 7.038. Longitude has three degree digits, so "01131.000" gives 11 and 31.
        int la = sscanf(f[2], "%2hd%10lf", &gps_lat_deg, &gps_lat_min);
        gps_lat_hemi = f[3][0];
        int lo = sscanf(f[4], "%3hd%10lf", &gps_lon_deg, &gps_lon_min);
        gps_lon_hemi = f[5][0];
        int al = sscanf(f[9], "%hd", &gps_alt);
        // An empty field converts nothing, so a sentence without a position clears the flag even
        // though older numbers remain in the variables.
        gps_position_ok = la == 2 && lo == 2 && al == 1 && (gps_lat_hemi == 'N' || gps_lat_hemi == 'S') &&
                          (gps_lon_hemi == 'E' || gps_lon_hemi == 'W');
        return GPS_MSG_GGA;
    }
    LOG(LOG_DEBUG, "ignored NMEA sentence");
    return GPS_MSG_IGNORED;
}

// Little-endian: 10 27 00 00 is 0x2710, or 10000. The casts come before the shifts so that a high
// byte of 0x80 or more is not shifted into the sign of an int.
static uint32_t ubx_u32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Takes one frame at the start of the buffer; bytes beyond it are ignored. *frame_size is set as
// soon as the two sync bytes match, even if the frame is incomplete or corrupt, so the caller
// knows how much to wait for or skip; otherwise it is 0.
gps_msg gps_parse_ubx(const uint8_t *frame, size_t length, size_t *frame_size)
{
    if (frame_size)
        *frame_size = 0;
    if (!frame)
        return GPS_MSG_IGNORED;
    if (length < GPS_UBX_MIN) {
        LOG(LOG_ERR, "TOO SHORT TO BE A VALID UBX MESSAGE");
        return GPS_MSG_IGNORED;
    }
    util_hex_dump(frame, length, "UBX frame", 32);
    if (frame[0] != 0xB5 || frame[1] != 0x62)
        return GPS_MSG_IGNORED;
    size_t payload = (size_t)frame[4] | (size_t)frame[5] << 8;
    size_t size = payload + 8;
    if (frame_size)
        *frame_size = size;
    // The payload length comes from the frame itself, so this must precede the checksum loop,
    // which would otherwise read past the buffer.
    if (length < size) {
        LOG(LOG_ERR, "UBX message incomplete");
        return GPS_MSG_INCOMPLETE;
    }
    uint8_t a = 0, b = 0;
    // The checksum leaves out the two sync bytes. Both sums wrap at 256, and b adds up the
    // successive values of a, so it also depends on byte order: for 01 20, a ends at 0x21 and b at
    // 0x01 + 0x21 = 0x22.
    for (size_t i = 2; i < GPS_UBX_HEADER + payload; i++) {
        a = (uint8_t)(a + frame[i]);
        b = (uint8_t)(b + a);
    }
    if (a != frame[size - 2] || b != frame[size - 1]) {
        LOG(LOG_ERR, "UBX message is corrupted, checksum failed");
        return GPS_MSG_ERROR;
    }
    const uint8_t *p = frame + GPS_UBX_HEADER;
    if (frame[2] == 0x01 && frame[3] == 0x20) {
        /* NAV-TIMEGPS is 16 bytes; a shorter one carries no usable time. */
        if (payload >= 12 && (p[11] & 0x03) != 0) {
            gps_tow_ms = ubx_u32(p);
            // The remainder is signed: 0xFFFFFFFF means -1 ns.
            gps_tow_fraction_ns = (int32_t)ubx_u32(p + 4);
            gps_week = (int16_t)((uint16_t)p[8] | (uint16_t)p[9] << 8);
            gps_time_ok = true;
        } else {
            gps_time_ok = false;
        }
        return GPS_MSG_UBX_TIMEGPS;
    }
    if (frame[2] == 0x05 && frame[3] == 0x00) {
        LOG(LOG_DEBUG, "UBX ACK-NAK received");
        return GPS_MSG_IGNORED;
    }
    if (frame[2] == 0x05 && frame[3] == 0x01) {
        LOG(LOG_DEBUG, "UBX ACK-ACK received");
        return GPS_MSG_IGNORED;
    }
    LOG(LOG_ERR, "UBX message is not supported (%02x %02x)", frame[2], frame[3]);
    return GPS_MSG_IGNORED;
}

// Each output is optional, and a null pointer skips it. They are filled in the order of the
// parameters, so on -1 an earlier one may already be written.
int gps_get(struct timespec *utc, struct timespec *gps, gps_position *position, gps_position *accuracy)
{
    if (utc) {
        if (!gps_time_ok)
            return -1;
        struct tm tm = {};
        // tm_year counts from 1900 and RMC sends two digits: 24 becomes 124, which is 2024.
        tm.tm_year = gps_year < 100 ? gps_year + 100 : gps_year - 1900;
        tm.tm_mon = gps_month - 1;
        tm.tm_mday = gps_day;
        tm.tm_hour = gps_hour;
        tm.tm_min = gps_minute;
        tm.tm_sec = gps_second;
        /* The fields are UTC whatever the local time zone is. */
        time_t t = timegm(&tm);
        if (t == (time_t)-1) {
            LOG(LOG_ERR, "FAILED TO CONVERT BROKEN-DOWN TIME");
            return -1;
        }
        utc->tv_sec = t;
        utc->tv_nsec = (long)(gps_fraction * 1e9);
    }
    if (gps) {
        if (!gps_time_ok)
            return -1;
        double t = gps_tow_ms / 1000.0 + gps_tow_fraction_ns / 1e9;
        // floor, not a cast, keeps tv_nsec from going negative: 0 ms with -200 ns gives second -1
        // and about 999999800 ns.
        double whole = floor(t);
        // Seconds are counted from the start of GPS week 0, not from 1970.
        gps->tv_sec = (time_t)gps_week * GPS_GPS_EPOCH_WEEK_S + (time_t)whole;
        gps->tv_nsec = (long)((t - whole) * 1e9);
    }
    if (position) {
        if (!gps_position_ok)
            return -1;
        // The sign is applied after the minutes are added: 48 degrees 30 minutes south is -48.5,
        // not -47.5.
        position->lat = gps_lat_deg + gps_lat_min / 60.0;
        if (gps_lat_hemi != 'N')
            position->lat = -position->lat;
        position->lon = gps_lon_deg + gps_lon_min / 60.0;
        if (gps_lon_hemi != 'E')
            position->lon = -position->lon;
        position->alt = gps_alt;
    }
    if (accuracy) {
        LOG(LOG_WARNING, "localization error processing not implemented yet");
        memset(accuracy, 0, sizeof(*accuracy));
    }
    return 0;
}

static bool gps_slope_ok(double slope)
{
    return slope >= GPS_SLOPE_MIN && slope <= GPS_SLOPE_MAX;
}

// Accepts a counter and time pair if the counter advanced at the same rate as UTC since the last
// accepted pair, within 10 parts per million. A refused pair returns -1 and leaves the reference
// alone. A zeroed reference has nothing real to compare with, so its first two attempts are
// refused and the third installs the pair with slope 1.0.
int gps_sync(gps_time_reference *ref, uint32_t count_us, struct timespec utc, struct timespec gps)
{
    if (!ref)
        return -1;
    double du = (double)(utc.tv_sec - ref->utc.tv_sec) + (double)(utc.tv_nsec - ref->utc.tv_nsec) / 1e9;
    double slope = 0;
    bool ok = false;
    if (du == 0) {
        LOG(LOG_WARNING, "aberrant UTC value for synchronization");
    } else {
        // The unsigned difference survives one counter wrap: from 4294967000 to 999704 is 1000000
        // us. Pairs 2^32 us (about 71.6 minutes) or more apart cannot be measured this way. A UTC
        // that went backwards gives a negative slope and is refused.
        slope = (double)(uint32_t)(count_us - ref->count_us) / 1e6 / du;
        if (!gps_slope_ok(slope))
            LOG(LOG_WARNING, "correction range exceeded");
        else
            ok = true;
    }
    bool reset = !ok && gps_aberrant_last && gps_aberrant_before;
    gps_aberrant_before = gps_aberrant_last;
    gps_aberrant_last = !ok;
    if (!ok && !reset)
        return -1;
    ref->systime = time(NULL);
    ref->count_us = count_us;
    ref->utc = utc;
    ref->gps = gps;
    if (ok) {
        ref->slope = slope;
    } else {
        // A reset has no measured slope, so the old one is kept if it is in range.
        if (!gps_slope_ok(ref->slope))
            ref->slope = 1.0;
        LOG(LOG_WARNING, "3 successive aberrant sync attempts, sync reset");
    }
    return 0;
}

static bool gps_reference_ok(const gps_time_reference *ref)
{
    // The slope is checked as well because gps_count_to_time divides by it.
    return ref->systime != 0 && gps_slope_ok(ref->slope);
}

// The difference is taken modulo 2^32, so count_us is read as lying at or after the reference.
// With slope 1.0, 1500000 us past it adds 1 s and 500000000 ns.
static void gps_count_to_time(const gps_time_reference *ref, const struct timespec *base, uint32_t count_us,
                              struct timespec *out)
{
    double delta = (double)(uint32_t)(count_us - ref->count_us) / (ref->slope * 1e6);
    double whole = floor(delta);
    out->tv_sec = base->tv_sec + (time_t)whole;
    out->tv_nsec = base->tv_nsec + (long)((delta - whole) * 1e9);
    // Both parts are below one second, so a single carry is enough: 700000000 + 500000000 becomes
    // one more second and 200000000 ns.
    if (out->tv_nsec >= 1000000000L) {
        out->tv_sec += 1;
        out->tv_nsec -= 1000000000L;
    }
}

static uint32_t gps_time_to_count(const gps_time_reference *ref, const struct timespec *base,
                                  const struct timespec *t)
{
    double seconds = (double)(t->tv_sec - base->tv_sec) + (double)(t->tv_nsec - base->tv_nsec) * 1e-9;
    /* Through a signed 64-bit value: a time before the reference wraps the
     * counter backwards instead of overflowing the conversion. */
    return ref->count_us + (uint32_t)(int64_t)(seconds * 1e6 * ref->slope);
}

int gps_cnt2utc(gps_time_reference ref, uint32_t count_us, struct timespec *utc)
{
    if (!utc)
        return -1;
    if (!gps_reference_ok(&ref)) {
        LOG(LOG_ERR, "INVALID REFERENCE FOR CNT -> UTC CONVERSION");
        return -1;
    }
    gps_count_to_time(&ref, &ref.utc, count_us, utc);
    return 0;
}

int gps_utc2cnt(gps_time_reference ref, struct timespec utc, uint32_t *count_us)
{
    if (!count_us)
        return -1;
    if (!gps_reference_ok(&ref)) {
        LOG(LOG_ERR, "INVALID REFERENCE FOR UTC -> CNT CONVERSION");
        return -1;
    }
    *count_us = gps_time_to_count(&ref, &ref.utc, &utc);
    return 0;
}

// Uses the same count and slope as the UTC conversion with the GPS time as base, so both results
// stay as far apart as the two times in the reference.
int gps_cnt2gps(gps_time_reference ref, uint32_t count_us, struct timespec *gps)
{
    if (!gps)
        return -1;
    if (!gps_reference_ok(&ref)) {
        LOG(LOG_ERR, "INVALID REFERENCE FOR CNT -> GPS CONVERSION");
        return -1;
    }
    gps_count_to_time(&ref, &ref.gps, count_us, gps);
    return 0;
}

int gps_gps2cnt(gps_time_reference ref, struct timespec gps, uint32_t *count_us)
{
    if (!count_us)
        return -1;
    if (!gps_reference_ok(&ref)) {
        LOG(LOG_ERR, "INVALID REFERENCE FOR GPS -> CNT CONVERSION");
        return -1;
    }
    *count_us = gps_time_to_count(&ref, &ref.gps, &gps);
    return 0;
}
