/*
 * Continuous wave on radiod-brevan: an unmodulated carrier from the first enabled board whose RF
 * chain 0 may transmit, for radio tests. While it runs, the jit thread refuses every due packet.
 * The core's cw_start, cw_stop and cw_status remote calls land here (core.h).
 */
#ifndef RADIOD_BREVAN_CW_H
#define RADIOD_BREVAN_CW_H

#include "core.h"

/* The running core whose boards the carrier uses; set once its boards run. */
void cw_attach(core *c);

#endif
