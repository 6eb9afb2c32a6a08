/*
 * Framing of the DSP and FPGA message FIFOs: 0xBF 0xA1, type, 16-bit big-endian length,
 * payload, two check bytes. The scan splits what one FIFO read delivered into messages that
 * point into the read buffer; the parsers read the CONFIG and STATUS payloads. Nothing here
 * touches a board.
 */
#ifndef MULTIBOARD_DSP_FIFO_H
#define MULTIBOARD_DSP_FIFO_H

#include <stddef.h>
#include <stdint.h>

/* One read buffer per FIFO kind; a FIFO announcing more bytes is read this far only. */
#define FIFO_BUFFER_SIZE 4096
#define FIFO_HEADER_SIZE 5
#define FIFO_TRAILER_SIZE 2

enum fifo_message_type {
    FIFO_MSG_LOG_DEBUG = 1,
    FIFO_MSG_LOG_LOC = 2,
    FIFO_MSG_FINE_TIMESTAMP = 3,
    FIFO_MSG_CONFIG = 4,
    FIFO_MSG_STATUS = 5,
};

/* Whose FIFO a scan reads, for its log lines. */
enum fifo_kind {
    FIFO_DSP,
    FIFO_FPGA,
};

/* payload points into the buffer that was scanned and is valid as long as it is. */
struct fifo_message {
    uint32_t type;
    uint16_t length;
    const uint8_t *payload;
    uint8_t s1;
    uint8_t s2;
};

#define DSP_CONFIG_CHANNELS 16
/* Bytes a CONFIG payload needs; a shorter one is refused rather than read past. */
#define DSP_CONFIG_SIZE 82
#define DSP_STATUS_COUNTERS 14
#define DSP_STATUS_SIZE (DSP_STATUS_COUNTERS * 4)

struct dsp_config {
    uint8_t version;
    uint8_t lorawan_public; /* 0 or 1 */
    uint8_t diversity;      /* 0 or 1 */
    uint8_t reserved[2];
    uint32_t pll0_mhz;
    uint32_t pll1_mhz;
    uint8_t nb_channels;
    float channel_mhz[DSP_CONFIG_CHANNELS];
    uint32_t report_period; /* tens of seconds */
};

/* In wire order. */
struct dsp_status {
    uint32_t log_counter;
    uint32_t nb_jobs_added;
    uint32_t nb_jobs_executed;
    uint32_t nb_valid_ts;
    uint32_t nb_jobs_in_queue;
    uint32_t nb_jobs_in_queue_max;
    uint32_t nb_sync_lost;
    uint32_t nb_sync_lost_acc;
    uint32_t nb_jobs_dropped;
    uint32_t nb_jobs_dropped_acc;
    uint32_t sx1301_0_max_fifo;
    uint32_t sx1301_1_max_fifo;
    uint32_t dsp_max_fifo;
    uint32_t dsp_max_enc_fifo;
};

/* A payload's 32-bit IEEE-754 float, least significant byte first (the CONFIG channel
 * frequencies, the fine timestamp's frequency offset). */
float fifo_le_float(const uint8_t *p);

/* s1 is the byte sum and s2 the sum of the successive s1, both modulo 256. */
void msg_checksum(const uint8_t *bytes, size_t length, uint8_t *s1, uint8_t *s2);

/* How many bytes to read after a FIFO's status register gave these two bytes (little-endian
 * count): the count, at most FIFO_BUFFER_SIZE. A larger count is logged once per call. */
uint16_t fifo_read_length(const uint8_t status[2], unsigned board, unsigned dsp);

/* Splits bytes[0..n) into at most max messages. Bad bytes are skipped one at a time, a frame
 * with a wrong type or check is logged and skipped, a truncated tail is dropped with a warning.
 * *count is set only when a message was stored. Always 0, or -1 (code 3) without an output. */
int fifo_scan_messages(enum fifo_kind kind, unsigned board, unsigned dsp, const uint8_t *bytes, size_t n,
                       fifo_message *out, size_t max, uint8_t *count);

/* 0, or -1 (code 3 without a record, code 16 for a payload shorter than its layout). */
int dsp_config_parse(const fifo_message *msg, dsp_config *out);
int dsp_status_parse(const fifo_message *msg, dsp_status *out);

#endif
