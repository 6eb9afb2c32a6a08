/* The SX1301's receive FIFO to the published uplink, as radiod-vnta's uplink thread takes it: each
 * entry (a header, the payload and its metadata, as the chip hands them) decoded by the HAL with the
 * IF and RF chains of a configuration, then built into the radio API's uplink container and packed.
 * The first bytes choose the standard LoRa chain's bandwidth and spreading factor, the FSK bit rate
 * and the RSSI offsets; the rest are FIFO entries back to back. Oracle: the packed uplink unpacks,
 * and carries the packet's payload and frequency. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "convert.h"
#include "fuzz_core.h"
#include "loragw_hal.h"

#include "protos/uplink-container.pb-c.h"

namespace {

core *fuzz_rx_core;

/* Radios at 867.5 and 868.5 MHz, eight multi-SF channels, the standard LoRa and the FSK channel. */
void configure(FuzzedDataProvider &in)
{
    static const uint8_t bandwidths[] = {BW_125KHZ, BW_250KHZ, BW_500KHZ};
    for (uint8_t r = 0; r < LGW_RF_CHAIN_NB; r++) {
        rxrf_config rf = {};
        rf.enable = true;
        rf.freq_hz = r == 0 ? 867500000 : 868500000;
        rf.type = LGW_RADIO_TYPE_SX1257;
        rf.tx_enable = r == 0;
        rf.tx_notch_freq = 129000;
        rf.rssi_offset = in.ConsumeFloatingPointInRange<float>(-256.0f, 256.0f);
        rf.rssi_calib_offset = in.ConsumeFloatingPointInRange<float>(-256.0f, 256.0f);
        concentrator_set_rf_chain(r, &rf);
    }
    for (uint8_t c = 0; c < LGW_IF_CHAIN_NB; c++) {
        rxif_config f = {};
        f.enable = in.ConsumeIntegralInRange<int>(0, 7) != 0;
        f.rf_chain = c % 2;
        f.freq_hz = -400000 + 100000 * (c % 8);
        if (c == LGW_IF_CHAIN_NB - 2) {
            f.bandwidth = bandwidths[in.ConsumeIntegralInRange<size_t>(0, 2)];
            f.datarate = DR_LORA_SF7 << in.ConsumeIntegralInRange<int>(0, 5);
            f.freq_hz = 0;
        } else if (c == LGW_IF_CHAIN_NB - 1) {
            f.bandwidth = BW_125KHZ;
            f.datarate = in.ConsumeIntegralInRange<uint32_t>(DR_FSK_MIN, DR_FSK_MAX);
            f.freq_hz = 300000;
        }
        concentrator_set_if_chain(c, &f);
    }
}

void publish(const rx_packet *p)
{
    api_uplink_message m;
    if (api_build_uplink(fuzz_rx_core, p, &m) != 0)
        return;
    std::string packed(proto__uplink__container__get_packed_size(&m.container), '\0');
    proto__uplink__container__pack(&m.container, reinterpret_cast<uint8_t *>(&packed[0]));
    Proto__Uplink__Container *u =
        proto__uplink__container__unpack(NULL, packed.size(), reinterpret_cast<const uint8_t *>(packed.data()));
    if (!u) {
        fprintf(stderr, "fuzz: the uplink published for a FIFO entry does not unpack\n");
        abort();
    }
    const ProtobufCBinaryData *payload = NULL;
    uint32_t frequency = 0;
    if (u->messages_case == PROTO__UPLINK__CONTAINER__MESSAGES_LORA && u->lora->data) {
        payload = &u->lora->data->payload;
        frequency = u->lora->data->frequency;
    } else if (u->messages_case == PROTO__UPLINK__CONTAINER__MESSAGES_GFSK && u->gfsk->data) {
        payload = &u->gfsk->data->payload;
        frequency = u->gfsk->data->frequency;
    }
    if (!payload || payload->len != p->size || (p->size && memcmp(payload->data, p->payload, p->size) != 0) ||
        frequency != p->freq_hz) {
        fprintf(stderr, "fuzz: the uplink does not carry the packet's payload and frequency\n");
        abort();
    }
    proto__uplink__container__free_unpacked(u, NULL);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/fuzz-radiod-rx-fifo.XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        abort();
    }
    fuzz_rx_core = fuzz_core_new(std::string(dir) + "/radiod.json");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    configure(in);
    /* At most as many entries as the FIFO holds, as the HAL reads it. */
    for (int entry = 0; entry < 16 && in.remaining_bytes() >= RX_FIFO_HEADER_SIZE; entry++) {
        uint8_t header[RX_FIFO_HEADER_SIZE];
        in.ConsumeData(header, sizeof header);
        uint8_t burst[LGW_PKT_PAYLOAD_SIZE + RX_METADATA_SIZE] = {};
        in.ConsumeData(burst, header[4] + RX_METADATA_SIZE);
        rx_packet p;
        memset(&p, 0, sizeof p);
        const int r = concentrator_rx_decode(header, burst, &p);
        if (r < 0)
            break;
        if (r == 0)
            publish(&p);
    }
    return 0;
}
