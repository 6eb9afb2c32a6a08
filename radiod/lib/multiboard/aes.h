/*
 * The AES block cipher (FIPS-197), decryption of single 16-byte blocks only: the boards encrypt
 * their fine timestamps block by block with a per-board key, without chaining or padding.
 * Computed by libcrypto.
 */
#ifndef MULTIBOARD_AES_H
#define MULTIBOARD_AES_H

#include <stdint.h>

#define AES_BLOCK_SIZE 16

/* The key and its round count (10, 12 or 14); nr is 0 while no key was accepted. The library's
 * key schedule of the last key used is kept by the decrypting thread. */
struct aes_context {
    uint8_t key[32]; /* zeros behind a shorter key */
    int nr;
};

/* Takes a key of 128, 192 or 256 bits: 0, or 1 for another length (the context then decrypts
 * nothing). A context is not locked: one thread at a time. */
int aes_key_schedule(aes_context *ctx, const uint8_t *key, int bits);
/* Decrypts one block; in and out may be the same buffer. Without an accepted key, out is zero. */
void aes_decrypt_block(const aes_context *ctx, const uint8_t in[AES_BLOCK_SIZE], uint8_t out[AES_BLOCK_SIZE]);

#endif
