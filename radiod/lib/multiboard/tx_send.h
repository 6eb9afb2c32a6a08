/*
 * The hand-over of one packet to a board: the gain entry for the requested power, corrected for
 * the board's temperature, the carrier, the TX header and payload into chip 0, the
 * listen-before-talk gate and the trigger. The caller serialises nothing: each board register
 * access takes the board's own lock.
 */
#ifndef MULTIBOARD_TX_SEND_H
#define MULTIBOARD_TX_SEND_H

#include <stddef.h>

#include "tx_packet.h"

/* Too late: the start of a timestamped packet, or the pulse of a packet sent on one, has passed or
 * is closer than the trigger can still reach the chip; nothing is left armed. */
#define TX_SEND_TOO_LATE 1

/* 0 with the transmission armed; TX_SEND_TOO_LATE; -1 with hal_errno (46: listen-before-talk
 * refused the channel, 64: a time too far ahead or a packet the chip cannot send).
 * packet->rf_power_used is set once the gain entry is chosen, also when a later step fails. */
int concentrator_send(size_t board, tx_packet *packet);

#endif
