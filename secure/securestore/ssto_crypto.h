/* ssto_crypto: securestore's device keys and what it does with them: AES-256-CBC under the
 * encryption key with the layout's four-word IVs, HMAC-SHA256 signatures under the sign key
 * (one-shot or streamed), and constant-time comparison. The keys come from the secure monitor
 * at run time and are never stored. Results: 0, 9 bad signature, 22, 95 keys not loaded. */
#ifndef SSTO_CRYPTO_H
#define SSTO_CRYPTO_H

#include "aes.h"
#include "hmac_sha256.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SSTO_KEY_SIZE 32

typedef struct ssto_keys {
    aes_context encryption;
    hmac_sha256_context sign; /* keyed once; its final restores the keyed state */
    int loaded;
} ssto_keys;

#define SSTO_MONITOR_DEVICE_WORDS 0xBF001000u
#define SSTO_ENCRYPTION_KEY_OFFSET 32u
#define SSTO_SIGN_KEY_OFFSET 64u
/* Word 0 of a monitor answer for a function the board does not offer (the other words 0). */
#define SSTO_MONITOR_NOT_OFFERED 0xFFFFFFFFu
#define SSTO_E_NOT_OFFERED 38

/* count bytes (a multiple of 16) of the monitor's function id from byte offset on, 16 a call.
 * An answer that says the function is not offered gives 38: it is no key material. */
int ssto_crypto_monitor_get(uint32_t id, uint32_t offset, uint8_t *place, size_t count);
/* The device keys from the monitor, once; fetched again after a failure. A board whose monitor
 * offers no device words gives 38 and no keys: the store then serves nothing. */
int ssto_crypto_get_keys(ssto_keys *keys);

/* Takes the two 32-byte device keys (as the monitor hands them out). */
int ssto_crypto_load_keys(ssto_keys *keys, const uint8_t encryption[SSTO_KEY_SIZE],
                          const uint8_t sign[SSTO_KEY_SIZE]);
void ssto_crypto_forget_keys(ssto_keys *keys);

/* The IV of the layout: four little-endian words a, a, b, b. */
void ssto_crypto_iv(uint8_t iv[16], uint32_t a, uint32_t b);

/* length a multiple of 16; in place allowed. */
int ssto_crypto_encrypt(const ssto_keys *keys, const uint8_t *in, uint8_t *out, size_t length,
                        const uint8_t iv[16]);
int ssto_crypto_decrypt(const ssto_keys *keys, const uint8_t *in, uint8_t *out, size_t length,
                        const uint8_t iv[16]);
int ssto_crypto_sign(ssto_keys *keys, const uint8_t *data, size_t length, uint8_t mac[32]);
/* 0 when the MAC of data equals expected, else 9; the comparison takes the same time wherever
 * the MACs differ. */
int ssto_crypto_check(ssto_keys *keys, const uint8_t *data, size_t length, const uint8_t expected[32]);

/* 0 when equal, 22 when not; every byte is looked at. */
int ssto_crypto_compare(const uint8_t *a, const uint8_t *b, size_t length);

#ifdef __cplusplus
}
#endif
#endif
