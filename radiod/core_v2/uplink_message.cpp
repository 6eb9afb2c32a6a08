/*
 * Turns a received packet into a protobuf-c uplink held in one caller-owned record.
 * uplink_message_build picks the LoRa or GFSK builder by modulation; each fills the packet data,
 * then one radio per receiving antenna, and finally links the parts into the container. The links
 * are plain pointers into the record and the packet, so both must stay in place and unchanged
 * until the container is packed, and a copied record would still point into the first one.
 */
#include "uplink_message.h"

#include <string.h>

#include "api_codec.h"
#include "hal_convert.h"
#include "log.h"

namespace {

/* Radio ids hold six 4-bit fields: IF chain, chip, 0, board, antenna of the station, 0. */
constexpr unsigned RADIO_ID_FIELD_BITS = 4;
constexpr uint32_t RADIO_ID_FIELD_MASK = 0x0f;

// An unknown status returns false and leaves *out alone. Callers store the result in has_crc, so
// the field is then omitted instead of carrying a wrong value.
bool crc_status(uint32_t status, Proto__Uplink__CRCStatus *out)
{
    switch (status) {
    case STAT_CRC_OK: *out = PROTO__UPLINK__CRCSTATUS__CRC_OK; return true;
    case STAT_CRC_BAD: *out = PROTO__UPLINK__CRCSTATUS__CRC_ERROR; return true;
    case STAT_NO_CRC: *out = PROTO__UPLINK__CRCSTATUS__CRC_NONE; return true;
    default: return false;
    }
}

void localize(const antenna_info &a, bool fts_decrypt, Proto__Lora__Uplink__Radio__Localization *l)
{
    // Also wipes what an earlier build left in a reused record, which the early return below
    // relies on.
    proto__lora__uplink__radio__localization__init(l);
    l->has_rssi = 1;
    l->rssi = a.rssi_signal;
    l->has_standard_deviation = 1;
    l->standard_deviation = a.std_dev;
    l->has_frequency_offset = 1;
    l->frequency_offset = a.freq_offset;
    l->has_status = 1;
    l->status = a.fts_status;
    if (!a.fts_valid)
        return;
    if (fts_decrypt) {
        // The timestamp is a oneof: packing goes by the case, so it must be set together with the
        // matching member.
        l->nanoseconds_case = PROTO__LORA__UPLINK__RADIO__LOCALIZATION__NANOSECONDS_DECRYPTED;
        l->decrypted = a.fts_ns;
    } else {
        l->nanoseconds_case = PROTO__LORA__UPLINK__RADIO__LOCALIZATION__NANOSECONDS_ENCRYPTED;
        // protobuf-c's byte fields are not const, but packing only reads them. The block is not
        // copied and still belongs to the packet.
        l->encrypted.data = const_cast<uint8_t *>(a.fts_encrypted);
        l->encrypted.len = FTS_BLOCK_SIZE;
    }
    l->has_version = 1;
    l->version = a.fts_version;
    l->has_delta_alternate = 1;
    l->delta_alternate = a.delta_alternate;
}

void build_lora(const rx_packet *p, size_t board, bool fts_decrypt, const uplink_radio_time times[RX_ANTENNAS],
                uplink_message *m)
{
    proto__lora__uplink__init(&m->lora);
    Proto__Lora__Uplink__Data *d = &m->lora_data;
    proto__lora__uplink__data__init(d);
    d->payload.data = const_cast<uint8_t *>(p->payload);
    d->payload.len = p->size;
    d->has_frequency = 1;
    d->frequency = p->freq_hz;
    d->has_crc = crc_status(p->status, &d->crc);
    d->has_bandwidth = api_lora_bandwidth(p->bandwidth, &d->bandwidth);
    d->has_spreading_factor = api_spreading_factor(p->datarate, &d->spreading_factor);
    // Code rates 1 to 4 map to the enum from 0 up, so 1 becomes 0; any other value leaves the
    // field out.
    if (p->coderate >= 1 && p->coderate <= 4) {
        d->has_coding_rate = 1;
        d->coding_rate = static_cast<Proto__Lora__CodingRate>(p->coderate - 1);
    }
    // n counts radios, i counts antennas. If only antenna 1 received, radio 0 is filled from
    // times[1] and the id names antenna 1.
    size_t n = 0;
    for (unsigned i = 0; i < RX_ANTENNAS; ++i) {
        const antenna_info &a = p->antenna[i];
        if (!a.received)
            continue;
        Proto__Lora__Uplink__Radio *r = &m->lora_radio[n];
        Proto__Lora__Uplink__Radio__Demodulator *dm = &m->lora_demodulator[n];
        proto__lora__uplink__radio__init(r);
        proto__lora__uplink__radio__demodulator__init(dm);
        proto__lora__snr__init(&m->snr[n]);
        // Copies the caller's message with its descriptor, so the caller must have initialised it.
        m->time[n] = times[i].time;
        dm->counter = times[i].counter;
        dm->time = &m->time[n];
        dm->has_rssi = 1;
        dm->rssi = a.rssi;
        m->snr[n].snr = a.snr;
        dm->snr = &m->snr[n];
        r->radio_id = uplink_radio_id(board, i, a.channel);
        r->demodulator = dm;
        // fts_present decides whether there is a localization at all, fts_valid only whether it
        // holds a time.
        if (a.fts_present) {
            localize(a, fts_decrypt, &m->localization[n]);
            r->localization = &m->localization[n];
        }
        m->lora_radios[n++] = r;
    }
    m->lora.data = d;
    m->lora.n_radios = n;
    m->lora.radios = m->lora_radios;
    m->container.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_LORA;
    m->container.lora = &m->lora;
}

// Follows build_lora, but without SNR, localization or coding rate. It uses the same time array,
// which is fine because a build fills one kind of uplink only.
void build_gfsk(const rx_packet *p, size_t board, const uplink_radio_time times[RX_ANTENNAS], uplink_message *m)
{
    proto__gfsk__uplink__init(&m->gfsk);
    Proto__Gfsk__Uplink__Data *d = &m->gfsk_data;
    proto__gfsk__uplink__data__init(d);
    d->payload.data = const_cast<uint8_t *>(p->payload);
    d->payload.len = p->size;
    d->has_frequency = 1;
    d->frequency = p->freq_hz;
    d->has_crc = crc_status(p->status, &d->crc);
    d->has_bandwidth = api_gfsk_bandwidth(p->bandwidth, &d->bandwidth);
    // A datarate of 0 counts as unknown and is left off the wire.
    d->has_bitrate = p->datarate != 0;
    d->bitrate = p->datarate;
    size_t n = 0;
    for (unsigned i = 0; i < RX_ANTENNAS; ++i) {
        const antenna_info &a = p->antenna[i];
        if (!a.received)
            continue;
        Proto__Gfsk__Uplink__Radio *r = &m->gfsk_radio[n];
        Proto__Gfsk__Uplink__Radio__Demodulator *dm = &m->gfsk_demodulator[n];
        proto__gfsk__uplink__radio__init(r);
        proto__gfsk__uplink__radio__demodulator__init(dm);
        m->time[n] = times[i].time;
        dm->counter = times[i].counter;
        dm->time = &m->time[n];
        dm->has_rssi = 1;
        dm->rssi = a.rssi;
        r->radio_id = uplink_radio_id(board, i, a.channel);
        r->demodulator = dm;
        m->gfsk_radios[n++] = r;
    }
    m->gfsk.data = d;
    m->gfsk.n_radios = n;
    m->gfsk.radios = m->gfsk_radios;
    m->container.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_GFSK;
    m->container.gfsk = &m->gfsk;
}

} // namespace

// Board 1, antenna 0, channel 9 gives the fields 9, 0, 0, 1, 2, 0 and so 0x021009. A field holds 0
// to 15, so the station antenna fits up to board 7, antenna 1, which is 15.
uint32_t uplink_radio_id(size_t board, unsigned antenna, uint8_t channel)
{
    const uint32_t fields[] = {channel & RADIO_ID_FIELD_MASK, static_cast<uint32_t>(channel >> 4), 0,
                               static_cast<uint32_t>(board), static_cast<uint32_t>(2 * board + antenna), 0};
    uint32_t id = 0;
    // Field i lands at bit 4 x i, so the array runs from the lowest digit up and its zeros keep
    // the places. core_tx_chain_of reads the antenna back from field 4, so the order must not
    // change.
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i)
        id |= (fields[i] & RADIO_ID_FIELD_MASK) << (RADIO_ID_FIELD_BITS * i);
    return id;
}

int uplink_message_build(const rx_packet *p, size_t board, bool fts_decrypt, uint32_t message_id,
                         const uplink_radio_time times[RX_ANTENNAS], uplink_message *m)
{
    // Refused before m is touched, so after -1 the record holds nothing that may be packed.
    if (p->modulation != MOD_LORA && p->modulation != MOD_FSK) {
        LOG(LOG_ERR, "Unsupported modulation");
        return -1;
    }
    proto__uplink__container__init(&m->container);
    if (p->modulation == MOD_LORA) {
        build_lora(p, board, fts_decrypt, times, m);
        // Set after the builder, whose init of the uplink would reset the id to 0.
        m->lora.message_id = message_id;
    } else {
        build_gfsk(p, board, times, m);
        m->gfsk.message_id = message_id;
    }
    return 0;
}
