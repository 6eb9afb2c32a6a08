/*
 * The boards' DSPs: the boot handshake and the stop, the readers of the two message FIFOs of each
 * DSP (its own, and the FPGA's that carries its fine timestamps), and the handling of the DSP's
 * own messages (log texts, configuration and status reports).
 */
#ifndef MULTIBOARD_DSP_H
#define MULTIBOARD_DSP_H

#include <stddef.h>
#include <stdint.h>

#include "dsp_fifo.h"

#define DSP_BOOT_RETRIES 5
#define DSP_BOOT_POLLS 100
#define DSP_BOOT_POLL_MS 100

/* The registers of one DSP, by index in the board's register table. The boot: with the DSP
 * enabled in boot mode, the host toggles the handshake line and the DSP answers each change on
 * the status register with its inverse; run then starts it, out of boot mode. */
struct dsp_registers {
    int handshake; /* R1 */
    int run;       /* R2: cleared, the DSP stops */
    int enable;    /* R3: reads 0 once the DSP is stopped */
    int boot_mode; /* R4 */
    int status;    /* RS, read-only: the boot handshake's answers */
    int fifo_status, fifo_data;
    int fpga_fifo_status, fpga_fifo_data;
};
extern const dsp_registers dsp_regs[3];

/* Boots DSP d of the board: at most retries + 1 attempts. 0 or -1. */
int dsp_boot(size_t board, size_t dsp, unsigned retries);
/* Polls reg (every 100 ms, 100 times) until it reads expected. 0, or -1 (code 33 on time-out). */
int dsp_wait_boot(size_t board, size_t dsp, int reg, int32_t expected);
/* Stops DSP d; the DSP PLL goes off once none of the board's nb_dsp DSPs runs. */
int dsp_stop(size_t board, size_t dsp, size_t nb_dsp);
/* Reads one FIFO and splits it into at most max messages, valid until the next read of the same
 * kind. *count is left alone when nothing was read. */
int dsp_read_messages(size_t board, size_t dsp, fifo_message *out, size_t max, uint8_t *count);
int fpga_read_messages(size_t board, size_t dsp, fifo_message *out, size_t max, uint8_t *count);
/* Logs the DSP's own messages and keeps the DSP version a CONFIG reports; a fine timestamp here
 * is refused (-1). */
int dsp_handle_messages(size_t board, size_t dsp, const fifo_message *msgs, size_t count);

#endif
