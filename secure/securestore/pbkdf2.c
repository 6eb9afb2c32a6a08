/*
 * Derives a key of any length from a password by PBKDF2 over HMAC-SHA256, one 32-byte block per
 * counter value. The password is keyed once, and the rewind in hmac_sha256_final lets that context
 * serve each iteration.
 */
#include "pbkdf2.h"

#include "hmac_sha256.h"

#include <openssl/crypto.h>

#include <string.h>

void pbkdf2_hmac_sha256(const uint8_t *password, size_t password_length, const uint8_t *salt,
                        size_t salt_length, uint32_t iterations, uint8_t *output, size_t output_length)
{
    /* Returns without a result code and leaves output unwritten, so the caller must rule these
       cases out. */
    if (password == NULL || salt == NULL || output == NULL || iterations == 0)
        return;
    hmac_sha256_context keyed;
    hmac_sha256_init(&keyed, password, password_length);
    uint8_t u[SHA256_SIZE], t[SHA256_SIZE];
    for (uint32_t counter = 1; output_length > 0; ++counter) {
        uint8_t be[4] = {(uint8_t)(counter >> 24), (uint8_t)(counter >> 16), (uint8_t)(counter >> 8),
                         (uint8_t)counter};
        hmac_sha256_update(&keyed, salt, salt_length);
        hmac_sha256_update(&keyed, be, sizeof be);
        hmac_sha256_final(&keyed, u);
        /* The first MAC is iteration one, so the loop starts at 1. */
        memcpy(t, u, sizeof t);
        for (uint32_t i = 1; i < iterations; ++i) {
            hmac_sha256_update(&keyed, u, sizeof u);
            hmac_sha256_final(&keyed, u);
            for (int k = 0; k < SHA256_SIZE; ++k)
                t[k] ^= u[k];
        }
        /* The last block may be cut: 40 bytes take 32, then 8. */
        size_t take = output_length < SHA256_SIZE ? output_length : SHA256_SIZE;
        memcpy(output, t, take);
        output += take;
        output_length -= take;
    }
    hmac_sha256_wipe(&keyed);
    /* Not a memset: a clear of what is never read again is a dead store the compiler drops. */
    OPENSSL_cleanse(u, sizeof u);
    OPENSSL_cleanse(t, sizeof t);
}
