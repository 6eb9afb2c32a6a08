// The board EEPROM image as the FPGA loader reads it, and the two board files it writes from it:
// the board-version file and the RF calibration file.
#ifndef FABRICBOOT_BOARD_H
#define FABRICBOOT_BOARD_H

#include <board_eeprom.h>

#include <cstddef>
#include <cstdint>

namespace fabricboot {

constexpr const char *kBoardVersionFile = "/tmp/loraboard_version";
constexpr const char *kCalibrationFile = "/tmp/calib_rf.json";
constexpr size_t kBoardInfoMax = 128; // the board-version text is at most 127 characters

// The image a board gets when its stored RSSI offsets are missing.
extern const uint8_t board_default_calibration[BOARD_EEPROM_SIZE];

// Board types the loader knows: display name, code, class (0, 1 or 2).
struct board_type {
    const char *name;
    uint8_t code;
    uint8_t cls;
};
constexpr size_t kBoardTypeCount = 24;
extern const board_type board_types[kBoardTypeCount];

// Display name of a board type, or null for an unknown code.
const char *board_type_name(uint8_t code);

// Class of a board type, 2 for an unknown code.
int board_type_class(uint8_t code);

// True when the board type has a default calibration (1, 16, 86, 100).
bool board_has_default_calibration(uint8_t code);

// True when either stored RSSI offset is all zero bits or all one bits.
bool board_calibration_missing(const uint8_t *image);

// True when both stored RSSI offsets are numbers (neither infinite nor not a number).
bool board_calibration_numbers(const uint8_t *image);

// True when both stored RSSI offsets are numbers within BOARD_EEPROM_RSSI_OFFSET_LIMIT dB.
bool board_calibration_in_range(const uint8_t *image);

// Reads count bytes (count / 2 words) from word address first on, each word high byte first.
int eeprom_read(int first, uint8_t *dst, int count);

// Writes count bytes as words from word address first on, each word high byte first.
int eeprom_write(int first, const uint8_t *src, int count);

// Newly allocated text of the board-version file (free() it), or null.
char *board_info_format(const uint8_t *image);

// Newly allocated pretty-printed calibration object, without the final newline (free() it), or
// null after one line on standard error. Without tx_gains the object holds the offsets alone.
char *calibration_to_json(const uint8_t *image, bool tx_gains = true);

} // namespace fabricboot

#endif
