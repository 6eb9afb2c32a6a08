/*
 * Builds NMEA sentences from single bytes under a bounded poll. The state lives in the gps_reader,
 * so a sentence cut by a timeout continues at the next call; it must be reset once before the
 * first read.
 */
#include "gps_reader.h"

#include "log.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

void gps_reader_reset(gps_reader *r)
{
    r->length = 0;
    r->collecting = false;
    r->overlong = false;
    r->sentence[0] = '\0';
}

int gps_reader_read(gps_reader *r, int fd, int wait_ms)
{
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        const int ready = poll(&p, 1, wait_ms);
        // A signal restarts the full wait.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return GPS_READ_NOTHING;
        char byte;
        const ssize_t n = ready < 0 ? -1 : read(fd, &byte, 1);
        if (n != 1) {
            /* End of the device reads as an error: a closed port never sends again. */
            LOG(LOG_ERR, "Failed to read serial: %s", n == 0 ? "end of file" : strerror(errno));
            LOG(LOG_ERR, "Failed to read NMEA sentence: %s", n == 0 ? "end of file" : strerror(errno));
            gps_reader_reset(r);
            return GPS_READ_ERROR;
        }
        // After a CR LF pair the CR has ended the sentence, so the LF lands here and is dropped.
        if (!r->collecting) {
            if (byte == '$') {
                gps_reader_reset(r);
                r->collecting = true;
                r->sentence[r->length++] = byte;
            }
            continue;
        }
        if (byte == '\n' || byte == '\r') {
            const bool complete = !r->overlong;
            r->collecting = false;
            r->overlong = false;
            if (complete) {
                r->sentence[r->length] = '\0';
                return GPS_READ_SENTENCE;
            }
            // An overlong sentence is dropped whole at its end, and reading goes on.
            r->length = 0;
            continue;
        }
        if (r->overlong)
            continue;
        // With 255 characters stored, index 255 is the last and stays free for the NUL.
        if (r->length == GPS_SENTENCE_MAX) {
            LOG(LOG_ERR, "Failed to read NMEA sentence: %s", strerror(ENOBUFS));
            r->overlong = true;
            continue;
        }
        r->sentence[r->length++] = byte;
    }
}
