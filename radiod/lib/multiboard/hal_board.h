/*
 * What the HAL keeps for each board: one record per board, process-wide, zero at start.
 *
 * The HAL takes no lock of its own beyond the board's register lock; who may write each part is
 * written beside it. "Configuring thread": the back-end thread that configures, starts and stops
 * the boards (the daemon's start, its stop, a test's thread), only while the board is stopped
 * (board_setconf and its siblings refuse a running board); every thread reads those parts while
 * the board runs. "Uplink thread": the one thread that receives from the boards
 * (concentrator_receive).
 */
#ifndef MULTIBOARD_HAL_BOARD_H
#define MULTIBOARD_HAL_BOARD_H

#include <stddef.h>
#include <stdint.h>

#include <mutex>

#include "board_regs.h"
#include "gwloc.h"
#include "hal_conf.h"
#include "lbt.h"
#include "rx_dedup.h"

/* The register lock of a board. A copy of a board record (a test's fresh record) gets a lock of
 * its own, unlocked: a lock is never copied. */
struct hal_board_lock {
    std::recursive_mutex mutex;
    hal_board_lock() = default;
    hal_board_lock(const hal_board_lock &) {}
    hal_board_lock &operator=(const hal_board_lock &) { return *this; }
};

struct hal_board {
    /* Configuring thread: the stored fields of the last accepted configuration, and the state
     * that the start derives from them. */
    board_conf conf;
    bool running;
    uint16_t fpga_version;
    hal_chip chips[HAL_CHIPS];
    hal_channel channels[HAL_CHIPS][HAL_IF_CHAINS];
    uint64_t fsk_sync_left; /* left-aligned in 64 bits */
    uint8_t diversity[DIVERSITY_TABLE_SIZE];
    bool diversity_in_use;
    uint8_t chip_enable_mask;
    /* What the IF conversions of the start left over, for the fine timestamps. */
    int32_t chip_if_remainder[HAL_CHIPS];
    int32_t channel_if_remainder[HAL_CHIPS][HAL_IF_CHAINS];
    lbt_conf lbt; /* lbt_setconf */

    /* Configuring thread (board_regs_init) for the link and the table; the page cache by any
     * thread, under the lock. Every register access holds the lock. */
    board_reg_state regs;
    hal_board_lock lock;

    /* Uplink thread. */
    uint16_t dsp_version; /* 0xFFFF until a DSP reports it */
    hs_reference hs_ref;  /* the counters' snapshot the fine timestamps are matched through */
    rx_history rx_past;   /* the packets of the last receive, for the ghost filter */
};

extern hal_board hal_boards[HAL_BOARDS];

#endif
