/*
 * radiod-brevan: the daemon core on the multi-slot base station's boards. The boards are started
 * with the configuration, supervised for temperature, and stopped when the daemon ends.
 */
#ifndef RADIOD_CORE_V2_H
#define RADIOD_CORE_V2_H

#include "core.h"

#define CORE_V2_HAL_VERSION "5.1.0"

#endif
