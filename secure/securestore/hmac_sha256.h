/* hmac_sha256: HMAC-SHA256 (RFC 2104), one-shot and as a reusable context whose final restores
 * the keyed inner state, so one context checks many messages under one key; and the comparison
 * of two MACs in time that does not depend on where they differ. */
#ifndef SECURE_HMAC_SHA256_H
#define SECURE_HMAC_SHA256_H

#include "sha256.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hmac_sha256_context {
    sha256_context inner;       /* running */
    sha256_context inner_start; /* after the key's inner pad */
    sha256_context outer_start; /* after the key's outer pad */
} hmac_sha256_context;

/* Keys longer than 64 bytes are hashed first. */
void hmac_sha256_init(hmac_sha256_context *context, const uint8_t *key, size_t key_length);
void hmac_sha256_update(hmac_sha256_context *context, const uint8_t *data, size_t length);
void hmac_sha256_final(hmac_sha256_context *context, uint8_t mac[SHA256_SIZE]);
void hmac_sha256(const uint8_t *key, size_t key_length, const uint8_t *message, size_t length,
                 uint8_t mac[SHA256_SIZE]);
/* 1 when the length bytes of a and b are equal; every byte is looked at. */
int hmac_sha256_equal(const uint8_t *a, const uint8_t *b, size_t length);
/* Clears the context's key-dependent states. */
void hmac_sha256_wipe(hmac_sha256_context *context);

#ifdef __cplusplus
}
#endif
#endif
