/* The GPS thread of radiod-brevan: the receiver's position into the statistics. */
#ifndef RADIOD_BREVAN_GPS_THREAD_H
#define RADIOD_BREVAN_GPS_THREAD_H

#include "core.h"

/* Runs while core.running; each wait for the receiver is bounded (gps_reader.h). */
void *core_gps_thread(void *core);
/* Only with an open GPS device. */
bool core_gps_wanted(const core *c);
/* What the thread does with one complete sentence (length characters, NUL-terminated): the
 * position of a GGA sentence into the statistics; anything else is left. */
void core_gps_take_sentence(core *c, const char *sentence, size_t length);

#endif
