/*
 * Reads the board's EEPROM record over the register link, which must already be connected,
 * corrects it in place and passes ownership to the caller; on failure the buffer is freed here.
 */
#include "loragw_board.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "loragw_reg.h"
#include "loragw_spi.h"

uint8_t *board_eeprom_read(void)
{
    uint8_t *record = (uint8_t *)calloc(1, BOARD_EEPROM_SIZE);
    if (!record) {
        LOG(LOG_ERR, "Failed to allocate memory: %s", strerror(errno));
        return NULL;
    }
    lgw_spi *link = reg_link();
    if (!link || lgw_spi_rb(link, LGW_SPI_EEPROM, 0, record, BOARD_EEPROM_SIZE) != 0) {
        LOG(LOG_ERR, "Failed to read eeprom");
        free(record);
        return NULL;
    }
    board_eeprom_correct(record);
    return record;
}
