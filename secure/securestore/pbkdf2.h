/* pbkdf2: PBKDF2 with HMAC-SHA256 (RFC 8018). Block counter big-endian from 1; a final partial
 * block is cut. A missing password, salt or output, or 0 iterations, produce nothing. */
#ifndef SECURE_PBKDF2_H
#define SECURE_PBKDF2_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void pbkdf2_hmac_sha256(const uint8_t *password, size_t password_length, const uint8_t *salt,
                        size_t salt_length, uint32_t iterations, uint8_t *output, size_t output_length);

#ifdef __cplusplus
}
#endif
#endif
