/* securemmc's own message, beside the "mmc" service's types 1 to 5 that any client sends: a
 * test's knob for the power-cut fault. Word 20 is the new write budget (signed: the sectors that
 * may still land, -1 for no limit), as --stop-after sets it at start; the answer's word 20 is 0
 * or 22 (a budget below -1, or a service started with --fail-writes). */
#ifndef SECUREMMC_H
#define SECUREMMC_H

#define SECUREMMC_SET_BUDGET 0x4D4D0001u

#endif
