/*
 * A downlink request as the back-ends share it: the checks of a downlink container that do not
 * depend on the board, and its fields in the HALs' common codes. Each back-end puts the request
 * into its own HAL's packet record, with its own limits, and publishes the refusals.
 */
#ifndef RADIOD_DOWNLINK_H
#define RADIOD_DOWNLINK_H

#include <stddef.h>
#include <stdint.h>

#include "core.h"

#include "protos/downlink-container.pb-c.h"

/* Statuses of a refusal, as the transmission event carries them. */
#define DOWNLINK_REFUSED_BAD_MESSAGE_FORMAT 3
#define DOWNLINK_REFUSED_BAD_TRANSMISSION_FORMAT 4
#define DOWNLINK_REFUSED_BAD_POWER 5

/* The transmission event's statuses. */
#define API_TX_STATUS_TRANSMITTED 0
#define API_TX_STATUS_FAILED 1
#define API_TX_STATUS_BAD_MESSAGE_FORMAT 3
#define API_TX_STATUS_BAD_TRANSMISSION_FORMAT 4
#define API_TX_STATUS_BAD_POWER 5
#define API_TX_STATUS_BAD_FREQUENCY 6
#define API_TX_STATUS_BAD_TIMING 7
#define API_TX_STATUS_GPS_UNLOCKED 8
#define API_TX_STATUS_SCHEDULING_FAILED 9
#define API_TX_STATUS_CHANNEL_BUSY 10
#define API_TX_STATUS_NOT_SYNCHRONIZED 12

enum { DOWNLINK_MOD_LORA = 1, DOWNLINK_MOD_FSK = 2 };

/* The chip's preamble field is 16 bits wide. */
#define DOWNLINK_PREAMBLE_MAX 65535u

typedef struct downlink_params {
    uint32_t modulation; /* DOWNLINK_MOD_ */
    uint32_t message_id;
    uint32_t transmission_id;
    uint32_t radio_id;
    uint32_t freq_hz;
    uint32_t bandwidth; /* LoRa: the HALs' bandwidth code */
    uint32_t datarate;  /* LoRa: the HALs' spreading-factor code; FSK: bit/s */
    uint32_t coderate;  /* LoRa: 1..4 */
    int8_t rf_power;    /* dBm, 0 when the request names none */
    uint16_t preamble;
    bool invert_pol;
    bool no_crc;
    bool no_header;
    uint32_t f_dev_hz; /* FSK */
    const uint8_t *payload; /* inside the container */
    size_t size;
    jit_packet_type type; /* CLASS_A at counter, CLASS_B at time, CLASS_C immediate */
    uint32_t counter;
    const Proto__Time__AccurateContinuousTime *time; /* inside the container, for CLASS_B */
} downlink_params;

/* Why a request was refused: the event to publish. */
typedef struct downlink_refusal {
    uint32_t message_id;
    uint32_t transmission_id;
    int status;
} downlink_refusal;

/*
 * Reads a LoRa or FSK downlink container (not freed) into *request. 0; -1 with *refusal set and
 * one log line; -2 for a container of neither kind, which has no message to answer (logged).
 * payload_max is the largest payload of the modulation (lora_max or fsk_max).
 */
int downlink_read(const Proto__Downlink__Container *container, size_t lora_max, size_t fsk_max,
                  downlink_params *request, downlink_refusal *refusal);

/* The transmission event's status of a back-end's result. */
int api_transmission_status_of(downlink_status code);

#endif
