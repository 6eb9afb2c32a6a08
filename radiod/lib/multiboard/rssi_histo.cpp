/*
 * Measures the mean signal level at one frequency with the board's histogram engine.
 * rssi_histo_measure sets rate and length, tunes through rssi_histo_offset, raises the start
 * register, polls for ready and lowers start again. It then reads the histogram memory in one
 * burst and lets rssi_histo_mean reduce it to a mean bin.
 */
#include "rssi_histo.h"

#include "board_regs.h"
#include "hal_time.h"
#include "log.h"

#include <math.h>

namespace {

constexpr float STEPS_PER_MHZ = 512.0f;
constexpr float HZ_PER_MHZ = 1000000.0f;
constexpr double RANGE_BELOW_HZ = 7999023.4375;
constexpr double RANGE_ABOVE_HZ = 7997070.3125;
/* A short histogram: 100 samples at a tenth of the engine's rate. */
constexpr int32_t RATE_DIV = 9;
constexpr int32_t LENGTH = 99;
constexpr unsigned READY_POLL_MS = 10;
constexpr unsigned READY_POLLS = 1000;

bool set(size_t board, size_t index, int32_t value, const char *name)
{
    if (breg_write(board, index, value) == 0)
        return true;
    LOG(LOG_ERR, "Board %u: failed to set %s register", static_cast<unsigned>(board), name);
    return false;
}

/* The engine's ready flag, polled until it rises or the polls run out: the last value read. */
int32_t wait_ready(size_t board)
{
    int32_t ready = 0;
    // 1000 polls 10 ms apart, so an engine that never gets ready holds the caller for at least 10
    // s.
    for (unsigned i = 0; i < READY_POLLS; ++i) {
        if (breg_read(board, BREG_RSSI_HISTO_READY, &ready) != 0) {
            LOG(LOG_ERR, "Failed to read histogram value");
            // A failed read counts as not ready and polling goes on; the reset keeps a stale value
            // from being returned.
            ready = 0;
        } else if (ready == 1) {
            break;
        }
        wait_ms(READY_POLL_MS);
    }
    return ready;
}

} // namespace

int rssi_histo_offset(uint32_t freq_hz, uint32_t centre_hz, int16_t *value)
{
    const float offset = static_cast<float>(static_cast<int64_t>(freq_hz) - static_cast<int64_t>(centre_hz));
    // Negates, adds a half and truncates toward zero: 200 kHz above the centre is 102.4 steps and
    // gives -101, 200 kHz below gives 102.
    const double v = trunc(0.5 - static_cast<double>(offset / HZ_PER_MHZ * STEPS_PER_MHZ));
    /* The bounds themselves are refused: 8 MHz off the centre lands on one. */
    if (v <= -RSSI_HISTO_OFFSET_MAX || v >= RSSI_HISTO_OFFSET_MAX) {
        LOG(LOG_ERR, "Frequency %d (%d)is out of range [%d;%d] ([%d;%d])", static_cast<int>(freq_hz), static_cast<int>(v),
            static_cast<int>(centre_hz - RANGE_BELOW_HZ), static_cast<int>(centre_hz + RANGE_ABOVE_HZ),
            -RSSI_HISTO_OFFSET_MAX, RSSI_HISTO_OFFSET_MAX);
        return -1;
    }
    *value = static_cast<int16_t>(v);
    return 0;
}

int rssi_histo_mean(const uint8_t *ram, float *mean)
{
    // Sum of bin number times count, divided by the total: 60 samples in bin 40 and 40 in bin 50
    // give 4400 / 100 = 44.
    uint64_t weighted = 0;
    uint16_t total = 0; /* the engine's own count is 16 bits and wraps */
    for (unsigned i = 0; i < RSSI_HISTO_BINS; ++i) {
        const uint16_t n = static_cast<uint16_t>(ram[2 * i] | (ram[2 * i + 1] << 8));
        weighted += static_cast<uint64_t>(i) * n;
        total = static_cast<uint16_t>(total + n);
    }
    // Also guards the division below.
    if (total == 0) {
        LOG(LOG_ERR, "RSSI histogram is empty");
        return -1;
    }
    *mean = static_cast<float>(static_cast<double>(weighted) / total);
    return 0;
}

int rssi_histo_measure(size_t board, uint32_t freq_hz, uint32_t centre_hz, float *mean)
{
    if (!set(board, BREG_RSSI_HISTO_RATE_DIV, RATE_DIV, "BREG_RSSI_HISTO_RATE_DIV") ||
        !set(board, BREG_RSSI_HISTO_LEN, LENGTH, "BREG_RSSI_HISTO_LEN"))
        return -1;
    // Computed before the start register is touched, so a frequency out of range never starts the
    // engine.
    int16_t offset = 0;
    if (rssi_histo_offset(freq_hz, centre_hz, &offset) != 0)
        return -1;
    if (!set(board, BREG_IF_FREQ_RSSI, offset, "BREG_IF_FREQ_RSSI") ||
        !set(board, BREG_RSSI_HISTO_START, 1, "BREG_RSSI_HISTO_START"))
        return -1;
    const int32_t ready = wait_ready(board);
    // Lowered before ready is judged, so that the start register is also cleared after a timeout.
    if (!set(board, BREG_RSSI_HISTO_START, 0, "BREG_RSSI_HISTO_START"))
        return -1;
    if (ready != 1) {
        LOG(LOG_ERR, "Failed to get valid RSSI histogram for frequency %d", static_cast<int>(freq_hz));
        return -1;
    }
    // The burst delivers the memory from this address on, so 0 puts bin 0 first, as
    // rssi_histo_mean expects.
    if (!set(board, BREG_RSSI_HISTO_RAM_ADDR, 0, "BREG_RSSI_HISTO_RAM_ADDR"))
        return -1;
    uint8_t ram[RSSI_HISTO_RAM_SIZE];
    if (breg_read_burst(board, BREG_RSSI_HISTO_RAM_DATA, ram, sizeof ram) != 0) {
        LOG(LOG_ERR, "Board %u: failed to set  BREG_RSSI_HISTO_RAM_DATAregister", static_cast<unsigned>(board));
        return -1;
    }
    return rssi_histo_mean(ram, mean);
}
