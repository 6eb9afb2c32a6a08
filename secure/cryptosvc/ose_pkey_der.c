/*
 * Encodes one part of a key into a fresh buffer, and reads the parameters or the public point back
 * into a key the caller already holds. Parameters go in before the point, because a point has
 * meaning only on a known curve.
 */
#include "ose_pkey_der.h"

#include "log.h"
#include "ose_result.h"
#include "setup.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <limits.h>

static const log_module ose_pkey_log = {"OSE_PKEY", 10, 0, 0xFFFFFFFF};

int ose_pkey_der_encode_key_part(EVP_PKEY *key, int part, uint8_t **buffer, size_t *length)
{
    if (part == OSE_PKEY_PART_PARAMS && EVP_PKEY_id(key) != EVP_PKEY_EC) {
        LOG_ERROR(&ose_pkey_log, "Provided key type (%d) is not supported", EVP_PKEY_id(key));
        return OSE_E_INVALID;
    }
    /* OpenSSL 3 leaves an error on its queue for a part the key lacks; it is a plain "absent". */
    ERR_set_mark();
    /* A call without an output pointer only measures the part. Any part value other than public or
       parameters is taken as private. */
    int size = part == OSE_PKEY_PART_PUBLIC   ? i2d_PublicKey(key, NULL)
               : part == OSE_PKEY_PART_PARAMS ? setup_pkey_i2d_params(key, NULL)
                                              : i2d_PrivateKey(key, NULL);
    ERR_pop_to_mark();
    if (size <= 0)
        return OSE_E_NOT_FOUND;
    uint8_t *out = OPENSSL_zalloc((size_t)size);
    if (out == NULL) {
        LOG_ERROR(&ose_pkey_log, "Failed to allocate data (%lu bytes) to store DER-encoded key part", (unsigned long)size);
        return OSE_E_NO_MEMORY;
    }
    /* The encoder advances the pointer it is given, so it gets a copy and out keeps the start of
       the buffer. */
    uint8_t *at = out;
    int written = part == OSE_PKEY_PART_PUBLIC   ? i2d_PublicKey(key, &at)
                  : part == OSE_PKEY_PART_PARAMS ? setup_pkey_i2d_params(key, &at)
                                                 : i2d_PrivateKey(key, &at);
    if (written != size) {
        if (written < 1)
            LOG_ERROR(&ose_pkey_log, "Failed (%d) to DER-encode needed key part", written);
        else
            LOG_ERROR(&ose_pkey_log, "DER-encoded key part size (%d) is not what was expected (%lu)", written,
                      (unsigned long)size);
        /* The buffer may already hold private key bytes, so it is wiped as well as freed. */
        OPENSSL_clear_free(out, (size_t)size);
        return OSE_E_FAILED;
    }
    *buffer = out;
    *length = (size_t)size;
    return 0;
}

int ose_pkey_der_decode_key_part(EVP_PKEY *key, int part, int key_type, const uint8_t *data, size_t length)
{
    if (part == OSE_PKEY_PART_PARAMS) {
        if (key_type != EVP_PKEY_EC) {
            LOG_ERROR(&ose_pkey_log, "Provided key type (%d) is not supported (probable corruption)", key_type);
            return OSE_E_INVALID;
        }
        /* Decoding must fill the caller's own key: a NULL or a different object in return counts
           as failure. The length is checked first because the decoder takes a long. */
        EVP_PKEY *into = key;
        if (length > LONG_MAX || setup_pkey_d2i_params(key_type, &into, &data, (long)length) != key) {
            LOG_ERROR(&ose_pkey_log, "Failed to decode parameters part");
            return OSE_E_FAILED;
        }
        return 0;
    }
    if (setup_pkey_set_public(key, data, length) != 1) {
        LOG_ERROR(&ose_pkey_log, "Failed to decode public key part");
        return OSE_E_FAILED;
    }
    return 0;
}
