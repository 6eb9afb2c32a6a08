/* sha256: SHA-256 (FIPS 180-4). */
#ifndef SECURE_SHA256_H
#define SECURE_SHA256_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHA256_SIZE 32
#define SHA256_BLOCK_SIZE 64

typedef struct sha256_context {
    uint32_t state[8];
    uint64_t length; /* bytes hashed so far */
    uint8_t block[SHA256_BLOCK_SIZE];
    size_t used;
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
