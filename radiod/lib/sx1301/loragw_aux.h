/* The HAL's millisecond sleep, also used by the back-end's threads. */
#ifndef LORAGW_AUX_H
#define LORAGW_AUX_H

#include <stdint.h>

void wait_ms(unsigned long ms);

#endif
