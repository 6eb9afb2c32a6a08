/*
 * Converts between the packet structures of the HAL and the protobuf messages of the API, and
 * prepares beacon packets. Uplinks are counted, built into a container by api_build_uplink and
 * sent one at a time. Downlinks go from the received container through downlink_read into a
 * tx_packet, and a request that is read but cannot be carried out is answered with a status
 * through api_refuse. The message and transmission ids stored in the packet let
 * api_send_transmission_status report on it later. Beacons skip the API: beacon_schedule_next
 * builds one and queues it when none is waiting.
 */
#include "convert.h"

#include <math.h>
#include <string.h>

#include "api_codec.h"
#include "beacon.h"
#include "downlink.h"


/* The chip's preamble field is 16 bits wide. */
#define API_PREAMBLE_MAX 65535u

/* ---- radio id, CRC, coordinates ---- */

uint32_t radio_id_pack(const uint8_t fields[RADIO_ID_FIELDS])
{
    // Each field takes four bits, the first one lowest, so a value above 15 loses its upper bits.
    // Fields {3, 0, 1, 0, 0, 0} give 3 + (1 << 8) = 0x103.
    uint32_t id = 0;
    for (unsigned i = 0; i < RADIO_ID_FIELDS; i++)
        id |= (uint32_t)(fields[i] & 0x0f) << (4 * i);
    return id;
}

// Reverses radio_id_pack: 0x103 gives back 3, 0, 1 and zeros.
void radio_id_unpack(uint32_t id, uint8_t fields[RADIO_ID_FIELDS])
{
    for (unsigned i = 0; i < RADIO_ID_FIELDS; i++)
        fields[i] = (uint8_t)((id >> (4 * i)) & 0x0f);
}

/* ---- time ---- */

int api_counter_to_time(core *c, uint32_t counter, Proto__Time__Time *time)
{
    // Both clock conversions are passed as callbacks on the same counter value, one for TAI and
    // one for UTC.
    return api_time_of_counter(
        time, [&](struct timespec *t) { return clock_core_counter_to_tai(c, counter, t); },
        [&](struct timespec *t) { return clock_core_counter_to_utc(c, counter, t); });
}

/* ---- uplinks ---- */

static bool api_crc_status(uint8_t status, Proto__Uplink__CRCStatus *out)
{
    // An unknown status returns false and leaves the output alone; the callers store the result as
    // has_crc, so the field is then marked absent.
    switch (status) {
    case STAT_CRC_OK: *out = PROTO__UPLINK__CRCSTATUS__CRC_OK; return true;
    case STAT_CRC_BAD: *out = PROTO__UPLINK__CRCSTATUS__CRC_ERROR; return true;
    case STAT_NO_CRC: *out = PROTO__UPLINK__CRCSTATUS__CRC_NONE; return true;
    default: return false;
    }
}

// Links the parts of the message by pointers inside m, and the payload by a pointer into the
// packet. The packet must therefore outlive the message, and m must stay where it is until it has
// been sent.
int api_build_uplink(core *c, const rx_packet *p, api_uplink_message *m)
{
    if (p->modulation != MOD_LORA && p->modulation != MOD_FSK) {
        LOG(LOG_ERR, "Unsupported modulation");
        return -1;
    }
    // The length is cut to the size of the payload buffer, so an oversized value cannot make the
    // encoder read past it.
    uint16_t size = p->size <= LGW_PKT_PAYLOAD_SIZE ? p->size : LGW_PKT_PAYLOAD_SIZE;
    uint8_t fields[RADIO_ID_FIELDS] = {p->if_chain, 0, p->rf_chain, 0, 0, 0};
    // Without a time the packet is given up before a message id is drawn, so no id is used for it.
    if (api_counter_to_time(c, p->count_us, &m->time) < 0)
        return -1;
    proto__uplink__container__init(&m->container);
    uint32_t message_id = api_next_message_id(c);
    if (p->modulation == MOD_LORA) {
        // The init calls reset whole structures to their defaults and so have to come before any
        // field is set.
        proto__lora__uplink__init(&m->lora);
        proto__lora__uplink__data__init(&m->lora_data);
        proto__lora__uplink__radio__init(&m->lora_radio);
        proto__lora__uplink__radio__demodulator__init(&m->lora_demodulator);
        proto__lora__snr__init(&m->snr);
        Proto__Lora__Uplink__Data *d = &m->lora_data;
        d->payload.data = (uint8_t *)p->payload;
        d->payload.len = size;
        d->has_frequency = 1;
        d->frequency = p->freq_hz;
        d->has_crc = api_crc_status(p->status, &d->crc);
        d->has_bandwidth = api_lora_bandwidth(p->bandwidth, &d->bandwidth);
        d->has_spreading_factor = api_spreading_factor(p->datarate, &d->spreading_factor);
        if (p->coderate >= CR_LORA_4_5 && p->coderate <= CR_LORA_4_8) {
            d->has_coding_rate = 1;
            // The API numbers the coding rates one lower than the HAL, so CR_LORA_4_5, which is 1,
            // becomes 0. A rate outside the range stays absent.
            d->coding_rate = (Proto__Lora__CodingRate)(p->coderate - 1);
        }
        m->snr.snr = p->snr;
        m->snr.has_max = 1;
        m->snr.max = p->snr_max;
        m->snr.has_min = 1;
        m->snr.min = p->snr_min;
        m->lora_demodulator.counter = p->count_us;
        m->lora_demodulator.has_rssi = 1;
        m->lora_demodulator.rssi = p->rssi;
        m->lora_demodulator.time = &m->time;
        m->lora_demodulator.snr = &m->snr;
        m->lora_radio.radio_id = radio_id_pack(fields);
        m->lora_radio.demodulator = &m->lora_demodulator;
        m->lora_radios[0] = &m->lora_radio;
        m->lora.message_id = message_id;
        m->lora.data = d;
        m->lora.n_radios = 1;
        m->lora.radios = m->lora_radios;
        m->container.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_LORA;
        m->container.lora = &m->lora;
    } else {
        proto__gfsk__uplink__init(&m->gfsk);
        proto__gfsk__uplink__data__init(&m->gfsk_data);
        proto__gfsk__uplink__radio__init(&m->gfsk_radio);
        proto__gfsk__uplink__radio__demodulator__init(&m->gfsk_demodulator);
        Proto__Gfsk__Uplink__Data *d = &m->gfsk_data;
        d->payload.data = (uint8_t *)p->payload;
        d->payload.len = size;
        d->has_frequency = 1;
        d->frequency = p->freq_hz;
        d->has_crc = api_crc_status(p->status, &d->crc);
        d->has_bandwidth = api_gfsk_bandwidth(p->bandwidth, &d->bandwidth);
        // A datarate of 0 is reported as no bit rate at all.
        d->has_bitrate = p->datarate != 0;
        d->bitrate = p->datarate;
        m->gfsk_demodulator.counter = p->count_us;
        m->gfsk_demodulator.has_rssi = 1;
        m->gfsk_demodulator.rssi = p->rssi;
        m->gfsk_demodulator.time = &m->time;
        m->gfsk_radio.radio_id = radio_id_pack(fields);
        m->gfsk_radio.demodulator = &m->gfsk_demodulator;
        m->gfsk_radios[0] = &m->gfsk_radio;
        m->gfsk.message_id = message_id;
        m->gfsk.data = d;
        m->gfsk.n_radios = 1;
        m->gfsk.radios = m->gfsk_radios;
        m->container.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_GFSK;
        m->container.gfsk = &m->gfsk;
    }
    return 0;
}

// Returns -1 if at least one packet failed, but only after all have been tried. A count of 0
// returns 0 without touching packets, which may then be NULL.
int api_send_uplinks(core *c, const rx_packet *packets, int count)
{
    int result = 0;
    for (int i = 0; i < count; i++) {
        const rx_packet *p = &packets[i];
        const uplink_crc crc = p->status == STAT_CRC_OK    ? UPLINK_CRC_OK
                               : p->status == STAT_CRC_BAD ? UPLINK_CRC_BAD
                                                           : UPLINK_CRC_NONE;
        // Counted before the conversion, so packets that are lost afterwards are in the statistics
        // too. Any status other than CRC good or bad counts as having no CRC.
        statistic_count_uplink(c->statistic, p->size, crc);
        /* A packet that cannot be converted or sent is lost alone; the
         * packets read with it in the same poll still go out. */
        api_uplink_message m;
        if (api_build_uplink(c, p, &m) < 0 || api_send_uplink_container(c, &m.container) < 0)
            result = -1;
    }
    return result;
}

/* ---- downlinks ---- */

static int api_refuse(core *c, uint32_t message_id, uint32_t transmission_id, int status)
{
    // Reports the refusal and returns -1, so that a caller can report and fail in one statement.
    api_send_transmission_event(c, message_id, transmission_id, status, API_NO_POWER);
    return -1;
}

/* The request, read and checked by the core, into the small-cell HAL's packet. */
static int api_downlink_to_packet(core *c, const downlink_params *r, tx_packet *packet, jit_packet_type *type)
{
    packet->modulation = r->modulation == DOWNLINK_MOD_FSK ? MOD_FSK : MOD_LORA;
    packet->message_id = r->message_id;
    if (r->size)
        memcpy(packet->payload, r->payload, r->size);
    packet->size = (uint16_t)r->size;
    packet->preamble = r->preamble;
    packet->no_crc = r->no_crc;
    packet->no_header = r->no_header;
    packet->invert_polarity = r->invert_pol;
    packet->freq_hz = r->freq_hz;
    packet->bandwidth = (uint8_t)r->bandwidth;
    packet->datarate = r->datarate;
    packet->coderate = (uint8_t)r->coderate;
    packet->rf_power = r->rf_power;
    if (r->modulation == DOWNLINK_MOD_FSK) {
        /* The request gives the deviation in Hz, the radio takes kHz. */
        uint32_t deviation_khz = (r->f_dev_hz + 500) / 1000;
        // Rounding goes to the nearest kHz: 25400 Hz gives 25 and 25500 gives 26. The limit is
        // also tested in Hz, because a value just above the maximum would round down to it, and
        // one near the top of 32 bits would wrap when 500 is added.
        if (r->f_dev_hz > 1000u * TX_FREQ_DEVIATION_MAX || deviation_khz < TX_FREQ_DEVIATION_MIN ||
            deviation_khz > TX_FREQ_DEVIATION_MAX) {
            LOG(LOG_ERR, "Unsupported frequency deviation: %u Hz", r->f_dev_hz);
            return api_refuse(c, r->message_id, r->transmission_id, API_TX_STATUS_BAD_TRANSMISSION_FORMAT);
        }
        packet->freq_deviation = (uint8_t)deviation_khz;
    }
    packet->rf_chain = 0;
    packet->transmission_id = r->transmission_id;
    *type = r->type;
    // Class C goes out at once and needs no counter; count_us keeps the 0 from the caller's
    // memset.
    if (r->type == JIT_PKT_TYPE_DOWNLINK_CLASS_C) {
        packet->tx_mode = IMMEDIATE;
        return 0;
    }
    packet->tx_mode = TIMESTAMPED;
    packet->count_us = r->counter;
    // For class B the counter from the request is replaced by one computed from its time. A
    // negative result is the negated status code, so -result is what gets reported.
    if (r->type == JIT_PKT_TYPE_DOWNLINK_CLASS_B) {
        int result = api_time_to_counter(c, r->time, &packet->count_us);
        if (result < 0)
            return api_refuse(c, r->message_id, r->transmission_id, -result);
    }
    return 0;
}

int api_convert_downlink(core *c, Proto__Downlink__Container *container, tx_packet *packet, jit_packet_type *type)
{
    // Clears the fields that not every request sets, such as the deviation of a LoRa packet.
    memset(packet, 0, sizeof(*packet));
    downlink_params request;
    downlink_refusal refusal;
    int result = downlink_read(container, LGW_PKT_PAYLOAD_SIZE, LGW_PKT_PAYLOAD_SIZE, &request, &refusal);
    if (result == -1)
        api_refuse(c, refusal.message_id, refusal.transmission_id, refusal.status);
    else if (result == 0)
        result = api_downlink_to_packet(c, &request, packet, type);
    // Takes ownership of the container: it is freed on success and failure alike, after the
    // payload has been copied into the packet. The caller must not use it afterwards.
    proto__downlink__container__free_unpacked(container, NULL);
    return result < 0 ? -1 : 0;
}

int api_receive_downlink(core *c, tx_packet *packet, jit_packet_type *type)
{
    Proto__Downlink__Container *container = api_receive_downlink_container(c);
    // Nothing was received, so there is no request to answer and no status is sent.
    if (!container)
        return -1;
    return api_convert_downlink(c, container, packet, type);
}

void api_send_transmission_status(core *c, const tx_packet *packet, downlink_status code)
{
    api_send_downlink_status(c, packet->message_id, packet->transmission_id, code, packet->rf_power,
                             packet->rf_power_used);
}

/* ---- beacon ---- */

void beacon_build_packet(const beacon_config *b, double antenna_gain, double insertion_loss, uint32_t t,
                         int *descriptor, tx_packet *packet)
{
    // The clearing comes first because beacon_packet_fill adds to the fields set here. The counter
    // is left at 0 for the caller to fill in.
    memset(packet, 0, sizeof(*packet));
    packet->tx_mode = ON_GPS;
    packet->modulation = MOD_LORA;
    packet->invert_polarity = false;
    beacon_packet_fill(b, antenna_gain, insertion_loss, t, descriptor, packet);
}

int beacon_schedule_next(core *c, struct jit_queue *queue)
{
    /* Touched only by the beacon thread. */
    static int beacon_descriptor = BEACON_DESCRIPTOR_NETID;
    // At most one beacon waits in the queue; until it has left, further calls do nothing and
    // succeed.
    if (jit_queue_beacon_count(queue) != 0)
        return 0;
    uint32_t t = 0, counter = 0;
    const int slot = clock_next_beacon_slot(c, c->config->beacon.period, &t, &counter);
    // A positive slot result means there is no beacon to schedule now and is not an error; a
    // negative one is passed on as -1. Only 0 goes on to use t and counter.
    if (slot != 0)
        return slot > 0 ? 0 : -1;
    tx_packet packet;
    beacon_build_packet(&c->config->beacon, c->config->core->antenna_gain, c->config->core->insertion_loss, t,
                        &beacon_descriptor, &packet);
    // Set after the build, which clears the whole packet.
    packet.count_us = counter;
    if (jit_enqueue(c, queue, &packet, JIT_PKT_TYPE_BEACON) != 0) {
        LOG(LOG_ERR, "Failed to enqueue beacon");
        return -1;
    }
    LOG(LOG_INFO, "The next beacon has been scheduled");
    return 0;
}
