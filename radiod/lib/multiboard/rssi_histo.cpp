#include "rssi_histo.h"

#include "log.h"

#include <math.h>

namespace {

constexpr float STEPS_PER_MHZ = 512.0f;
constexpr float HZ_PER_MHZ = 1000000.0f;
constexpr double RANGE_BELOW_HZ = 7999023.4375;
constexpr double RANGE_ABOVE_HZ = 7997070.3125;

} // namespace

int rssi_histo_offset(uint32_t freq_hz, uint32_t centre_hz, int16_t *value)
{
    const float offset = static_cast<float>(static_cast<int64_t>(freq_hz) - static_cast<int64_t>(centre_hz));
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
    uint64_t weighted = 0;
    uint16_t total = 0; /* the engine's own count is 16 bits and wraps */
    for (unsigned i = 0; i < RSSI_HISTO_BINS; ++i) {
        const uint16_t n = static_cast<uint16_t>(ram[2 * i] | (ram[2 * i + 1] << 8));
        weighted += static_cast<uint64_t>(i) * n;
        total = static_cast<uint16_t>(total + n);
    }
    if (total == 0) {
        LOG(LOG_ERR, "RSSI histogram is empty");
        return -1;
    }
    *mean = static_cast<float>(static_cast<double>(weighted) / total);
    return 0;
}
