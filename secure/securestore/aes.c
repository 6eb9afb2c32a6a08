#include "aes.h"

#include "log.h"

#include <string.h>

static const uint8_t aes_sbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

static uint8_t aes_inverse_sbox[256];
static int aes_inverse_ready;

static void aes_build_inverse(void)
{
    if (aes_inverse_ready)
        return;
    for (int i = 0; i < 256; ++i)
        aes_inverse_sbox[aes_sbox[i]] = (uint8_t)i;
    aes_inverse_ready = 1;
}

static uint8_t aes_xtime(uint8_t x)
{
    return (uint8_t)((x << 1) ^ ((x >> 7) * 0x1b));
}

int aes_setkey(aes_context *context, const uint8_t *key, unsigned key_bits)
{
    if (context == NULL || key == NULL || (key_bits != 128 && key_bits != 192 && key_bits != 256))
        return 22;
    aes_build_inverse();
    unsigned nk = key_bits / 32;
    context->rounds = nk + 6;
    unsigned words = 4 * (context->rounds + 1);
    uint8_t *w = context->round_keys;
    memcpy(w, key, 4 * nk);
    uint8_t rcon = 1;
    for (unsigned i = nk; i < words; ++i) {
        uint8_t t[4];
        memcpy(t, w + 4 * (i - 1), 4);
        if (i % nk == 0) {
            uint8_t first = t[0];
            t[0] = (uint8_t)(aes_sbox[t[1]] ^ rcon);
            t[1] = aes_sbox[t[2]];
            t[2] = aes_sbox[t[3]];
            t[3] = aes_sbox[first];
            rcon = aes_xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            for (int k = 0; k < 4; ++k)
                t[k] = aes_sbox[t[k]];
        }
        for (int k = 0; k < 4; ++k)
            w[4 * i + k] = w[4 * (i - nk) + k] ^ t[k];
    }
    return 0;
}

static void aes_add_round_key(uint8_t s[16], const uint8_t *k)
{
    for (int i = 0; i < 16; ++i)
        s[i] ^= k[i];
}

/* The state is column-major as in FIPS-197: byte r + 4c is row r of column c. */
static void aes_shift_rows(uint8_t s[16], int inverse)
{
    uint8_t t[16];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            int from = inverse ? (c - r + 4) % 4 : (c + r) % 4;
            t[r + 4 * c] = s[r + 4 * from];
        }
    memcpy(s, t, 16);
}

/* The inverse is the forward mix after a pre-step (FIPS-197's matrices: {0e,0b,0d,09} equals
 * {02,03,01,01} times {05,00,04,00}), so both stay on xtime alone. */
static void aes_mix_columns(uint8_t s[16], int inverse)
{
    for (int c = 0; c < 4; ++c) {
        uint8_t *a = s + 4 * c;
        if (inverse) {
            uint8_t u = aes_xtime(aes_xtime((uint8_t)(a[0] ^ a[2])));
            uint8_t v = aes_xtime(aes_xtime((uint8_t)(a[1] ^ a[3])));
            a[0] ^= u;
            a[1] ^= v;
            a[2] ^= u;
            a[3] ^= v;
        }
        uint8_t t = a[0] ^ a[1] ^ a[2] ^ a[3], first = a[0];
        a[0] ^= t ^ aes_xtime((uint8_t)(a[0] ^ a[1]));
        a[1] ^= t ^ aes_xtime((uint8_t)(a[1] ^ a[2]));
        a[2] ^= t ^ aes_xtime((uint8_t)(a[2] ^ a[3]));
        a[3] ^= t ^ aes_xtime((uint8_t)(a[3] ^ first));
    }
}

void aes_encrypt(const aes_context *context, const uint8_t input[16], uint8_t output[16])
{
    LOG_ASSERT(context != NULL && input != NULL && output != NULL);
    LOG_ASSERT(context->rounds >= 10 && context->rounds < 16);
    uint8_t s[16];
    memcpy(s, input, 16);
    aes_add_round_key(s, context->round_keys);
    for (uint32_t round = 1; round <= context->rounds; ++round) {
        for (int i = 0; i < 16; ++i)
            s[i] = aes_sbox[s[i]];
        aes_shift_rows(s, 0);
        if (round != context->rounds)
            aes_mix_columns(s, 0);
        aes_add_round_key(s, context->round_keys + 16 * round);
    }
    memcpy(output, s, 16);
}

void aes_decrypt(const aes_context *context, const uint8_t input[16], uint8_t output[16])
{
    LOG_ASSERT(context != NULL && input != NULL && output != NULL);
    LOG_ASSERT(context->rounds >= 10 && context->rounds < 16);
    uint8_t s[16];
    memcpy(s, input, 16);
    aes_add_round_key(s, context->round_keys + 16 * context->rounds);
    for (uint32_t round = context->rounds; round-- > 0;) {
        aes_shift_rows(s, 1);
        for (int i = 0; i < 16; ++i)
            s[i] = aes_inverse_sbox[s[i]];
        aes_add_round_key(s, context->round_keys + 16 * round);
        if (round != 0)
            aes_mix_columns(s, 1);
    }
    memcpy(output, s, 16);
}

void aes_cbc_encrypt(const aes_context *context, const uint8_t *input, uint8_t *output, size_t length,
                     const uint8_t iv[16])
{
    uint8_t chain[16];
    memcpy(chain, iv, 16);
    for (size_t at = 0; at + 16 <= length; at += 16) {
        for (int i = 0; i < 16; ++i)
            chain[i] ^= input[at + i];
        aes_encrypt(context, chain, chain);
        memcpy(output + at, chain, 16);
    }
}

void aes_cbc_decrypt(const aes_context *context, const uint8_t *input, uint8_t *output, size_t length,
                     const uint8_t iv[16])
{
    uint8_t chain[16], next[16], plain[16];
    memcpy(chain, iv, 16);
    for (size_t at = 0; at + 16 <= length; at += 16) {
        memcpy(next, input + at, 16); /* input and output may be one buffer */
        aes_decrypt(context, next, plain);
        for (int i = 0; i < 16; ++i)
            output[at + i] = plain[i] ^ chain[i];
        memcpy(chain, next, 16);
    }
}
