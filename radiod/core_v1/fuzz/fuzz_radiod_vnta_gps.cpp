/* What radiod-vnta's GPS receiver sends on its serial line, byte for byte (NMEA sentences, binary
 * UBX frames, noise): cut into sentences as the GPS thread cuts them, each parsed and its position
 * taken as the thread takes it; the UBX frames found in the same bytes parsed as such; each time a
 * sentence or frame gives, paired with a counter and converted back and forth as the clock does. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "gps.h"
#include "log.h"

namespace {

gps_time_reference reference;

/* A time the parsers gave: paired with a counter, and a counter converted both ways. */
void pair(uint32_t counter)
{
    struct timespec utc, gps;
    if (gps_get(&utc, &gps, NULL, NULL) != 0)
        return;
    gps_sync(&reference, counter, utc, gps);
    struct timespec t;
    uint32_t back;
    if (gps_cnt2utc(reference, counter + 1000000, &t) == 0)
        gps_utc2cnt(reference, t, &back);
    if (gps_cnt2gps(reference, counter - 1000000, &t) == 0)
        gps_gps2cnt(reference, t, &back);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    util_set_log_level(LOG_EMERG);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    gps_line line = {};
    for (size_t i = 0; i < size; i++) {
        if (gps_line_push(&line, (char)data[i]) != GPS_LINE_SENTENCE)
            continue;
        const gps_msg kind = gps_parse_nmea(line.sentence, line.length);
        if (kind == GPS_MSG_GGA) {
            gps_position position;
            gps_get(NULL, NULL, &position, NULL);
        } else if (kind == GPS_MSG_RMC) {
            pair((uint32_t)i * 1000003u);
        }
    }
    for (size_t i = 0; i + 1 < size; i++) {
        if (data[i] != 0xB5 || data[i + 1] != 0x62)
            continue;
        size_t frame = 0;
        if (gps_parse_ubx(data + i, size - i, &frame) == GPS_MSG_UBX_TIMEGPS)
            pair((uint32_t)i * 7919u);
        if (frame > 1 && frame <= size - i)
            i += frame - 1;
    }
    return 0;
}
