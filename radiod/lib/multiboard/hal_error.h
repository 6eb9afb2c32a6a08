/*
 * The multi-board HAL's error reporting: a failing operation stores its code in hal_errno and
 * returns -1; hal_error_text gives the fixed text of a code for log lines. No operation clears
 * hal_errno.
 */
#ifndef MULTIBOARD_HAL_ERROR_H
#define MULTIBOARD_HAL_ERROR_H

enum {
    HAL_OK = 0,
    HAL_ERR_SPI_READ = 1,
    HAL_ERR_SPI_WRITE = 2,
    HAL_ERR_NULL_POINTER = 3,
    HAL_ERR_BOARD_NUMBER = 4,
    HAL_ERR_BOARD_TYPE = 5,
    HAL_ERR_BOARD_REGISTER = 6,
    HAL_ERR_CHIP_NUMBER = 7,
    HAL_ERR_DSP_NUMBER = 8,
    HAL_ERR_CHANNEL_NUMBER = 9,
    HAL_ERR_RF_CHAIN_NUMBER = 10,
    HAL_ERR_CONFIGURATION = 16,
    HAL_ERR_BOARD_RUNNING = 17,
    HAL_ERR_IF_EXCEEDED = 21,
    HAL_ERR_CHIP_DISABLED = 22,
    HAL_ERR_DATARATE = 23,
    HAL_ERR_BITRATE = 24,
    HAL_ERR_BANDWIDTH = 25,
    HAL_ERR_TX_GAIN_LUT = 27,
    HAL_ERR_UNSPECIFIED = 64,
};

/* Per thread: the just-in-time thread must not read the failure of a receive or GPS thread that
 * ran in between its own call and its look at the code. */
extern thread_local int hal_errno;

/* The fixed text of a code; codes without one (34, above 64, negative) share one text. */
const char *hal_error_text(int code);

#endif
