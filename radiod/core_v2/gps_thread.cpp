/*
 * Loops over the GPS descriptor until the core stops and copies the position of GGA sentences into
 * the shared statistics. The reader keeps partial sentences between passes, and its timeout lets
 * the loop look at running again.
 */
#include "gps_thread.h"

#include "gps_reader.h"
#include "hal_error.h"
#include "log.h"
#include "nmea.h"
#include "sleep.h"

void core_gps_take_sentence(core *c, const char *sentence, size_t length)
{
    int type = NMEA_UNKNOWN;
    // The length passed on includes the terminating NUL, hence the + 1.
    if (nmea_get_type(sentence, length + 1, &type) != 0) {
        LOG(LOG_ERR, "Failed to get NMEA type: %s", hal_error_text(hal_errno));
        return;
    }
    if (type != NMEA_GGA)
        return;
    gps_position pos;
    // A GGA sentence that does not parse leaves the last position in place.
    if (nmea_parse_gga(sentence, length + 1, &pos, nullptr, nullptr) != 0)
        return;
    c->statistic->gps_latitude = static_cast<float>(pos.latitude);
    c->statistic->gps_longitude = static_cast<float>(pos.longitude);
    c->statistic->gps_altitude = pos.altitude;
    c->statistic->has_gps_position = true;
}

// The loop uses gps_fd without a check of its own, so this must hold before the thread starts.
bool core_gps_wanted(const core *c) { return c->gps_enabled && c->gps_fd >= 0; }

void *core_gps_thread(void *arg)
{
    core *c = static_cast<core *>(arg);
    gps_reader r;
    gps_reader_reset(&r);
    while (c->running) {
        const int got = gps_reader_read(&r, c->gps_fd, GPS_READ_WAIT_MS);
        if (got == GPS_READ_SENTENCE)
            core_gps_take_sentence(c, r.sentence, r.length);
        else if (got == GPS_READ_ERROR)
            /* A port in error stays readable: without a pause the thread would spin and log. */
            util_sleep_ms(GPS_READ_WAIT_MS);
    }
    return nullptr;
}
