/*
 * The frequency scan of radiod-brevan: every enabled board is a receiver, measuring with its RSSI
 * histogram engine around its receive centre frequency. A board whose listen-before-talk runs
 * keeps the engine to itself.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "core.h"
#include "core_config.h"
#include "lbt.h"
#include "log.h"
#include "rssi_histo.h"

namespace {

/* Receivers 0..3 are boards 0..3; 4 is also accepted and stands for board 0. */
constexpr uint32_t RECEIVER_MAX = 4;
/* Histogram bin 0 lies this far below the antenna's signal, before its gain and losses. */
constexpr float HISTOGRAM_FLOOR_DBM = -143.0f;

size_t board_of(uint32_t receiver) { return receiver == RECEIVER_MAX ? 0 : receiver; }

} // namespace

void *fscan_core_init(void)
{
    void *state = calloc(1, 1);
    if (state == nullptr)
        LOG(LOG_ERR, "Failed to allocate fscan core: %s", strerror(errno));
    return state;
}

void fscan_core_free(core *c)
{
    free(fscan_core_state(c));
}

int fscan_core_get_receivers(core *c, uint32_t *count)
{
    *count = c->config->core->nb_boards_enabled;
    return 0;
}

int fscan_core_open(uint32_t receiver)
{
    if (receiver > RECEIVER_MAX) {
        LOG(LOG_ERR, "Invalid receiver id %u", receiver);
        return -1;
    }
    if (lbt_is_enabled(board_of(receiver))) {
        LOG(LOG_NOTICE, "LBT is enabled on board %d, no frequency scan available", static_cast<int>(board_of(receiver)));
        return -1;
    }
    return 0;
}

void fscan_core_close(uint32_t receiver)
{
    (void)receiver;
}

int fscan_core_is_busy(uint32_t receiver)
{
    if (receiver > RECEIVER_MAX) {
        LOG(LOG_ERR, "Invalid receiver id %u", receiver);
        return 1;
    }
    return lbt_is_enabled(board_of(receiver)) ? 1 : 0;
}

int fscan_core_get_rssi(float *sample, core *c, uint32_t receiver, uint32_t frequency)
{
    const core_config *conf = c->config->core;
    if (receiver >= conf->nb_boards_enabled) {
        LOG(LOG_ERR, "Invalid receiver id %u", receiver);
        return -1;
    }
    const board_conf &board = conf->boards[receiver].board;
    float mean = 0.0f;
    if (rssi_histo_measure(receiver, frequency, board.rx_freq_hz, &mean) != 0)
        return -1;
    const rf_chain_conf &rf = board.rf_chain[0];
    const float floor = static_cast<float>(rf.antenna_gain) + HISTOGRAM_FLOOR_DBM - static_cast<float>(rf.insertion_loss);
    *sample = mean + floor;
    return 0;
}
