/* ssto_upload: upload files and token files, which reach securestore encrypted under a key
 * derived from the upload password: IV (16 bytes), then AES-256-CBC of the BE payload length,
 * the payload, its SHA-256 and padding. Decrypted into a block buffer laid out as a stored block
 * (payload length word at 76, payload at 80, data length at 72, digest at 32).
 *
 * Everything found wrong after decryption (padding, length word, digest) gives one message and
 * one result: the sender learns nothing of which, so the decryption cannot be used as an
 * oracle. Results: 0, 19 no password, 22. */
#ifndef SSTO_UPLOAD_H
#define SSTO_UPLOAD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SSTO_UPLOAD_SALT "__BRIMEL__"
#define SSTO_TOKEN_SALT "__VASIR__"
#define SSTO_UPLOAD_ITERATIONS 8192
#define SSTO_UPLOAD_MIN 53

typedef struct ssto_password ssto_password;

/* The key comes from the kept upload password and the salt; out needs 76 + (length - 16) bytes. */
int ssto_upload_decrypt(const ssto_password *password, const char *salt, const uint8_t *file, size_t length,
                        uint8_t *out, size_t out_size, size_t *data_length);

#ifdef __cplusplus
}
#endif
#endif
