/* The uplink thread of radiod-brevan: every enabled board's received packets to the radio API. */
#ifndef RADIOD_BREVAN_UPLINK_THREAD_H
#define RADIOD_BREVAN_UPLINK_THREAD_H

#include "core.h"

/* Polls the boards in passes while core.running; a pass that brought nothing is followed by a
 * short rest, one that did by the next pass at once. */
void *core_uplink_thread(void *core);

#endif
