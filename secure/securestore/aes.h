/* aes: AES (FIPS-197) with 128-, 192- and 256-bit keys, and the CBC mode (SP 800-38A).
 * One context serves both directions. Computed by libcrypto (constant-time, on the processor's
 * AES instructions where it has them); the context holds the key, the library's key schedules
 * are kept apart and made again only for another key. */
#ifndef SECURE_AES_H
#define SECURE_AES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AES_BLOCK_SIZE 16
#define AES_MAX_ROUNDS 14
#define AES_MAX_KEY_SIZE 32

typedef struct aes_context {
    uint32_t rounds; /* 10, 12 or 14 */
    uint8_t key[AES_MAX_KEY_SIZE]; /* the key's bytes, zeros behind a shorter one */
} aes_context;

/* 0, or 22 for a missing context or key or key bits other than 128, 192, 256. */
int aes_setkey(aes_context *context, const uint8_t *key, unsigned key_bits);
/* One block; a missing argument or a context without a key stops the program. */
void aes_encrypt(const aes_context *context, const uint8_t input[16], uint8_t output[16]);
void aes_decrypt(const aes_context *context, const uint8_t input[16], uint8_t output[16]);
/* length a multiple of 16; input and output may be the same buffer; iv is not changed (to go on
 * with a chain, pass the previous call's last ciphertext block). */
void aes_cbc_encrypt(const aes_context *context, const uint8_t *input, uint8_t *output, size_t length,
                     const uint8_t iv[16]);
void aes_cbc_decrypt(const aes_context *context, const uint8_t *input, uint8_t *output, size_t length,
                     const uint8_t iv[16]);
/* Clears the context, and the library's key schedule of its key where one is kept. */
void aes_wipe(aes_context *context);

#ifdef __cplusplus
}
#endif
#endif
