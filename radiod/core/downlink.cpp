/*
 * Turns a decoded downlink container into a flat parameter record, or into a refusal holding the
 * ids and status to publish. downlink_read picks the modulation, checks what both message kinds
 * share, then hands over to the LoRa or FSK reader for the radio fields, and last derives the
 * packet type from the timing. The shared checks must come first, because the readers index the
 * first configuration without testing that it exists. A separate function maps transmission
 * results to event statuses.
 */
#include "downlink.h"

#include <math.h>
#include <string.h>

#include "api.h"
#include "log.h"

/* The HALs' codes, the same in every HAL of this tree. */
enum { DOWNLINK_BW_500K = 1, DOWNLINK_BW_250K = 2, DOWNLINK_BW_125K = 3 };
enum { DOWNLINK_DR_SF7 = 2 };

// Always returns -1, so a check can fill the refusal and leave its function in one return
// statement.
static int downlink_refuse(downlink_refusal *refusal, uint32_t message_id, uint32_t transmission_id, int status,
                           const char *why)
{
    if (why) /* null: the caller logged the refusal with its details */
        LOG(LOG_ERR, "%s", why);
    refusal->message_id = message_id;
    refusal->transmission_id = transmission_id;
    refusal->status = status;
    return -1;
}

/* The requested power must be a number that fits the signed byte of the HAL. */
static bool downlink_power(protobuf_c_boolean has_power, float power, int8_t *out)
{
    if (!has_power) {
        *out = 0;
        // An absent power is accepted as 0, so the output alone does not tell it from an explicit
        // 0.
        return true;
    }
    // NaN would pass both comparisons below, since they are false for it, and converting it to an
    // integer is undefined.
    if (!isfinite(power))
        return false;
    // Cutting the fraction before the range test lets 127.9 through as 127 and -128.5 as -128,
    // while 128.0 is refused.
    float t = truncf(power);
    if (t < INT8_MIN || t > INT8_MAX)
        return false;
    *out = (int8_t)t;
    return true;
}

/* The preamble as the request gives it (32 bits on the wire) must fit the chip's 16-bit field:
 * narrowing it would turn -1 into 65535 symbols, a transmitter keyed for minutes. */
static bool downlink_preamble(uint32_t preamble, uint16_t *out)
{
    // The test runs on the full 32 bits: 65535 passes, 65536 is refused and leaves *out untouched.
    if (preamble > DOWNLINK_PREAMBLE_MAX) {
        LOG(LOG_ERR, "Unsupported preamble: %u symbols", preamble);
        return false;
    }
    *out = (uint16_t)preamble;
    return true;
}

static int downlink_read_lora(const Proto__Lora__Downlink *d, uint32_t tid, downlink_params *r,
                              downlink_refusal *refusal)
{
    // Relies on downlink_read having refused messages without exactly one configuration.
    const Proto__Lora__Downlink__Configuration *conf = d->configurations[0];
    if (!downlink_preamble(d->preamble, &r->preamble))
        return downlink_refuse(refusal, r->message_id, tid, DOWNLINK_REFUSED_BAD_TRANSMISSION_FORMAT, NULL);
    // The message says whether the CRC is on and the record whether it is off, hence the negation.
    r->no_crc = !d->crc_enabled;
    r->no_header = d->header_disabled;
    r->invert_pol = d->polarity_inverted;
    r->radio_id = conf->radio_id;
    r->freq_hz = conf->frequency;
    switch (api_wire_enum(conf->bandwidth)) {
    case PROTO__LORA__BANDWIDTH__BW_125K: r->bandwidth = DOWNLINK_BW_125K; break;
    case PROTO__LORA__BANDWIDTH__BW_250K: r->bandwidth = DOWNLINK_BW_250K; break;
    case PROTO__LORA__BANDWIDTH__BW_500K: r->bandwidth = DOWNLINK_BW_500K; break;
    default:
        return downlink_refuse(refusal, r->message_id, tid, DOWNLINK_REFUSED_BAD_TRANSMISSION_FORMAT,
                               "Unsupported bandwidth");
    }
    // As unsigned, a negative enum value becomes a large number, so the single upper bound below
    // rejects both ends.
    unsigned sf = (unsigned)api_wire_enum(conf->spreading_factor);
    if (sf > 5)
        return downlink_refuse(refusal, r->message_id, tid, DOWNLINK_REFUSED_BAD_TRANSMISSION_FORMAT,
                               "Unsupported spreading factor");
    // The code has one bit per spreading factor: enum value 0 gives 2, value 1 gives 4 and value 5
    // gives 64.
    r->datarate = DOWNLINK_DR_SF7 << sf;
    if (!downlink_power(conf->has_power, conf->power, &r->rf_power)) {
        LOG(LOG_ERR, "Invalid power: %g", (double)conf->power);
        return downlink_refuse(refusal, r->message_id, tid, DOWNLINK_REFUSED_BAD_POWER, NULL);
    }
    unsigned cr = (unsigned)api_wire_enum(conf->coding_rate);
    if (cr > 3)
        return downlink_refuse(refusal, r->message_id, tid, DOWNLINK_REFUSED_BAD_TRANSMISSION_FORMAT,
                               "Unsupported coding rate");
    // Enum values 0 to 3 become the codes 1 to 4.
    r->coderate = cr + 1;
    return 0;
}

static int downlink_read_gfsk(const Proto__Gfsk__Downlink *d, uint32_t tid, downlink_params *r,
                              downlink_refusal *refusal)
{
    const Proto__Gfsk__Downlink__Configuration *conf = d->configurations[0];
    if (!downlink_preamble(d->preamble, &r->preamble))
        return downlink_refuse(refusal, r->message_id, tid, DOWNLINK_REFUSED_BAD_TRANSMISSION_FORMAT, NULL);
    // Only the explicit disabled value turns the CRC off; other values leave it on.
    r->no_crc = api_wire_enum(d->crc) == PROTO__GFSK__CRCTYPE__CRC_DISABLED;
    r->no_header = d->length_fixed;
    r->radio_id = conf->radio_id;
    r->freq_hz = conf->frequency;
    // For FSK this field holds the bit rate itself, not a code; bandwidth and coderate keep the
    // zero set by downlink_read.
    r->datarate = conf->bitrate;
    r->f_dev_hz = conf->frequency_deviation;
    if (!downlink_power(conf->has_power, conf->power, &r->rf_power)) {
        LOG(LOG_ERR, "Invalid power: %g", (double)conf->power);
        return downlink_refuse(refusal, r->message_id, tid, DOWNLINK_REFUSED_BAD_POWER, NULL);
    }
    return 0;
}

/* What the LoRa and FSK messages share, read the same way. */
typedef struct downlink_envelope {
    uint32_t required;
    size_t n_configurations;
    size_t n_timings;
    ProtobufCBinaryData payload;
    Proto__Downlink__Timing **timings;
} downlink_envelope;

// A template because the two messages are distinct generated types with the same field names. It
// also stores the message id in the record, so that the refusals that follow can name the message.
template <class D> static downlink_envelope downlink_envelope_of(const D *d, downlink_params *r)
{
    downlink_envelope e = {d->required_transmissions, d->n_configurations, 0, d->payload, NULL};
    r->message_id = d->message_id;
    // Without a configuration the timings stay null with a count of 0, and downlink_read refuses
    // the missing configuration before it looks at timings.
    if (e.n_configurations) {
        e.timings = d->configurations[0]->timings;
        e.n_timings = d->configurations[0]->n_timings;
    }
    return e;
}

int downlink_read(const Proto__Downlink__Container *container, size_t lora_max, size_t fsk_max,
                  downlink_params *r, downlink_refusal *refusal)
{
    // Fields that a modulation or timing does not set must read as zero or null, for instance
    // r->time outside CLASS_B.
    memset(r, 0, sizeof(*r));
    memset(refusal, 0, sizeof(*refusal));
    downlink_envelope e;
    size_t payload_max;
    if (container->messages_case == PROTO__DOWNLINK__CONTAINER__MESSAGES_LORA) {
        r->modulation = DOWNLINK_MOD_LORA;
        e = downlink_envelope_of(container->lora, r);
        payload_max = lora_max;
    } else if (container->messages_case == PROTO__DOWNLINK__CONTAINER__MESSAGES_GFSK) {
        r->modulation = DOWNLINK_MOD_FSK;
        e = downlink_envelope_of(container->gfsk, r);
        payload_max = fsk_max;
    } else {
        LOG(LOG_ERR, "Unsupported modulation");
        // No message id has been read at this point, so the refusal stays zeroed and there is
        // nothing to publish.
        return -2;
    }
    ProtobufCBinaryData payload = e.payload;
    uint32_t required = e.required;
    size_t n_configurations = e.n_configurations, n_timings = e.n_timings;
    Proto__Downlink__Timing **timings = e.timings;
    uint32_t id = r->message_id;
    /* A payload the radio cannot carry is refused whole, never cut short: the HAL's 8-bit size
     * would wrap. */
    if (payload.len > payload_max) {
        LOG(LOG_ERR, "Payload too long: %zu bytes", payload.len);
        return downlink_refuse(refusal, id, 0, DOWNLINK_REFUSED_BAD_MESSAGE_FORMAT, NULL);
    }
    // Borrowed, not copied: the container must outlive the record, and the same holds for r->time.
    r->payload = payload.data;
    r->size = payload.len;
    // From here to the encoding check, refusals carry transmission id 0, because no single timing
    // has been settled on yet.
    if (required != 1)
        return downlink_refuse(refusal, id, 0, DOWNLINK_REFUSED_BAD_MESSAGE_FORMAT,
                               "Unsupported multiple required transmissions");
    if (n_configurations == 0)
        return downlink_refuse(refusal, id, 0, DOWNLINK_REFUSED_BAD_MESSAGE_FORMAT, "No configuration defined");
    if (n_configurations > 1)
        return downlink_refuse(refusal, id, 0, DOWNLINK_REFUSED_BAD_MESSAGE_FORMAT,
                               "Unsupported multiple configurations");
    if (n_timings == 0)
        return downlink_refuse(refusal, id, 0, DOWNLINK_REFUSED_BAD_MESSAGE_FORMAT, "No timing defined");
    if (n_timings > 1)
        return downlink_refuse(refusal, id, 0, DOWNLINK_REFUSED_BAD_MESSAGE_FORMAT, "Unsupported multiple timings");
    // The modulation test comes first because container->gfsk is the valid member only for an FSK
    // message.
    if (r->modulation == DOWNLINK_MOD_FSK &&
        api_wire_enum(container->gfsk->encoding) != PROTO__GFSK__ENCODING_TYPE__ENC_WHITENING)
        return downlink_refuse(refusal, id, 0, DOWNLINK_REFUSED_BAD_MESSAGE_FORMAT,
                               "Unsupported encoding, only whitening encoding is supported");
    // The counts checked above guarantee one configuration with one timing, so index 0 exists.
    const Proto__Downlink__Timing *timing = timings[0];
    uint32_t tid = timing->transmission_id;
    int result = r->modulation == DOWNLINK_MOD_LORA ? downlink_read_lora(container->lora, tid, r, refusal)
                                                    : downlink_read_gfsk(container->gfsk, tid, r, refusal);
    // The reader has already filled the refusal, using the transmission id passed to it.
    if (result < 0)
        return result;
    r->transmission_id = tid;
    if (timing->priority == 0)
        return downlink_refuse(refusal, id, tid, DOWNLINK_REFUSED_BAD_TRANSMISSION_FORMAT, "Invalid priority");
    // The timing selects the type: a counter gives CLASS_A and a time gives CLASS_B. CLASS_B is
    // set only with a non-null time, so code handling that type can rely on the pointer.
    if (timing->timing_case == PROTO__DOWNLINK__TIMING__TIMING_COUNTER) {
        r->counter = timing->counter;
        r->type = JIT_PKT_TYPE_DOWNLINK_CLASS_A;
    } else if (timing->timing_case == PROTO__DOWNLINK__TIMING__TIMING_TIME && timing->time) {
        r->time = timing->time;
        r->type = JIT_PKT_TYPE_DOWNLINK_CLASS_B;
    } else {
        r->type = JIT_PKT_TYPE_DOWNLINK_CLASS_C;
    }
    return 0;
}

int api_transmission_status_of(downlink_status code)
{
    // Several results share a status: too late and too early both give 7, and both collisions give
    // 9. Codes without a case become the general failure. Statuses 3 to 5 do not come from here,
    // as they match the refusals of downlink_read.
    switch (code) {
    case DOWNLINK_TOO_LATE:
    case DOWNLINK_TOO_EARLY: return API_TX_STATUS_BAD_TIMING;
    case DOWNLINK_COLLISION_PACKET:
    case DOWNLINK_COLLISION_BEACON: return API_TX_STATUS_SCHEDULING_FAILED;
    case DOWNLINK_TX_FREQ: return API_TX_STATUS_BAD_FREQUENCY;
    case DOWNLINK_GPS_UNLOCKED: return API_TX_STATUS_GPS_UNLOCKED;
    case DOWNLINK_TRANSMITTED: return API_TX_STATUS_TRANSMITTED;
    case DOWNLINK_CHANNEL_BUSY: return API_TX_STATUS_CHANNEL_BUSY;
    case DOWNLINK_NOT_SYNCHRONIZED: return API_TX_STATUS_NOT_SYNCHRONIZED;
    default: return API_TX_STATUS_FAILED;
    }
}
