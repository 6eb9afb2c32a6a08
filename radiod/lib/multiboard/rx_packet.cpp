/*
 * Computes LoRa airtime and provides the helpers that compare, remove and inspect received
 * packets. The receive-side airtime function checks the packet and hands its fields to the general
 * formula. The duplicate test adds the datarate to the antenna-pair test, which is separate so
 * that stored history entries can use it too. Nothing here keeps state between calls.
 */
#include "rx_packet.h"

#include "hal_convert.h"
#include "hal_error.h"
#include "log.h"

#include <math.h>
#include <string.h>

namespace {

constexpr uint32_t DIVERSITY_WINDOW_US = 24;
constexpr int CHANNELS_PER_CHIP = 16;
constexpr uint16_t RX_PREAMBLE_SYMBOLS = 8;

} // namespace

double lora_time_on_air(uint32_t bandwidth, uint32_t datarate, uint8_t size, uint32_t coderate, int implicit_header,
                        uint16_t preamble, double *preamble_ms, double *header_ms, double *payload_ms)
{
    const int32_t hz = bandwidth_code_to_hz(bandwidth);
    if (hz < 0) {
        LOG(LOG_ERR, "Cannot compute time on air for this packet, unsupported bandwidth (0x%02X)", bandwidth);
        return 0.0;
    }
    const int sf = sf_code_to_number(datarate);
    if (sf < 0) {
        LOG(LOG_ERR, "Cannot compute time on air for this packet, unsupported datarate (0x%02X)", datarate);
        return 0.0;
    }
    // Bandwidth in kHz makes the symbol time milliseconds: SF7 at 125 kHz gives 128 / 125 = 1.024.
    const double tsym = static_cast<double>(1u << sf) / static_cast<double>(hz / 1000);
    const int de = sf >= 11 ? 1 : 0;
    const int ih = implicit_header ? 1 : 0;
    // Ten bytes at SF7, coderate 1, explicit header: 96 / 28 rounds up to 4 blocks, so 8 + 5 * 4 =
    // 28 symbols or 28.672 ms. With 8 preamble symbols the total is 41.216 ms.
    const double n = ceil(static_cast<double>(8 * size - 4 * sf + 44 - 20 * ih) / (4.0 * (sf - 2 * de)));
    const double symbols = 8.0 + (coderate + 4.0) * n;
    const double payload = (symbols > 0.0 ? static_cast<double>(static_cast<uint32_t>(symbols)) : 0.0) * tsym;
    const double pre = preamble * tsym;
    // This part is the 4.25 symbols that follow the programmed preamble. The bits of an explicit
    // header are counted in the payload, where ih removes them.
    const double header = 4.25 * tsym;
    if (preamble_ms != nullptr)
        *preamble_ms = pre;
    if (header_ms != nullptr)
        *header_ms = header;
    if (payload_ms != nullptr)
        *payload_ms = payload;
    return pre + header + payload;
}

double rx_time_on_air(const rx_packet *p, double *preamble_ms, double *header_ms, double *payload_ms)
{
    if (p == nullptr) {
        hal_errno = HAL_ERR_NULL_POINTER;
        return -1.0;
    }
    // An FSK packet holds a bit rate in datarate, not a spreading factor code, so the formula
    // can't take it.
    if (p->modulation != MOD_LORA) {
        LOG(LOG_ERR, "modulation not supported for RX time on air calculation (0x%02X)", p->modulation);
        return -1.0;
    }
    return lora_time_on_air(p->bandwidth, p->datarate, p->size, p->coderate, 0, RX_PREAMBLE_SYMBOLS, preamble_ms,
                            header_ms, payload_ms);
}

int rx_is_diversity_duplicate(const rx_packet *a, unsigned channel_a, const rx_packet *b, unsigned channel_b)
{
    if (a == nullptr || b == nullptr)
        return 0;
    return rx_is_antenna_pair(a->count_us, channel_a, b->count_us, channel_b) && a->datarate == b->datarate ? 1 : 0;
}

bool rx_is_antenna_pair(uint32_t count_a, unsigned channel_a, uint32_t count_b, unsigned channel_b)
{
    /* The counters wrap: the distance is the shorter way around. */
    const uint32_t d = count_a - count_b;
    // Counters 5 and 4294967290 are 11 apart across the wrap; with the arguments swapped, -d
    // yields the same 11.
    const bool near = d <= DIVERSITY_WINDOW_US || -d <= DIVERSITY_WINDOW_US;
    // Signed values let the difference go either way: 2 and 18 match, while 2 and 34 or two equal
    // ids don't.
    const int dc = static_cast<int>(channel_a) - static_cast<int>(channel_b);
    return near && (dc == CHANNELS_PER_CHIP || dc == -CHANNELS_PER_CHIP);
}

int rx_remove_packet(rx_packet *packets, void *data, size_t item_size, uint8_t *count, size_t k)
{
    if (packets == nullptr || count == nullptr) {
        hal_errno = HAL_ERR_NULL_POINTER;
        return -1;
    }
    // This also catches an empty array, so the subtraction for last can't go below zero.
    if (k >= *count) {
        hal_errno = HAL_ERR_UNSPECIFIED;
        return -1;
    }
    const size_t last = *count - 1u;
    // Filling the hole from the end costs one copy but changes the order, so a caller walking the
    // array must look at slot k again.
    if (k != last) {
        packets[k] = packets[last];
        if (data != nullptr) {
            uint8_t *bytes = static_cast<uint8_t *>(data);
            memcpy(bytes + k * item_size, bytes + last * item_size, item_size);
        }
    }
    --*count;
    return 0;
}

int rx_first_channel(const rx_packet *p)
{
    for (const antenna_info &a : p->antenna)
        if (a.received)
            return a.channel;
    return -1;
}
