/* ssto_password: the upload password, kept in the password sector and in memory, and the keys
 * derived from it for upload and token files. Results: 0, 19 no password, 22, or the medium's. */
#ifndef SSTO_PASSWORD_H
#define SSTO_PASSWORD_H

#include "ssto_media.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ssto_password {
    uint8_t bytes[SSTO_PASSWORD_MAX];
    size_t length; /* 0: no password */
} ssto_password;

/* Stores the password (SSTO_PASSWORD_MIN to SSTO_PASSWORD_MAX bytes) and keeps it; the caller's
 * copy is cleared once it is stored. */
int ssto_password_set(ssto_password *kept, const ssto_media *media, uint8_t *password, size_t length);
/* The stored password; none kept after a failure. */
int ssto_password_load(ssto_password *kept, const ssto_media *media);
/* PBKDF2-HMAC-SHA256 of the password with the salt, SSTO_UPLOAD_ITERATIONS iterations. */
int ssto_password_derive_key(const ssto_password *kept, const char *salt, size_t salt_length, uint8_t *key,
                             size_t key_length);

#ifdef __cplusplus
}
#endif
#endif
