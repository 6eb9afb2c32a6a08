/*
 * The AES block cipher (FIPS-197), decryption of single 16-byte blocks only: the boards encrypt
 * their fine timestamps block by block with a per-board key, without chaining or padding.
 */
#ifndef MULTIBOARD_AES_H
#define MULTIBOARD_AES_H

#include <stdint.h>

#define AES_BLOCK_SIZE 16
#define AES_MAX_ROUND_KEY_WORDS 60

/* Round keys hold the bytes of a block as four big-endian 32-bit words. The decryption schedule
 * is that of the equivalent inverse cipher. nr is 0 while no key was accepted. */
struct aes_context {
    uint32_t erk[AES_MAX_ROUND_KEY_WORDS];
    uint32_t drk[AES_MAX_ROUND_KEY_WORDS];
    int nr;
};

/* Expands a key of 128, 192 or 256 bits into both schedules: 0, or 1 for another length (the
 * context then decrypts nothing). The first call builds the process-wide tables; neither they
 * nor a context are locked, so one thread at a time. */
int aes_key_schedule(aes_context *ctx, const uint8_t *key, int bits);
/* Decrypts one block; in and out may be the same buffer. Without an accepted key, out is zero. */
void aes_decrypt_block(const aes_context *ctx, const uint8_t in[AES_BLOCK_SIZE], uint8_t out[AES_BLOCK_SIZE]);

#endif
