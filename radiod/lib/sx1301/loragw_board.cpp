#include "loragw_board.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "loragw_reg.h"
#include "loragw_spi.h"
#include "utils.h"

/* An offset this low was stored 139 dB off by older calibration tools. */
#define BOARD_SNIFFER_OFFSET_FLOOR (-69.5f)
#define BOARD_SNIFFER_OFFSET_FIX 139.0f

static const struct {
    uint8_t code;
    const char *name;
} board_names[] = {
    {0, "Caldro Sedrin 868 MHz"},
    {1, "Caldro Sedrin 868 MHz / 27 dBm"},
    {2, "Caldro Sedrin 915 MHz / 27 dBm"},
    {3, "Caldro Sedrin 923 MHZ / 27 dBm"},
    {4, "Caldro Sedrin 433 MHz"},
    {5, "Caldro Sedrin 923 MHz / 27 dBm / revision B"},
    {6, "Caldro Sedrin 868 MHz / 27 dBm / revision B"},
    {7, "Caldro Sedrin 868 MHz / 27 dBm / revision C"},
    {8, "Caldro Sedrin 915 MHz / 27 dBm / revision B"},
    {9, "Caldro Sedrin 923 MHz / 27 dBm / revision C"},
    {16, "Caldro Lumeo 868 MHz"},
    {17, "Caldro Lumeo 915 MHz"},
    {17, "Caldro Lumeo 923 MHz"},
    {84, "Caldro Pyrel 923 MHz"},
    {85, "Caldro Pyrel 915 MHz"},
    {86, "Caldro Pyrel 868 MHz"},
    {100, "Caldro Lumeo Vanta 868 MHz"},
    {101, "Caldro Lumeo Vanta 915 MHz"},
    {102, "Caldro Lumeo Vanta 923 MHz"},
};

const char *board_manufacturer_name(unsigned code)
{
    return code == 0 ? "Varnex" : "Unknown";
}

const char *board_type_name(unsigned code)
{
    for (const auto &row : board_names)
        if (row.code == code)
            return row.name;
    return "Unknown";
}

uint8_t *board_eeprom_read(void)
{
    uint8_t *record = (uint8_t *)calloc(1, BOARD_EEPROM_RECORD_SIZE);
    if (!record) {
        LOG(LOG_ERR, "Failed to allocate memory: %s", strerror(errno));
        return NULL;
    }
    lgw_spi *link = reg_link();
    if (!link || lgw_spi_rb(link, LGW_SPI_EEPROM, 0, record, BOARD_EEPROM_RECORD_SIZE) != 0) {
        LOG(LOG_ERR, "Failed to read eeprom");
        free(record);
        return NULL;
    }
    float offset;
    memcpy(&offset, record + BOARD_EEPROM_SNIFFER_OFFSET, sizeof(offset));
    if (offset < BOARD_SNIFFER_OFFSET_FLOOR) {
        offset += BOARD_SNIFFER_OFFSET_FIX;
        memcpy(record + BOARD_EEPROM_SNIFFER_OFFSET, &offset, sizeof(offset));
    }
    /* Entries by power, ascending: the transmitter picks the highest one that fits. */
    uint8_t *g = record + BOARD_EEPROM_GAINS;
    for (int i = 1; i < BOARD_EEPROM_GAIN_COUNT; i++) {
        uint8_t e0 = g[2 * i], e1 = g[2 * i + 1];
        int j = i - 1;
        while (j >= 0 && (int8_t)g[2 * j + 1] > (int8_t)e1) {
            g[2 * (j + 1)] = g[2 * j];
            g[2 * (j + 1) + 1] = g[2 * j + 1];
            j--;
        }
        g[2 * (j + 1)] = e0;
        g[2 * (j + 1) + 1] = e1;
    }
    return record;
}
