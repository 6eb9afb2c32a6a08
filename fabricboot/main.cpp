// fabricboot: loads the radio board's FPGA, reads the board EEPROM through it and writes the
// board-version and RF calibration files that the radio daemon starts from.
#include "board.h"
#include "fpga.h"
#include "images.h"
#include "link.h"
#include "options.h"

#include <atomicfile.h>
#include <board_eeprom.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace fabricboot;

namespace {

// Writes text (and a newline when asked) to path. The board files sit at fixed names in /tmp,
// where anyone may have planted a link or a file: they are written as new files and renamed into
// place, so that nothing else is ever written through those names.
int write_file(const char *path, const char *text, bool newline)
{
    std::string content(text);
    if (newline)
        content += '\n';
    if (atomicfile_write(path, content.data(), content.size(), 0644) != 0) {
        fprintf(stderr, "E/ Failed to open file: %s: %s\n", path, strerror(errno));
        return -1;
    }
    return 0;
}

// Steps shared by every run: the link in SPI-only mode, the 64-byte image, the link closed again.
int read_board_image(uint8_t *image)
{
    if (link_connect(1, 0) != 0) {
        fprintf(stderr, "E/ Failed to connect FPGA\n");
        link_disconnect();
        return -1;
    }
    if (eeprom_read(0, image, BOARD_EEPROM_SIZE) != 0) {
        fprintf(stderr, "E/ Failed to read EEPROM\n");
        link_disconnect();
        return -1;
    }
    link_disconnect();
    return 0;
}

// The calibration file is what radiod starts from: offsets that are not numbers (an EEPROM never
// written) would reach it as no offsets at all. It is withheld then; -c still prints what the
// EEPROM holds.
bool withhold_calibration(const uint8_t *image)
{
    if (board_eeprom_block_empty(image, BOARD_EEPROM_SIZE))
        fprintf(stderr, "E/ EEPROM reads all 0x%02X: no calibration written to %s\n",
                unsigned(image[0]), kCalibrationFile);
    else if (!board_calibration_numbers(image))
        fprintf(stderr, "E/ RSSI offsets are not numbers: no calibration written to %s\n",
                kCalibrationFile);
    else if (!board_calibration_in_range(image))
        fprintf(stderr, "E/ RSSI offsets beyond %g dB: no calibration written to %s\n",
                double(BOARD_EEPROM_RSSI_OFFSET_LIMIT), kCalibrationFile);
    else
        return false;
    return true;
}

int print_info(const uint8_t *image)
{
    char *text = board_info_format(image);
    if (text == nullptr) {
        fprintf(stderr, "E/ Failed to parse EEPROM informations\n");
        return 1;
    }
    fputs(text, stdout);
    free(text);
    return 0;
}

int print_calibration(const uint8_t *image)
{
    char *text = calibration_to_json(image);
    if (text == nullptr) {
        fprintf(stderr, "E/ Failed to parse EEPROM calibration\n");
        return 1;
    }
    printf("%s\n", text);
    free(text);
    return 0;
}

int load_and_write(const options &opts)
{
    fpga_image_id id = image_choose(opts.lbt, opts.freq_mhz);
    printf("I/ Programming FPGA with %s firmware\n", image_label(id));
    fflush(stdout);
    if (fpga_program(image_data(id), kFpgaImageSize) != 0) {
        fprintf(stderr, "E/ Failed to program FPGA\n");
        return 1;
    }

    uint8_t image[BOARD_EEPROM_SIZE];
    if (read_board_image(image) != 0)
        return 1;

    if (image[BOARD_EEPROM_MANUFACTURER] == 0xFF) {
        printf("I/ EEPROM seems empty\n");
        fflush(stdout);
        fprintf(stderr, "E/ Failed to write informations\n");
    } else {
        char *text = board_info_format(image);
        if (text == nullptr) {
            fprintf(stderr, "E/ Failed to parse EEPROM informations\n");
            return 1;
        }
        int r = write_file(kBoardVersionFile, text, false);
        free(text);
        if (r != 0)
            return 1;
    }

    if (image[BOARD_EEPROM_MANUFACTURER] != 0xFF && board_calibration_missing(image)) {
        printf("W/ Unable to read calibration\n");
        printf("I/ Generating default calibration\n");
        fflush(stdout);
        if (!board_has_default_calibration(image[BOARD_EEPROM_BOARD_TYPE])) {
            fprintf(stderr, "E/ No default calibration for this board\n");
            fprintf(stderr, "E/ Failed to set default calibration\n");
            return 1;
        }
        memcpy(image, board_default_calibration, BOARD_EEPROM_SIZE);
    }

    if (withhold_calibration(image))
        return 1;
    // A table with no written entry (an EEPROM whose table reads all 0x00) holds mixer gains the
    // daemon cannot take: it is left out, and the daemon keeps its own table.
    board_record rec;
    board_eeprom_decode(image, &rec);
    const bool tx_gains = board_eeprom_tx_gains_usable(&rec);
    if (!tx_gains) {
        printf("W/ TX gain table holds no valid entry: left out of %s\n", kCalibrationFile);
        fflush(stdout);
    }
    char *json = calibration_to_json(image, tx_gains);
    if (json == nullptr) {
        fprintf(stderr, "E/ Failed to parse EEPROM calibration\n");
        return 1;
    }
    int r = write_file(kCalibrationFile, json, true);
    free(json);
    return r == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    options opts;
    switch (options_parse(argc, argv, &opts)) {
    case parse_result::exit_success:
        return 0;
    case parse_result::exit_failure:
        return 1;
    case parse_result::run:
        break;
    }

    if (opts.mode() == run_mode::load)
        return load_and_write(opts);

    uint8_t image[BOARD_EEPROM_SIZE];
    if (read_board_image(image) != 0)
        return 1;
    return opts.mode() == run_mode::info ? print_info(image) : print_calibration(image);
}
