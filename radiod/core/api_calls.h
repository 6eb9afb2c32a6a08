/*
 * Remote calls: the form of a handler, which the API service finds by service name in its table,
 * and the calls that edit the board model's part of the clone (channels, frequency ranges,
 * listen-before-talk), which the build's board model serves because their records are the
 * model's.
 */
#ifndef RADIOD_API_CALLS_H
#define RADIOD_API_CALLS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <protobuf-c/protobuf-c.h>

#include "core.h"

#include "protos/control-rpc.pb-c.h"

/* Statuses of a remote-call reply. */
#define API_REPLY_OK PROTO__CONTROL__REPLY__STATUS__OK
#define API_REPLY_FAILED PROTO__CONTROL__REPLY__STATUS__FAILED
#define API_REPLY_BAD_REQUEST PROTO__CONTROL__REPLY__STATUS__BAD_REQUEST
#define API_REPLY_NOT_IMPLEMENTED PROTO__CONTROL__REPLY__STATUS__NOT_IMPLEMENTED

/* A reply payload, sent only with status OK. */
typedef struct api_payload {
    uint8_t *data;
    size_t size;
    bool present;
} api_payload;

/* Takes the request payload (empty when none came), fills the reply payload, sets *stop when the
 * daemon must stop once the reply is out; returns the reply status (a request that cannot be
 * decoded is BAD_REQUEST). */
typedef int api_call_handler(core *c, const ProtobufCBinaryData *in, api_payload *out, bool *stop);

api_call_handler api_call_set_channels;
api_call_handler api_call_set_freqranges;
api_call_handler api_call_set_lbt;

#endif
