/* The 64-byte board EEPROM record of the small-cell board, as both programs read it: radiod-vnta's
 * calibration (the record corrected, then its offsets and gain table into a configuration), and
 * fabricboot's calibration file, written when it would write one and read back by radiod-vnta's
 * "SX1301_conf" reader as one of its configuration files. Oracles: a calibration never gives a
 * gain entry the concentrator cannot take, nor an offset beyond any receiver's; the file fabricboot
 * writes is JSON that radiod reads without refusal, its offsets those of the record, and leaves
 * radiod a table the concentrator takes. */
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <nlohmann/json.hpp>

#include "board.h"
#include "log.h"
#include "sx1301_conf.h"
#include "sx1301_conf_board.h"

namespace {

void fail(const char *what)
{
    fprintf(stderr, "fuzz: %s\n", what);
    abort();
}

void expect_usable(const core_config *conf, const char *what)
{
    if (conf->tx_gains.size < 1 || conf->tx_gains.size > TX_GAIN_LUT_SIZE_MAX)
        fail(what);
    for (unsigned i = 0; i < conf->tx_gains.size; i++)
        if (!tx_gain_entry_usable(&conf->tx_gains.lut[i]))
            fail(what);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    util_set_log_level(LOG_EMERG);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t image[BOARD_EEPROM_SIZE];
    memset(image, 0xFF, sizeof image);
    memcpy(image, data, size < sizeof image ? size : sizeof image);

    /* radiod-vnta: the record as its EEPROM read returns it, into the calibration. */
    uint8_t corrected[BOARD_EEPROM_SIZE];
    memcpy(corrected, image, sizeof corrected);
    board_eeprom_correct(corrected);
    core_config *conf = sx1301_conf_new();
    if (!conf)
        abort();
    sx1301_conf_calibrate(conf, corrected);
    expect_usable(conf, "the calibration gives a gain entry the concentrator cannot take");
    for (float offset : {conf->rxrf[0].rssi_offset, conf->rxrf[1].rssi_offset, conf->sniffer_rssi_offset})
        if (!board_eeprom_offset_usable(offset))
            fail("the calibration gives an offset beyond any receiver's");
    char *info = fabricboot::board_info_format(image);
    free(info);

    /* fabricboot: the calibration file it writes for this record, read back by radiod. */
    board_record rec;
    board_eeprom_decode(image, &rec);
    if (!board_eeprom_block_empty(image, BOARD_EEPROM_SIZE) && !fabricboot::board_calibration_missing(image) &&
        fabricboot::board_calibration_numbers(image) && fabricboot::board_calibration_in_range(image)) {
        char *text = fabricboot::calibration_to_json(image, board_eeprom_tx_gains_usable(&rec));
        if (!text)
            fail("fabricboot writes no calibration for a record it would write one for");
        const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text, nullptr, false);
        free(text);
        if (doc.is_discarded())
            fail("fabricboot's calibration file is no JSON");
        if (sx1301_conf_parse(conf, doc) != 0)
            fail("radiod refuses fabricboot's calibration file");
        expect_usable(conf, "fabricboot's calibration file leaves radiod a table the concentrator cannot take");
        /* Six decimals of a number of at most 256 dB. */
        for (int r = 0; r < 2; r++)
            if (fabs((double)conf->rxrf[r].rssi_offset - (double)rec.rssi_offset[r]) > 1e-5)
                fail("fabricboot's calibration file changes an offset");
    }
    sx1301_conf_free(conf);
    return 0;
}
