/*
 * Reads and writes the FPGA's registers over the same SPI link as the concentrator's registers,
 * addressing the FPGA as the target. Register numbers index a table that gives each field's place,
 * and each access first passes a check of the number and the link. fpga_configure() needs a
 * connected link; it reads the feature bits, sets the TX synchronisation and, where the TX filter
 * exists, programs the notch. It leaves the filter flag and notch setting in static variables,
 * from which fpga_notch_delay() computes its result.
 */
#include "loragw_fpga.h"

#include "log.h"
#include "loragw_spi.h"

// A row's position is its register number, so rows must not be moved or dropped. Several registers
// can share one address: rows 0 to 2 split address 0 into bit 0, bits 1-4 and bits 5-7.
const lgw_reg fpga_register_table[LGW_FPGA_REG_NB] = {
    {-1, 0, 0, false, 1, false, 0},   /* 0 control */
    {-1, 0, 1, false, 4, true, 0},    /* 1 features */
    {-1, 0, 5, false, 3, true, 0},    /* 2 LBT initial frequency */
    {-1, 1, 0, false, 8, true, 0},    /* 3 version */
    {-1, 2, 0, false, 8, true, 0},    /* 4 */
    {-1, 3, 0, false, 1, false, 0},   /* 5 LBT start */
    {-1, 3, 1, false, 1, false, 0},   /* 6 SX127x reset */
    {-1, 3, 2, false, 1, false, 0},   /* 7 TX synchronisation */
    {-1, 3, 3, false, 1, false, 0},   /* 8 */
    {-1, 3, 4, false, 1, false, 0},   /* 9 */
    {-1, 3, 5, false, 1, false, 0},   /* 10 */
    {-1, 3, 6, false, 1, false, 0},   /* 11 */
    {-1, 3, 7, false, 1, false, 0},   /* 12 */
    {-1, 4, 0, false, 8, false, 0},   /* 13 */
    {-1, 5, 0, false, 8, true, 0},    /* 14 */
    {-1, 8, 0, false, 16, false, 1000}, /* 15 */
    {-1, 14, 0, false, 16, true, 0},  /* 16 LBT sensing time */
    {-1, 17, 0, false, 4, false, 0},  /* 17 LBT channel select */
    {-1, 18, 0, false, 8, false, 0},  /* 18..25 LBT channel offsets */
    {-1, 19, 0, false, 8, false, 0},
    {-1, 20, 0, false, 8, false, 0},
    {-1, 21, 0, false, 8, false, 0},
    {-1, 22, 0, false, 8, false, 0},
    {-1, 23, 0, false, 8, false, 0},
    {-1, 24, 0, false, 8, false, 0},
    {-1, 25, 0, false, 8, false, 0},
    {-1, 26, 0, false, 8, false, 0},  /* 26 */
    {-1, 28, 0, false, 1, false, 0},  /* 27..34 LBT 5000 us scan per channel */
    {-1, 28, 1, false, 1, false, 0},
    {-1, 28, 2, false, 1, false, 0},
    {-1, 28, 3, false, 1, false, 0},
    {-1, 28, 4, false, 1, false, 0},
    {-1, 28, 5, false, 1, false, 0},
    {-1, 28, 6, false, 1, false, 0},
    {-1, 28, 7, false, 1, false, 0},
    {-1, 30, 0, false, 8, false, 160}, /* 35 LBT RSSI target */
    {-1, 31, 0, false, 24, false, 0}, /* 36 */
    {-1, 34, 0, false, 6, false, 0},  /* 37 TX notch */
};

// Both are written by fpga_configure(). Until it has found the filter, the flag is false and the
// notch delay is 0.
static bool fpga_tx_filter = false;
static uint8_t fpga_notch_setting = 0;

// Callers run this before they index the table or use the link, so a bad number never reads past
// the last row.
static bool fpga_ready(uint16_t index)
{
    if (index >= LGW_FPGA_REG_NB) {
        LOG(LOG_ERR, "REGISTER NUMBER OUT OF DEFINED RANGE");
        return false;
    }
    if (reg_link() == NULL) {
        LOG(LOG_ERR, "CONCENTRATOR UNCONNECTED");
        return false;
    }
    return true;
}

int fpga_reg_write(uint16_t index, int32_t value)
{
    if (!fpga_ready(index))
        return -1;
    const lgw_reg *r = &fpga_register_table[index];
    // Refused before any transfer, so the FPGA is not touched.
    if (r->read_only) {
        LOG(LOG_ERR, "TRYING TO WRITE A READ-ONLY REGISTER");
        return -1;
    }
    if (reg_field_write(reg_link(), LGW_SPI_FPGA, r, value) != 0) {
        LOG(LOG_ERR, "SPI ERROR DURING REGISTER WRITE");
        return -1;
    }
    return 0;
}

int fpga_reg_read(uint16_t index, int32_t *value)
{
    // A null pointer fails without a log line; the other failures here log one.
    if (value == NULL || !fpga_ready(index))
        return -1;
    if (reg_field_read(reg_link(), LGW_SPI_FPGA, &fpga_register_table[index], value) != 0) {
        LOG(LOG_ERR, "SPI ERROR DURING REGISTER WRITE");
        return -1;
    }
    return 0;
}

// Takes only the address from the table row. The field's bit position and width play no part: the
// data goes out as whole bytes.
int fpga_reg_write_burst(uint16_t index, const uint8_t *data, uint16_t length)
{
    if (!reg_burst_valid(data, length) || !fpga_ready(index))
        return -1;
    const lgw_reg *r = &fpga_register_table[index];
    if (r->read_only) {
        LOG(LOG_ERR, "TRYING TO BURST WRITE A READ-ONLY REGISTER");
        return -1;
    }
    if (lgw_spi_wb(reg_link(), LGW_SPI_FPGA, r->address, data, length) != 0) {
        LOG(LOG_ERR, "SPI ERROR DURING REGISTER BURST WRITE");
        return -1;
    }
    return 0;
}

// Read-only registers are allowed here, unlike in the burst write.
int fpga_reg_read_burst(uint16_t index, uint8_t *data, uint16_t length)
{
    if (!reg_burst_valid(data, length) || !fpga_ready(index))
        return -1;
    if (lgw_spi_rb(reg_link(), LGW_SPI_FPGA, fpga_register_table[index].address, data, length) != 0) {
        LOG(LOG_ERR, "SPI ERROR DURING REGISTER BURST READ");
        return -1;
    }
    return 0;
}

// Returns 0 on success and -1 when a register access fails. An out-of-range notch frequency is not
// a failure: it is replaced by the default with a warning.
int fpga_configure(uint32_t tx_notch_freq)
{
    if (tx_notch_freq < FPGA_NOTCH_FREQ_MIN || tx_notch_freq > FPGA_NOTCH_FREQ_MAX) {
        LOG(LOG_WARNING, "FPGA TX notch frequency is out of range (%u - [%u..%u]), setting it to default (%u)",
            tx_notch_freq, FPGA_NOTCH_FREQ_MIN, FPGA_NOTCH_FREQ_MAX, FPGA_NOTCH_FREQ_DEFAULT);
        tx_notch_freq = FPGA_NOTCH_FREQ_DEFAULT;
    }
    int32_t features = 0;
    if (fpga_reg_read(FPGA_FEATURES, &features) != 0)
        return -1;
    fpga_tx_filter = features & FPGA_FEATURE_TX_FILTER;
    LOG(LOG_INFO, "FPGA supported features:%s%s%s", fpga_tx_filter ? " [TX filter]" : "",
        (features & FPGA_FEATURE_SPECTRAL_SCAN) ? " [Spectral Scan]" : "", (features & FPGA_FEATURE_LBT) ? " [LBT]" : "");
    // The writes run in this order and stop at the first failure, leaving earlier ones in place.
    if (fpga_reg_write(FPGA_TX_SYNC_0, 1) != 0 || fpga_reg_write(FPGA_TX_SYNC_1, 1) != 0 ||
        fpga_reg_write(FPGA_TX_SYNC_2, 0) != 0) {
        LOG(LOG_ERR, "Failed to configure FPGA TX synchro");
        return -1;
    }
    // Without the filter there is no notch to program, and the delay stays 0.
    if (!fpga_tx_filter)
        return 0;
    // The fraction is cut off: 129000 Hz gives 32000000 / 258000 = 124.03, less 64 is 60.03,
    // stored as 60. The notch register has 6 bits, so the frequency limits must keep the result
    // within 0 to 63.
    fpga_notch_setting = (uint8_t)(32000000.0 / (2.0 * tx_notch_freq) - 64.0);
    if (fpga_reg_write(FPGA_TX_NOTCH, fpga_notch_setting) != 0) {
        LOG(LOG_ERR, "Failed to configure FPGA TX notch filter");
        return -1;
    }
    int32_t back = 0;
    if (fpga_reg_read(FPGA_TX_NOTCH, &back) != 0) {
        LOG(LOG_ERR, "Failed to read FPGA TX notch frequency");
        return -1;
    }
    // A value that does not read back is only warned about; the function still returns 0 and the
    // computed setting is kept.
    if (back == fpga_notch_setting)
        LOG(LOG_DEBUG, "TX notch filter frequency set to %u (%i)", tx_notch_freq, fpga_notch_setting);
    else
        LOG(LOG_WARNING, "TX notch filter frequency is not programmable (check your FPGA image)");
    return 0;
}

float fpga_notch_delay(void)
{
    if (!fpga_tx_filter)
        return 0.0f;
    // Undoes the subtraction of 64, halves with the remainder dropped, and counts periods of 31.25
    // ns (32 MHz), giving microseconds. Setting 60: 124 / 2 = 62, times 31.25 / 1000 is 1.9375.
    return (float)(((fpga_notch_setting + 64) >> 1) * 31.25 / 1000.0);
}
