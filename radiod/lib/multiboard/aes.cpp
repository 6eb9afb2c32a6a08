#include "aes.h"

#include <string.h>

namespace {

uint8_t sbox[256];
uint8_t inv_sbox[256];
uint32_t rcon[10];
/* Reverse tables: InvSubBytes and InvMixColumns of one byte in one lookup. */
uint32_t rt[4][256];
/* InvMixColumns of one byte without substitution, for the decryption round keys. */
uint32_t km[4][256];
bool tables_ready = false;

uint8_t xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

uint8_t gmul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    while (b) {
        if (b & 1)
            r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

uint32_t rotr8(uint32_t x) { return (x >> 8) | (x << 24); }

uint32_t inv_mix_word(uint8_t b)
{
    return (static_cast<uint32_t>(gmul(b, 0x0E)) << 24) | (static_cast<uint32_t>(gmul(b, 0x09)) << 16) |
           (static_cast<uint32_t>(gmul(b, 0x0D)) << 8) | gmul(b, 0x0B);
}

/* Built from the field arithmetic rather than stored, so no table can be mistyped. */
void build_tables()
{
    uint8_t pow[256], log[256];
    uint8_t x = 1;
    for (int i = 0; i < 256; ++i) {
        pow[i] = x;
        log[x] = static_cast<uint8_t>(i);
        x = static_cast<uint8_t>(x ^ xtime(x)); /* times 3, a generator */
    }
    for (int i = 0; i < 256; ++i) {
        uint8_t inv = i ? pow[255 - log[i]] : 0;
        uint8_t s = inv;
        uint8_t y = inv;
        for (int k = 0; k < 4; ++k) {
            y = static_cast<uint8_t>((y << 1) | (y >> 7));
            s ^= y;
        }
        s ^= 0x63;
        sbox[i] = s;
        inv_sbox[s] = static_cast<uint8_t>(i);
    }
    uint8_t r = 1;
    for (int i = 0; i < 10; ++i) {
        rcon[i] = static_cast<uint32_t>(r) << 24;
        r = xtime(r);
    }
    for (int i = 0; i < 256; ++i) {
        uint32_t w = inv_mix_word(inv_sbox[i]);
        uint32_t m = inv_mix_word(static_cast<uint8_t>(i));
        for (int k = 0; k < 4; ++k) {
            rt[k][i] = w;
            km[k][i] = m;
            w = rotr8(w);
            m = rotr8(m);
        }
    }
    tables_ready = true;
}

uint32_t load_be(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void store_be(uint8_t *p, uint32_t w)
{
    p[0] = static_cast<uint8_t>(w >> 24);
    p[1] = static_cast<uint8_t>(w >> 16);
    p[2] = static_cast<uint8_t>(w >> 8);
    p[3] = static_cast<uint8_t>(w);
}

uint32_t sub_word(uint32_t w)
{
    return (static_cast<uint32_t>(sbox[w >> 24]) << 24) | (static_cast<uint32_t>(sbox[(w >> 16) & 0xFF]) << 16) |
           (static_cast<uint32_t>(sbox[(w >> 8) & 0xFF]) << 8) | sbox[w & 0xFF];
}

uint32_t inv_mix(uint32_t w)
{
    return km[0][w >> 24] ^ km[1][(w >> 16) & 0xFF] ^ km[2][(w >> 8) & 0xFF] ^ km[3][w & 0xFF];
}

} // namespace

int aes_key_schedule(aes_context *ctx, const uint8_t *key, int bits)
{
    if (ctx == nullptr)
        return 1;
    memset(ctx, 0, sizeof *ctx);
    if (key == nullptr || (bits != 128 && bits != 192 && bits != 256))
        return 1;
    if (!tables_ready)
        build_tables();
    const int nk = bits / 32;
    const int nr = nk + 6;
    const int total = 4 * (nr + 1);
    for (int i = 0; i < nk; ++i)
        ctx->erk[i] = load_be(key + 4 * i);
    for (int i = nk; i < total; ++i) {
        uint32_t t = ctx->erk[i - 1];
        if (i % nk == 0)
            t = sub_word((t << 8) | (t >> 24)) ^ rcon[i / nk - 1];
        else if (nk > 6 && i % nk == 4)
            t = sub_word(t);
        ctx->erk[i] = ctx->erk[i - nk] ^ t;
    }
    for (int round = 0; round <= nr; ++round)
        for (int c = 0; c < 4; ++c) {
            uint32_t w = ctx->erk[4 * (nr - round) + c];
            ctx->drk[4 * round + c] = (round == 0 || round == nr) ? w : inv_mix(w);
        }
    ctx->nr = nr;
    return 0;
}

void aes_decrypt_block(const aes_context *ctx, const uint8_t in[AES_BLOCK_SIZE], uint8_t out[AES_BLOCK_SIZE])
{
    if (ctx == nullptr || ctx->nr == 0 || !tables_ready) {
        memset(out, 0, AES_BLOCK_SIZE);
        return;
    }
    const uint32_t *rk = ctx->drk;
    uint32_t s[4], t[4];
    for (int c = 0; c < 4; ++c)
        s[c] = load_be(in + 4 * c) ^ rk[c];
    for (int round = 1; round < ctx->nr; ++round) {
        rk += 4;
        /* InvShiftRows: row r of column c comes from column c - r. */
        for (int c = 0; c < 4; ++c)
            t[c] = rt[0][s[c] >> 24] ^ rt[1][(s[(c + 3) & 3] >> 16) & 0xFF] ^ rt[2][(s[(c + 2) & 3] >> 8) & 0xFF] ^
                   rt[3][s[(c + 1) & 3] & 0xFF] ^ rk[c];
        memcpy(s, t, sizeof s);
    }
    rk += 4;
    for (int c = 0; c < 4; ++c)
        t[c] = ((static_cast<uint32_t>(inv_sbox[s[c] >> 24]) << 24) |
                (static_cast<uint32_t>(inv_sbox[(s[(c + 3) & 3] >> 16) & 0xFF]) << 16) |
                (static_cast<uint32_t>(inv_sbox[(s[(c + 2) & 3] >> 8) & 0xFF]) << 8) |
                inv_sbox[s[(c + 1) & 3] & 0xFF]) ^
               rk[c];
    for (int c = 0; c < 4; ++c)
        store_be(out + 4 * c, t[c]);
}
