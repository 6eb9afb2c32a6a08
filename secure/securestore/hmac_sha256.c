/*
 * Computes HMAC-SHA256 by hashing the key's two pads once and keeping both resulting states, so a
 * message costs no further work on the key. Init must come first; updates then feed the running
 * inner hash, and final passes its digest through a copy of the outer state. Final also rewinds
 * the inner hash, which leaves the context ready for another message. The context stays
 * key-dependent until it is wiped, which the one-shot function does itself.
 */
#include "hmac_sha256.h"

#include <openssl/crypto.h>

#include <string.h>

/* A clear that the compiler may not drop as a dead store. */
static void hmac_sha256_clear(void *p, size_t length)
{
    volatile uint8_t *v = p;
    while (length--)
        *v++ = 0;
}

void hmac_sha256_init(hmac_sha256_context *context, const uint8_t *key, size_t key_length)
{
    uint8_t block[SHA256_BLOCK_SIZE] = {0};
    /* A 64-byte key is used as it is and a shorter one keeps the zeros behind it; a 65-byte key
       becomes its 32-byte digest and 32 zeros. An empty key is not read. */
    if (key_length > SHA256_BLOCK_SIZE)
        sha256_digest(key, (long)key_length, block);
    else if (key_length > 0)
        memcpy(block, key, key_length);
    uint8_t pad[SHA256_BLOCK_SIZE];
    for (int i = 0; i < SHA256_BLOCK_SIZE; ++i)
        pad[i] = block[i] ^ 0x36;
    sha256_init(&context->inner_start);
    sha256_update(&context->inner_start, pad, sizeof pad);
    for (int i = 0; i < SHA256_BLOCK_SIZE; ++i)
        pad[i] = block[i] ^ 0x5c;
    sha256_init(&context->outer_start);
    sha256_update(&context->outer_start, pad, sizeof pad);
    context->inner = context->inner_start;
    hmac_sha256_clear(block, sizeof block);
    hmac_sha256_clear(pad, sizeof pad);
}

void hmac_sha256_update(hmac_sha256_context *context, const uint8_t *data, size_t length)
{
    /* sha256_update takes a long: feed very long inputs in slices. */
    while (length > 0) {
        size_t slice = length > 0x40000000u ? 0x40000000u : length;
        sha256_update(&context->inner, data, (long)slice);
        data += slice;
        length -= slice;
    }
}

void hmac_sha256_final(hmac_sha256_context *context, uint8_t mac[SHA256_SIZE])
{
    uint8_t inner[SHA256_SIZE];
    sha256_final(&context->inner, inner);
    /* The outer state is finished in a copy, since outer_start must serve the next message too. */
    sha256_context outer = context->outer_start;
    sha256_update(&outer, inner, sizeof inner);
    sha256_final(&outer, mac);
    context->inner = context->inner_start;
    hmac_sha256_clear(&outer, sizeof outer);
}

void hmac_sha256(const uint8_t *key, size_t key_length, const uint8_t *message, size_t length,
                 uint8_t mac[SHA256_SIZE])
{
    hmac_sha256_context c;
    hmac_sha256_init(&c, key, key_length);
    hmac_sha256_update(&c, message, length);
    hmac_sha256_final(&c, mac);
    hmac_sha256_wipe(&c);
}

int hmac_sha256_equal(const uint8_t *a, const uint8_t *b, size_t length)
{
    return CRYPTO_memcmp(a, b, length) == 0;
}

void hmac_sha256_wipe(hmac_sha256_context *context)
{
    hmac_sha256_clear(context, sizeof *context);
}
