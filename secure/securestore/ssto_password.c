/*
 * Keeps the upload password in memory in step with its sector on the medium and derives keys from
 * it; a password must be set or loaded before a key can be derived.
 */
#include "ssto_password.h"

#include "pbkdf2.h"
#include "ssto_upload.h"

#include <string.h>

static void ssto_password_wipe(void *p, size_t length)
{
    /* Writing through volatile keeps the compiler from dropping the stores. */
    volatile uint8_t *v = p;
    while (length--)
        *v++ = 0;
}

int ssto_password_set(ssto_password *kept, const ssto_media *media, uint8_t *password, size_t length)
{
    if (kept == NULL)
        return 22;
    /* The write comes first because it also checks the length, which bounds the copy below. If it
       fails, the kept password and the caller's copy are unchanged. */
    int status = ssto_media_password_write(media, password, length);
    if (status != 0)
        return status;
    memcpy(kept->bytes, password, length);
    kept->length = length;
    ssto_password_wipe(password, length);
    return 0;
}

int ssto_password_load(ssto_password *kept, const ssto_media *media)
{
    if (kept == NULL)
        return 22;
    /* Clears everything first, so a shorter password leaves no tail of the previous one. */
    ssto_password_wipe(kept, sizeof *kept);
    size_t length = 0;
    int status = ssto_media_password_read(media, kept->bytes, &length);
    if (status != 0) {
        ssto_password_wipe(kept, sizeof *kept);
        return status;
    }
    kept->length = length;
    return 0;
}

int ssto_password_derive_key(const ssto_password *kept, const char *salt, size_t salt_length, uint8_t *key,
                             size_t key_length)
{
    if (kept == NULL || salt == NULL || key == NULL || key_length == 0)
        return 22;
    if (kept->length == 0)
        return 19;
    pbkdf2_hmac_sha256(kept->bytes, kept->length, (const uint8_t *)salt, salt_length, SSTO_UPLOAD_ITERATIONS, key,
                       key_length);
    return 0;
}
