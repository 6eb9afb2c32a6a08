/*
 * Defines the one process-wide array of board records that the HAL shares.
 */
#include "hal_board.h"

hal_board hal_boards[HAL_BOARDS];
