/*
 * Hands out random bytes by source number through rng_source_get, which switches to the monitor
 * call or to one of two generators held in static state. A generator refuses with OSE_E_NO_MEMORY
 * until a seed clears its unseeded flag, and delivering bytes moves its state on. The combined
 * sources run rng_source_auto: the monitor first, then the generator, and if that is still
 * unseeded, a seed made of uptime readings and one more try.
 */
#include "rng_source.h"

#include "aes.h"
#include "kernel.h"
#include "ose_result.h"

#include <string.h>

static struct {
    uint32_t s[4]; /* s[0] newest, s[3] oldest */
    int unseeded;
} rng_xorshift = {{0, 0, 0, 0}, 1};

static struct {
    uint8_t counter[16];
    aes_context key;
    int unseeded;
} rng_aes_ctr = {{0}, {0, {0}}, 1};

static uint32_t rng_xorshift_step(void)
{
    /* t takes the oldest word before the shift below overwrites it. From s = {0, 0, 0, 1}: t is 1
       ^ 2048 = 2049, s0 is 0, and the new s[0] is 2049 ^ 8 = 2057. */
    uint32_t t = rng_xorshift.s[3] ^ (rng_xorshift.s[3] << 11);
    rng_xorshift.s[3] = rng_xorshift.s[2];
    rng_xorshift.s[2] = rng_xorshift.s[1];
    rng_xorshift.s[1] = rng_xorshift.s[0];
    uint32_t s0 = rng_xorshift.s[0];
    rng_xorshift.s[0] = s0 ^ (s0 >> 19) ^ t ^ (t >> 8);
    return rng_xorshift.s[0];
}

static int rng_xorshift_get(uint8_t *buffer, size_t length)
{
    if (rng_xorshift.unseeded)
        return OSE_E_NO_MEMORY;
    if (buffer == NULL)
        return OSE_E_INVALID;
    /* An aligned buffer of whole words uses one step for 4 bytes; otherwise each byte takes the
       low 8 bits of its own step. So 8 aligned bytes cost 2 steps, but 7 bytes cost 7. */
    if ((uintptr_t)buffer % 4 == 0 && length % 4 == 0) {
        for (size_t i = 0; i < length; i += 4) {
            uint32_t word = rng_xorshift_step();
            memcpy(buffer + i, &word, 4);
        }
    } else {
        for (size_t i = 0; i < length; ++i)
            buffer[i] = (uint8_t)rng_xorshift_step();
    }
    return 0;
}

static void rng_aes_ctr_next(uint8_t out[16])
{
    /* Adds 1 to the counter as a big-endian number: the loop moves to the next byte only after a
       wrap to 0, so an ending 00 FF becomes 01 00. */
    for (int i = 15; i >= 0 && ++rng_aes_ctr.counter[i] == 0; --i)
        ;
    aes_encrypt(&rng_aes_ctr.key, rng_aes_ctr.counter, out);
}

static void rng_aes_ctr_reseed(const uint8_t seed[32])
{
    memcpy(rng_aes_ctr.counter, seed, 16);
    (void)aes_setkey(&rng_aes_ctr.key, seed + 16, 128);
    rng_aes_ctr.unseeded = 0;
}

static int rng_aes_ctr_get(uint8_t *buffer, size_t length)
{
    if (rng_aes_ctr.unseeded)
        return OSE_E_NO_MEMORY;
    if (buffer == NULL || length > RNG_SOURCE_AES_CTR_MAX)
        return OSE_E_INVALID;
    uint8_t scratch[32];
    size_t at = 0;
    /* Whole blocks go straight into the buffer and a short tail goes through scratch: 40 bytes
       take two direct blocks, then 8 bytes of a third. Two further blocks then replace counter and
       key, even for a length of 0. */
    for (; at + 16 <= length; at += 16)
        rng_aes_ctr_next(buffer + at);
    if (at < length) {
        rng_aes_ctr_next(scratch);
        memcpy(buffer + at, scratch, length - at);
    }
    /* Backtracking resistance: what was handed out cannot be recomputed from the new state. */
    rng_aes_ctr_next(scratch);
    rng_aes_ctr_next(scratch + 16);
    rng_aes_ctr_reseed(scratch);
    memset(scratch, 0, sizeof scratch);
    return 0;
}

static int rng_monitor_get(uint8_t *buffer, size_t length)
{
    if (length == 0)
        return 0;
    if (buffer == NULL)
        return OSE_E_INVALID;
    uint32_t in[8] = {0};
    uint32_t out[4] = {0};
    size_t at = 0;
    while (at < length) {
        in[0] = RNG_SOURCE_SMC_RANDOM;
        int status = kernel_smc(in, out);
        if (status != 0)
            return status;
        if (out[0] == 0xFFFFFFFFu)
            return OSE_E_NOT_SUPPORTED;
        /* A zero in any of the four words rejects the whole answer. Bytes of earlier rounds stay
           in the buffer, so its content counts only when the result is 0. */
        if (out[0] == 0 || out[1] == 0 || out[2] == 0 || out[3] == 0)
            return OSE_E_NO_MEMORY;
        for (int i = 0; i < 4 && at < length; ++i) {
            uint8_t word[4] = {(uint8_t)out[i], (uint8_t)(out[i] >> 8), (uint8_t)(out[i] >> 16),
                               (uint8_t)(out[i] >> 24)};
            /* 18 bytes take two calls: 16 from the first, then 2 from the low half of the second's
               word 0. */
            size_t take = length - at < 4 ? length - at : 4;
            memcpy(buffer + at, word, take);
            at += take;
        }
        /* Words 1 to 3 of the next call carry this call's results. */
        in[1] = out[1];
        in[2] = out[2];
        in[3] = out[3];
    }
    return 0;
}

int rng_source_get(int source, uint8_t *buffer, size_t length)
{
    switch (source) {
    case RNG_SOURCE_NONE:
        return OSE_E_NOT_SUPPORTED;
    case RNG_SOURCE_XORSHIFT:
        return rng_xorshift_get(buffer, length);
    case RNG_SOURCE_AES_CTR:
        return rng_aes_ctr_get(buffer, length);
    case RNG_SOURCE_MONITOR:
        return rng_monitor_get(buffer, length);
    case RNG_SOURCE_MONITOR_ELSE_AES_CTR:
        return rng_source_auto(RNG_SOURCE_AES_CTR, buffer, length);
    case RNG_SOURCE_MONITOR_ELSE_XORSHIFT:
        return rng_source_auto(RNG_SOURCE_XORSHIFT, buffer, length);
    default:
        return OSE_E_INVALID;
    }
}

int rng_source_seed(int source, const uint8_t *seed, size_t length)
{
    switch (source) {
    case RNG_SOURCE_NONE:
        return 0;
    case RNG_SOURCE_XORSHIFT:
        if (seed == NULL || length < 16)
            return OSE_E_NO_MEMORY;
        for (int i = 0; i < 4; ++i)
            rng_xorshift.s[i] = (uint32_t)seed[4 * i] | (uint32_t)seed[4 * i + 1] << 8 |
                                (uint32_t)seed[4 * i + 2] << 16 | (uint32_t)seed[4 * i + 3] << 24;
        rng_xorshift.unseeded = 0;
        return 0;
    case RNG_SOURCE_AES_CTR:
        if (seed == NULL || length < 32)
            return OSE_E_NO_MEMORY;
        rng_aes_ctr_reseed(seed);
        return 0;
    default:
        return OSE_E_NOT_SUPPORTED;
    }
}

int rng_source_auto(int generator, uint8_t *buffer, size_t length)
{
    (void)rng_source_get(RNG_SOURCE_NONE, buffer, length);
    if (rng_source_get(RNG_SOURCE_MONITOR, buffer, length) == 0)
        return 0;
    int status = rng_source_get(generator, buffer, length);
    /* Only the unseeded result leads on to seeding; success and an invalid request both end here. */
    if (status != OSE_E_NO_MEMORY)
        return status;
    /* Unseeded: the clock is the one source left; 8 bytes a reading. */
    uint8_t seed[32];
    /* The seed lengths rng_source_seed asks for: 4 * 8 = 32 bytes for counter and key, 2 * 8 = 16
       for the four xorshift words. */
    size_t readings = generator == RNG_SOURCE_AES_CTR ? 4 : 2;
    for (size_t i = 0; i < readings; ++i) {
        uint64_t uptime = 0;
        (void)kernel_uptime_us(&uptime);
        memcpy(seed + 8 * i, &uptime, 8);
    }
    status = rng_source_seed(generator, seed, 8 * readings);
    if (status != 0)
        return status;
    return rng_source_get(generator, buffer, length);
}
