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
    HAL_ERR_FPGA_VERSION_ZERO = 11,
    HAL_ERR_FPGA_VERSION = 12,
    HAL_ERR_CHIP_VERSION_ZERO = 13,
    HAL_ERR_CHIP_VERSION = 14,
    HAL_ERR_CHIP_ID = 15,
    HAL_ERR_CONFIGURATION = 16,
    HAL_ERR_BOARD_RUNNING = 17,
    HAL_ERR_FREQ_OUT_OF_BAND = 18,
    HAL_ERR_IF_EXCEEDED = 21,
    HAL_ERR_CHIP_DISABLED = 22,
    HAL_ERR_DATARATE = 23,
    HAL_ERR_BITRATE = 24,
    HAL_ERR_BANDWIDTH = 25,
    HAL_ERR_CHANNEL_INVALID = 26,
    HAL_ERR_NO_TX_CHAIN = 20,
    HAL_ERR_TX_GAIN_LUT = 27,
    HAL_ERR_FPGA_PLL = 28,
    HAL_ERR_AGC_FIRMWARE = 29,
    HAL_ERR_ARB_FIRMWARE = 30,
    HAL_ERR_BOARD_STATE = 31,
    HAL_ERR_DSP_PLL = 32,
    HAL_ERR_DSP_BOOT = 33,
    HAL_ERR_FTS_NOT_ALLOWED = 35,
    HAL_ERR_LBT_SCAN_TIME = 43,
    HAL_ERR_LBT_INIT = 44,
    HAL_ERR_LBT_START_STOP = 45,
    HAL_ERR_LBT_TX = 46,
    HAL_ERR_AD9361_VERSION = 47,
    HAL_ERR_AD9361_ALERT = 48,
    HAL_ERR_AD9361_CP_CAL = 49,
    HAL_ERR_AD9361_BBPLL = 50,
    HAL_ERR_AD9361_RX_PLL = 51,
    HAL_ERR_AD9361_TX_PLL = 52,
    HAL_ERR_AD9361_RX_BB_CAL = 53,
    HAL_ERR_AD9361_TX_BB_CAL = 54,
    HAL_ERR_AD9361_GAIN_TABLE = 55,
    HAL_ERR_AD9361_RX_FIR = 56,
    HAL_ERR_AD9361_TX_FIR = 57,
    HAL_ERR_AD9361_BB_DC_CAL = 58,
    HAL_ERR_AD9361_RF_DC_CAL = 59,
    HAL_ERR_AD9361_TDD = 62,
    HAL_ERR_UNSPECIFIED = 64,
};

/* Per thread: the just-in-time thread must not read the failure of a receive or GPS thread that
 * ran in between its own call and its look at the code. */
extern thread_local int hal_errno;

/* The fixed text of a code; codes without one (34, above 64, negative) share one text. */
const char *hal_error_text(int code);

#endif
