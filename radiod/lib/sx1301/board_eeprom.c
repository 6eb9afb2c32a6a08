/*
 * Turns the 64-byte EEPROM image into a board_record, adjusts a raw image in place and maps
 * identity codes to names. Decoding builds on the small readers for numbers, gain entries and
 * empty blocks. board_eeprom_correct() changes the image and not a decoded record, so it has to
 * run before board_eeprom_decode() for its changes to appear there. The module keeps no state
 * beyond constant tables, and the caller provides the buffers, whose size and pointers are not
 * checked.
 */
#include "board_eeprom.h"

#include <stdlib.h>
#include <string.h>

struct board_name {
    uint8_t code;
    const char *name;
};

static const struct board_name board_manufacturers[] = {
    {0, "Varnex"},
};

/* Searched from the top; the first row with the code wins. The second row of code 17 was meant
 * for another board and is never returned: boards in the field carry these codes, so the table
 * keeps its order. */
static const struct board_name board_models[] = {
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

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

/* The returned string is static, so callers must not free it. A linear scan is used because the
   codes have gaps and one repeats. */
static const char *board_lookup(const struct board_name *table, size_t n, uint8_t code)
{
    for (size_t i = 0; i < n; i++)
        if (table[i].code == code)
            return table[i].name;
    return "Unknown";
}

const char *board_manufacturer_name(uint8_t code)
{
    return board_lookup(board_manufacturers, ARRAY_SIZE(board_manufacturers), code);
}

const char *board_type_name(uint8_t code)
{
    return board_lookup(board_models, ARRAY_SIZE(board_models), code);
}

/* Tracks both patterns in one pass. A block mixing 0x00 and 0xFF clears both flags and counts as
   holding data. */
bool board_eeprom_block_empty(const uint8_t *bytes, size_t len)
{
    bool zeros = true, ones = true;
    for (size_t i = 0; i < len; i++) {
        zeros = zeros && bytes[i] == 0x00;
        ones = ones && bytes[i] == 0xFF;
    }
    return zeros || ones;
}

uint32_t board_eeprom_u32(const uint8_t *image, size_t offset)
{
    /* Each byte is widened before its shift, since a plain uint8_t would promote to signed int and
       a high top byte would reach the sign bit. Bytes 78 56 34 12 give 0x12345678, whatever the
       host's byte order or the offset's alignment. */
    return (uint32_t)image[offset] | (uint32_t)image[offset + 1] << 8 |
           (uint32_t)image[offset + 2] << 16 | (uint32_t)image[offset + 3] << 24;
}

float board_eeprom_float(const uint8_t *image, size_t offset)
{
    uint32_t bits = board_eeprom_u32(image, offset);
    float value;
    /* Copies the bit pattern; a cast would convert the number instead. */
    memcpy(&value, &bits, sizeof value);
    return value;
}

bool board_eeprom_offset_usable(float db)
{
    /* NaN fails both comparisons and infinity fails one, so both are refused; exactly 256 dB
       either way passes. */
    return db >= -BOARD_EEPROM_RSSI_OFFSET_LIMIT && db <= BOARD_EEPROM_RSSI_OFFSET_LIMIT;
}

bool board_eeprom_tx_gains_usable(const struct board_record *rec)
{
    /* Needed before the scan: in an erased block of 0xFF bytes, bit 7 is set in every entry and
       each would look written. */
    if (!rec->tx_gains_valid)
        return false;
    for (size_t i = 0; i < BOARD_EEPROM_TX_GAIN_NB; i++)
        if (rec->tx_gain[i].written)
            return true;
    return false;
}

/* Bit 7 is both the written mark and the top bit of mix_gain, so a written entry has a mix_gain of
   at least 8. Gains byte 0xA7 gives dig_gain 3, pa_gain 1, mix_gain 10, written; power byte 0xFA
   gives -6 dBm. */
struct board_tx_gain board_eeprom_tx_gain(uint8_t gains, uint8_t power)
{
    struct board_tx_gain g;
    g.dig_gain = gains & 0x03;
    g.pa_gain = (gains >> 2) & 0x03;
    g.mix_gain = (gains >> 4) & 0x0F;
    g.rf_power = (int8_t)power;
    g.written = (gains & 0x80) != 0;
    return g;
}

/* Fields are filled even from empty blocks, so check the matching valid flag before using them: an
   erased offset block decodes to a frequency offset of -1 and NaN RSSI offsets. */
void board_eeprom_decode(const uint8_t *image, struct board_record *rec)
{
    memset(rec, 0, sizeof *rec);
    rec->manufacturer = image[BOARD_EEPROM_MANUFACTURER];
    rec->board_type = image[BOARD_EEPROM_BOARD_TYPE];
    rec->hw_version = image[BOARD_EEPROM_HW_VERSION];
    /* The one number stored most significant byte first: bytes 01 02 03 give 0x010203. */
    rec->serial_number = (uint32_t)image[BOARD_EEPROM_SERIAL] << 16 |
                         (uint32_t)image[BOARD_EEPROM_SERIAL + 1] << 8 |
                         image[BOARD_EEPROM_SERIAL + 2];
    rec->freq_offset = (int32_t)board_eeprom_u32(image, BOARD_EEPROM_FREQ_OFFSET);
    rec->rssi_offset[0] = board_eeprom_float(image, BOARD_EEPROM_RSSI_OFFSET_0);
    rec->rssi_offset[1] = board_eeprom_float(image, BOARD_EEPROM_RSSI_OFFSET_1);
    rec->sniffer_rssi_offset = board_eeprom_float(image, BOARD_EEPROM_SNIFFER_OFFSET);
    for (size_t i = 0; i < BOARD_EEPROM_TX_GAIN_NB; i++) {
        const uint8_t *entry = image + BOARD_EEPROM_TX_GAINS + 2 * i;
        rec->tx_gain[i] = board_eeprom_tx_gain(entry[0], entry[1]);
    }
    rec->header_valid =
        !board_eeprom_block_empty(image + BOARD_EEPROM_HEADER_BLOCK, BOARD_EEPROM_HEADER_BLOCK_SIZE);
    rec->offsets_valid =
        !board_eeprom_block_empty(image + BOARD_EEPROM_OFFSET_BLOCK, BOARD_EEPROM_OFFSET_BLOCK_SIZE);
    rec->tx_gains_valid =
        !board_eeprom_block_empty(image + BOARD_EEPROM_TX_GAIN_BLOCK, BOARD_EEPROM_TX_GAIN_BLOCK_SIZE);
}

/* Compares the power bytes as signed; unsigned, -6 dBm (0xFA) would sort above 27 dBm. Entries of
   equal power may end up in either order, as qsort is not stable. */
static int board_gain_cmp(const void *a, const void *b)
{
    int pa = (int8_t)((const uint8_t *)a)[1];
    int pb = (int8_t)((const uint8_t *)b)[1];
    return (pa > pb) - (pa < pb);
}

void board_eeprom_correct(uint8_t *image)
{
    float sniffer = board_eeprom_float(image, BOARD_EEPROM_SNIFFER_OFFSET);
    /* A stored -80.0 becomes 59.0. NaN from an erased block fails the test, so its bytes stay as
       they are. */
    if (sniffer < BOARD_EEPROM_SNIFFER_LIMIT) {
        sniffer += BOARD_EEPROM_SNIFFER_SHIFT;
        uint32_t bits;
        memcpy(&bits, &sniffer, sizeof bits);
        for (size_t i = 0; i < 4; i++)
            image[BOARD_EEPROM_SNIFFER_OFFSET + i] = (uint8_t)(bits >> (8 * i));
    }
    /* Sorting 2-byte elements keeps each gains byte with its power. Unwritten entries are sorted
       along with the rest, so written ones need not be adjacent. */
    qsort(image + BOARD_EEPROM_TX_GAINS, BOARD_EEPROM_TX_GAIN_NB, 2, board_gain_cmp);
}
