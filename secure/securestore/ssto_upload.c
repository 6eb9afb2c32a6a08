/*
 * Turns an encrypted upload into a stored block's clear layout, or leaves no clear text behind.
 * The caller's password and salt give an AES-256 key, which decrypts what follows the leading IV
 * straight into the block buffer, at the offset where the length word belongs, so the payload
 * lands in place without a move. Padding, length word and digest are then judged together, and the
 * digest and data length fields are filled in after a pass.
 */
#include "ssto_upload.h"

#include "aes.h"
#include "log.h"
#include "sha256.h"
#include "ssto_crypto.h"
#include "ssto_password.h"
#include "ssto_profile.h"

#include <openssl/crypto.h>

#include <string.h>

static const log_module ssto_upload_log = {"ssto", 5, 0, 0xFFFFFFFF};

int ssto_upload_decrypt(const ssto_password *password, const char *salt, const uint8_t *file, size_t length,
                        uint8_t *out, size_t out_size, size_t *data_length)
{
    if (password == NULL || salt == NULL || file == NULL || out == NULL || data_length == NULL)
        return 22;
    if (password->length == 0)
        return 19;
    if (length < SSTO_UPLOAD_MIN) {
        LOG_ERROR(&ssto_upload_log, "invalid file (too small)\n");
        return 22;
    }
    if (length % AES_BLOCK_SIZE != 0) {
        LOG_ERROR(&ssto_upload_log, "invalid file (not a multiple of AES block size)\n");
        return 22;
    }
    size_t plain = length - AES_BLOCK_SIZE;
    if (out_size < SSTO_BLOCK_UPLOAD_LENGTH + plain) {
        LOG_ERROR(&ssto_upload_log, "invalid file (too large)\n");
        return 22;
    }
    uint8_t key[32];
    aes_context aes;
    int status = ssto_password_derive_key(password, salt, strlen(salt), key, sizeof key);
    if (status == 0)
        status = aes_setkey(&aes, key, 256);
    /* The key is wiped before the status is looked at, so the failing path drops it too. */
    OPENSSL_cleanse(key, sizeof key);
    if (status != 0) {
        LOG_ERROR(&ssto_upload_log, "failed to derive AES-256 encryption key (%d)\n", status);
        return status;
    }
    uint8_t *p = out + SSTO_BLOCK_UPLOAD_LENGTH;
    aes_cbc_decrypt(&aes, file + AES_BLOCK_SIZE, p, plain, file);
    aes_wipe(&aes);

    /* Every check runs whatever the earlier ones found; one verdict at the end. */
    size_t pad = p[plain - 1];
    int bad = pad > plain;
    if (pad > 1 && !bad) {
        for (size_t i = plain - pad; i < plain; ++i)
            bad |= p[i] != pad;
    }
    size_t unpadded = bad ? plain : plain - pad;
    /* Zero when there is no room for the 4-byte length word and the 32-byte digest, so the digest
       check below still reads inside the buffer. A 64-byte file has plain 48; with pad 2 that
       leaves 46 and a payload of 10. */
    size_t payload = unpadded >= 36 ? unpadded - 36 : 0;
    bad |= unpadded < 36;
    uint32_t word = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    bad |= word != payload;
    uint8_t digest[SHA256_SIZE];
    sha256_digest(p + 4, (long)payload, digest);
    bad |= ssto_crypto_compare(digest, p + 4 + payload, SHA256_SIZE) != 0;
    if (bad) {
        LOG_ERROR(&ssto_upload_log, "invalid file\n");
        memset(out, 0, SSTO_BLOCK_UPLOAD_LENGTH + plain);
        return 22;
    }
    memcpy(out + SSTO_BLOCK_DIGEST, digest, SHA256_SIZE);
    /* Stored low byte first, unlike the big-endian length word before the payload: 0x1234 becomes
       34 12. */
    out[SSTO_BLOCK_LENGTH] = (uint8_t)payload;
    out[SSTO_BLOCK_LENGTH + 1] = (uint8_t)(payload >> 8);
    *data_length = payload;
    return 0;
}
