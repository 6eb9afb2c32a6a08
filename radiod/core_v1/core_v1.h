/*
 * Small-cell back-end: lifecycle hooks of the daemon core, the worker threads
 * (uplink, downlink, just-in-time, beacon, GPS) and the concentrator mutex
 * that serialises every call into the concentrator HAL from those threads.
 */
#ifndef CORE_V1_H
#define CORE_V1_H

#include <stdint.h>

#include "core.h"
#include "loragw_hal.h"

#define CORE_V1_HAL_VERSION "5.0.1"
#define CORE_V1_RX_MAX 8              /* packets fetched per receive */
#define CORE_V1_UPLINK_IDLE_MS 10
#define CORE_V1_RX_BACKOFF_MS 100     /* after a failed receive */
#define CORE_V1_JIT_POLL_MS 10
#define CORE_V1_JIT_RT_PRIORITY 10    /* SCHED_FIFO priority of the just-in-time thread */
#define CORE_V1_BEACON_STEPS 15       /* × 200 ms between beacon schedulings */
#define CORE_V1_STEP_MS 200
#define CORE_V1_GPS_POLL_MS 200       /* bounded wait of the GPS read */
#define CORE_V1_GPS_RESET_STEPS 5     /* × 200 ms after a serial failure */
#define CORE_V1_GPS_FAMILY "ubx7"
#define CORE_V1_CONCENTRATOR_LOCK_MS 1000

/* Counter reading and PPS latch under the concentrator mutex (clock thread). */
int core_pps_latch_state(void);
int core_set_pps_latch(int state);
int core_read_counter(uint32_t *counter);

/* Stops the concentrator under its mutex, once: later calls do nothing. */
int core_concentrator_stop(void);

/* Transmit power moved by a dB correction, held within a signed 8-bit value. */
int8_t core_power_add(int8_t power, int correction);
/* The integer nearest to antenna_gain − insertion_loss, halves away from zero. */
int core_power_correction(double antenna_gain, double insertion_loss);

/* The one just-in-time queue of the process. */
struct jit_queue *core_jit_queue(void);

#endif
