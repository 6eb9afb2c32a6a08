/* One JSON configuration file read by radiod-brevan's "SX1301_array_conf" reader (comments
 * allowed, as radiod reads each file of its command line) into a record of four boards found.
 * A file the reader takes is judged as at start (brevan_conf_check, the HAL's own checks) and,
 * when the boards would start with it, corrected as at start and written back the way a commit
 * writes an unchanged clone into the file it came from: the restart must read that document and
 * start with it too, else a commit would write a file the daemon then refuses; and handed to the
 * HAL's setters as the start hands it, which must take what the check took. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "brevan_conf.h"
#include "brevan_write.h"
#include "hal_conf.h"
#include "lbt.h"
#include "log.h"

namespace {

int no_spi(uint8_t, uint16_t, uint8_t *, uint16_t, uint8_t *) { return 0; }

/* A record as slot discovery leaves it: four boards, each with its SPI link. */
core_config *found_boards()
{
    core_config *conf = brevan_conf_new();
    if (conf == nullptr)
        abort();
    conf->nb_boards = BREVAN_BOARDS;
    for (brevan_board &b : conf->boards)
        b.board.spi_read = b.board.spi_write = no_spi;
    return conf;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    util_set_log_level(LOG_EMERG);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    config_json doc = config_json::parse(data, data + size, nullptr, false, true);
    if (doc.is_discarded() || !doc.is_object())
        return 0;
    core_config *conf = found_boards();
    const beacon_config beacon{};
    if (brevan_conf_parse(conf, doc) == 0 && brevan_conf_check(conf, &beacon) == 0) {
        brevan_conf_correct(conf);
        try {
            brevan_write_boards(conf, doc);
        } catch (const nlohmann::json::exception &) {
            /* A document of another shape fails the commit, which the core reports. */
            brevan_conf_free(conf);
            return 0;
        }
        /* What the restart reads: the document as the commit serialises it. */
        const config_json written = config_json::parse(doc.dump(2));
        core_config *again = found_boards();
        if (brevan_conf_parse(again, written) != 0 || brevan_conf_check(again, &beacon) != 0) {
            fprintf(stderr, "fuzz: the written configuration is refused at the restart:\n%s\n", written.dump(2).c_str());
            /* Once more with the reasons on the standard error stream. */
            openlog("fuzz", LOG_PERROR, LOG_USER);
            util_set_log_level(LOG_ERR);
            brevan_conf_free(again);
            again = found_boards();
            if (brevan_conf_parse(again, written) == 0)
                brevan_conf_check(again, &beacon);
            abort();
        }
        brevan_conf_free(again);
        /* The hand-over of the start: every enabled board, chip and channel to the HAL's setters,
         * which store them (no board runs here). */
        for (uint32_t b = 0; b < conf->nb_boards_enabled && b < BREVAN_BOARDS; ++b) {
            const brevan_board &board = conf->boards[b];
            if (board_setconf(b, &board.board) != 0 || lbt_setconf(b, &board.lbt) != 0) {
                fprintf(stderr, "fuzz: the HAL refuses a board the check took\n");
                abort();
            }
            for (size_t chip = 0; chip < HAL_CHIPS; ++chip) {
                if (chip_setconf(b, chip, &board.chips[chip].chip) != 0)
                    abort();
                for (unsigned i = 0; i < HAL_IF_CHAINS; ++i)
                    if (channel_setconf(b, 16 * chip + i, &board.chips[chip].chans[i]) != 0)
                        abort();
            }
        }
    }
    brevan_conf_free(conf);
    return 0;
}
