/* sha256: SHA-256 (FIPS 180-4), computed by libcrypto. */
#ifndef SECURE_SHA256_H
#define SECURE_SHA256_H

#include <openssl/sha.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHA256_SIZE 32
#define SHA256_BLOCK_SIZE 64

typedef struct sha256_context {
    SHA256_CTX state; /* a plain value: copied to keep a state, cleared to forget it */
} sha256_context;

void sha256_init(sha256_context *context);
/* A length of 0 or less does nothing. */
void sha256_update(sha256_context *context, const uint8_t *data, long length);
void sha256_final(sha256_context *context, uint8_t digest[SHA256_SIZE]);
void sha256_digest(const uint8_t *data, long length, uint8_t digest[SHA256_SIZE]);

#ifdef __cplusplus
}
#endif
#endif
