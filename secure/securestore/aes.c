#include "aes.h"

#include "log.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <limits.h>
#include <string.h>

/* libcrypto's EVP ciphers run on the processor's AES instructions where it has them, in
 * constant time. A context keeps only its key: the library's cipher contexts live here, one per
 * mode and direction, and are keyed again only when a call brings another key, so single blocks
 * under one key (cryptosvc's counter-mode generator) cost no key schedule each. The programs are
 * single-threaded. */
typedef struct aes_engine {
    EVP_CIPHER_CTX *cipher;
    int keyed;
    uint32_t rounds;
    uint8_t key[AES_MAX_KEY_SIZE];
} aes_engine;

/* The checks of a block operation, named after it as before: the CBC functions check when they
 * have a block to do, under the name of the block operation they use. */
#define AES_CHECK(function, e) ((e) ? (void)0 : log_assert_fail(__FILE__, function, __LINE__, #e))
#define AES_CHECK_BLOCK(function, context, input, output)                                         \
    do {                                                                                          \
        AES_CHECK(function, context != NULL && input != NULL && output != NULL);                  \
        AES_CHECK(function, context->rounds >= 10 && context->rounds < 16);                       \
    } while (0)

enum { AES_ECB_ENCRYPT, AES_ECB_DECRYPT, AES_CBC_ENCRYPT, AES_CBC_DECRYPT, AES_ENGINES };
static aes_engine aes_engines[AES_ENGINES];

static size_t aes_key_bytes(uint32_t rounds)
{
    return 4 * (size_t)(rounds - 6);
}

static const EVP_CIPHER *aes_cipher(uint32_t rounds, int cbc)
{
    switch (rounds) {
    case 10:
        return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case 12:
        return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    case 14:
        return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    default:
        return NULL;
    }
}

int aes_setkey(aes_context *context, const uint8_t *key, unsigned key_bits)
{
    if (context == NULL || key == NULL || (key_bits != 128 && key_bits != 192 && key_bits != 256))
        return 22;
    context->rounds = key_bits / 32 + 6;
    memset(context->key, 0, sizeof context->key);
    memcpy(context->key, key, key_bits / 8);
    return 0;
}

/* The engine of a mode and direction, keyed with the context's key (and for CBC started on iv);
 * a failure of the library here is as fatal as a missing argument. */
static EVP_CIPHER_CTX *aes_engine_for(const aes_context *context, int which, const uint8_t *iv)
{
    aes_engine *e = &aes_engines[which];
    int cbc = which == AES_CBC_ENCRYPT || which == AES_CBC_DECRYPT;
    int encrypt = which == AES_ECB_ENCRYPT || which == AES_CBC_ENCRYPT;
    const EVP_CIPHER *cipher = aes_cipher(context->rounds, cbc);
    LOG_ASSERT(cipher != NULL);
    if (e->cipher == NULL)
        e->cipher = EVP_CIPHER_CTX_new();
    LOG_ASSERT(e->cipher != NULL);
    size_t key_bytes = aes_key_bytes(context->rounds);
    if (!e->keyed || e->rounds != context->rounds || CRYPTO_memcmp(e->key, context->key, key_bytes) != 0) {
        e->keyed = 0;
        int ready = EVP_CipherInit_ex(e->cipher, cipher, NULL, context->key, iv, encrypt) == 1 &&
                    EVP_CIPHER_CTX_set_padding(e->cipher, 0) == 1;
        LOG_ASSERT(ready);
        memcpy(e->key, context->key, sizeof e->key);
        e->rounds = context->rounds;
        e->keyed = 1;
    } else if (cbc) {
        int ready = EVP_CipherInit_ex(e->cipher, NULL, NULL, NULL, iv, encrypt) == 1;
        LOG_ASSERT(ready);
    }
    return e->cipher;
}

/* length bytes, a multiple of 16, in slices the library's int lengths take. */
static void aes_run(EVP_CIPHER_CTX *cipher, const uint8_t *input, uint8_t *output, size_t length)
{
    const size_t slice = (size_t)INT_MAX & ~(size_t)(AES_BLOCK_SIZE - 1);
    while (length >= AES_BLOCK_SIZE) {
        size_t n = (length < slice ? length : slice) & ~(size_t)(AES_BLOCK_SIZE - 1);
        int produced = 0;
        int done = EVP_CipherUpdate(cipher, output, &produced, input, (int)n) == 1 && (size_t)produced == n;
        LOG_ASSERT(done);
        input += n;
        output += n;
        length -= n;
    }
}

void aes_encrypt(const aes_context *context, const uint8_t input[16], uint8_t output[16])
{
    AES_CHECK_BLOCK("aes_encrypt", context, input, output);
    aes_run(aes_engine_for(context, AES_ECB_ENCRYPT, NULL), input, output, AES_BLOCK_SIZE);
}

void aes_decrypt(const aes_context *context, const uint8_t input[16], uint8_t output[16])
{
    AES_CHECK_BLOCK("aes_decrypt", context, input, output);
    aes_run(aes_engine_for(context, AES_ECB_DECRYPT, NULL), input, output, AES_BLOCK_SIZE);
}

void aes_cbc_encrypt(const aes_context *context, const uint8_t *input, uint8_t *output, size_t length,
                     const uint8_t iv[16])
{
    if (length < AES_BLOCK_SIZE)
        return;
    AES_CHECK_BLOCK("aes_encrypt", context, input, output);
    aes_run(aes_engine_for(context, AES_CBC_ENCRYPT, iv), input, output, length);
}

void aes_cbc_decrypt(const aes_context *context, const uint8_t *input, uint8_t *output, size_t length,
                     const uint8_t iv[16])
{
    if (length < AES_BLOCK_SIZE)
        return;
    AES_CHECK_BLOCK("aes_decrypt", context, input, output);
    aes_run(aes_engine_for(context, AES_CBC_DECRYPT, iv), input, output, length);
}

void aes_wipe(aes_context *context)
{
    if (context == NULL)
        return;
    for (int i = 0; i < AES_ENGINES; ++i) {
        aes_engine *e = &aes_engines[i];
        if (e->keyed && e->rounds == context->rounds &&
            CRYPTO_memcmp(e->key, context->key, aes_key_bytes(e->rounds)) == 0) {
            EVP_CIPHER_CTX_reset(e->cipher);
            OPENSSL_cleanse(e->key, sizeof e->key);
            e->keyed = 0;
        }
    }
    OPENSSL_cleanse(context, sizeof *context);
}
