#include "lbt.h"

#include "board_regs.h"
#include "hal_conf.h"
#include "hal_convert.h"
#include "hal_error.h"
#include "log.h"

namespace {

lbt_conf confs[HAL_BOARDS];

constexpr int REG_IF_FIRST = 292;
constexpr int REG_NB_CHANNELS = 308;
constexpr int REG_LONG_SCAN_MASK = 312;
constexpr int REG_RSSI_THRESHOLD = 313;

struct reg_value {
    int index;
    int32_t value;
};
/* The engine's fixed settings. */
constexpr reg_value ENGINE_DEFAULTS[] = {{288, 15}, {289, 0}, {290, 13}, {291, 0}, {314, 500},
                                         {315, 10}, {310, 13}, {311, 500}};

int fail(int code)
{
    hal_errno = code;
    return -1;
}

} // namespace

lbt_conf lbt_conf_default(void) { return lbt_conf{}; }

const lbt_conf *lbt_get_conf(size_t board) { return board < HAL_BOARDS ? &confs[board] : nullptr; }

bool lbt_is_enabled(size_t board) { return board < HAL_BOARDS && confs[board].enable; }

int lbt_copy_conf(size_t board, const lbt_conf *conf)
{
    lbt_conf &s = confs[board];
    s.enable = conf->enable;
    s.rssi_target = conf->rssi_target;
    s.rssi_shift = conf->rssi_shift;
    s.nb_channel = conf->nb_channel < LBT_CHANNELS_MAX ? conf->nb_channel : LBT_CHANNELS_MAX;
    if (!s.enable) {
        LOG(LOG_INFO, "board #%zu: Using lbt: enable=false", board);
        return 0;
    }
    LOG(LOG_INFO, "board #%zu: Using lbt: enable=true rssi_target=%i rssi_shift=%u", board, s.rssi_target,
        s.rssi_shift);
    for (unsigned k = 0; k < s.nb_channel; ++k) {
        s.channels[k] = conf->channels[k];
        LOG(LOG_INFO, "board #%zu: Using lbt: channel=%-2u freq_hz=%u scan_time_us=%u transmit_time_ms=%u", board, k,
            s.channels[k].freq_hz, s.channels[k].scan_time_us, s.channels[k].transmit_time_ms);
    }
    return 0;
}

int lbt_setconf(size_t board, const lbt_conf *conf)
{
    if (board >= HAL_BOARDS) {
        LOG(LOG_ERR, "Invalid board number");
        return fail(HAL_ERR_BOARD_NUMBER);
    }
    if (conf == nullptr)
        return fail(HAL_ERR_NULL_POINTER);
    if (hal_boards[board].running)
        return fail(HAL_ERR_BOARD_RUNNING);
    return lbt_copy_conf(board, conf);
}

int lbt_setup(size_t board, uint32_t rx_freq_hz)
{
    if (board >= HAL_BOARDS)
        return fail(HAL_ERR_BOARD_NUMBER);
    const lbt_conf &c = confs[board];
    for (const reg_value &r : ENGINE_DEFAULTS)
        if (breg_write(board, r.index, r.value) != 0)
            return -1;
    if (breg_write(board, REG_NB_CHANNELS, c.nb_channel - 1) != 0)
        return -1;
    uint32_t mask = 0;
    for (unsigned k = 0; k < c.nb_channel; ++k) {
        const int32_t offset = static_cast<int32_t>(static_cast<int64_t>(rx_freq_hz) - c.channels[k].freq_hz);
        if (breg_write(board, REG_IF_FIRST + k, if_hz_to_fpga_reg(offset, nullptr)) != 0)
            return -1;
        if (c.channels[k].scan_time_us == LBT_SCAN_TIME_LONG_US) {
            mask |= 1u << k;
        } else if (c.channels[k].scan_time_us != LBT_SCAN_TIME_SHORT_US) {
            LOG(LOG_ERR, "LBT scan time %u is not supported (channel %d)", c.channels[k].scan_time_us,
                static_cast<int>(k));
            return fail(HAL_ERR_LBT_SCAN_TIME);
        }
    }
    if (breg_write(board, REG_LONG_SCAN_MASK, static_cast<int32_t>(mask)) != 0 || breg_write(board, 309, 65535) != 0 ||
        breg_write(board, REG_RSSI_THRESHOLD, c.rssi_shift + c.rssi_target) != 0)
        return -1;
    return 0;
}

int lbt_start(size_t board) { return breg_write(board, BREG_LBT_ENABLE, 1); }

int lbt_stop(size_t board) { return breg_write(board, BREG_LBT_ENABLE, 0); }
