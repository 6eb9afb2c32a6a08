/* rng_source: random bytes from the secure monitor's true random generator (source 3), from two
 * software generators that must be seeded first (1 xorshift128, 2 AES-128 counter mode), or from
 * the monitor with a software generator as fallback (4 over 2, 5 over 1), and 0, which has none.
 * Results (ose_result.h): 0, OSE_E_NO_MEMORY the source cannot deliver (unseeded, an unusable
 * monitor word, a short seed), OSE_E_INVALID invalid request, OSE_E_NOT_SUPPORTED not offered, or
 * the kernel's error of the monitor call.
 * Process-wide state, single thread. */
#ifndef RNG_SOURCE_H
#define RNG_SOURCE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum rng_source_id {
    RNG_SOURCE_NONE = 0,
    RNG_SOURCE_XORSHIFT = 1,
    RNG_SOURCE_AES_CTR = 2,
    RNG_SOURCE_MONITOR = 3,
    RNG_SOURCE_MONITOR_ELSE_AES_CTR = 4,
    RNG_SOURCE_MONITOR_ELSE_XORSHIFT = 5,
};

/* The monitor's true random function: four words a call. */
#define RNG_SOURCE_SMC_RANDOM 0xBF001001u
#define RNG_SOURCE_AES_CTR_MAX 65536

int rng_source_get(int source, uint8_t *buffer, size_t length);
int rng_source_seed(int source, const uint8_t *seed, size_t length);
int rng_source_auto(int generator, uint8_t *buffer, size_t length);

#ifdef __cplusplus
}
#endif
#endif
