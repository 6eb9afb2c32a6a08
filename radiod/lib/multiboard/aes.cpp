#include "aes.h"

#include "log.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string.h>

namespace {

/* libcrypto's AES (the processor's AES instructions where it has them, in constant time). The
 * decryption context of the last key stays with the thread that decrypts, and is keyed again
 * only for another key: the HAL schedules the board's key before every timestamp. */
struct aes_engine {
    EVP_CIPHER_CTX *cipher = nullptr;
    uint8_t key[32] = {};
    int bits = 0;
    ~aes_engine()
    {
        EVP_CIPHER_CTX_free(cipher);
        OPENSSL_cleanse(key, sizeof key);
    }
};

thread_local aes_engine engine;

const EVP_CIPHER *aes_ecb(int bits)
{
    return bits == 128 ? EVP_aes_128_ecb() : bits == 192 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
}

/* The engine keyed with ctx's key, or null when the library cannot be had. */
EVP_CIPHER_CTX *aes_keyed(const aes_context *ctx)
{
    const int bits = 32 * (ctx->nr - 6);
    if (engine.cipher != nullptr && engine.bits == bits && CRYPTO_memcmp(engine.key, ctx->key, sizeof engine.key) == 0)
        return engine.cipher;
    engine.bits = 0;
    if (engine.cipher == nullptr && (engine.cipher = EVP_CIPHER_CTX_new()) == nullptr)
        return nullptr;
    if (EVP_DecryptInit_ex(engine.cipher, aes_ecb(bits), nullptr, ctx->key, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(engine.cipher, 0) != 1)
        return nullptr;
    memcpy(engine.key, ctx->key, sizeof engine.key);
    engine.bits = bits;
    return engine.cipher;
}

} // namespace

int aes_key_schedule(aes_context *ctx, const uint8_t *key, int bits)
{
    if (ctx == nullptr)
        return 1;
    memset(ctx, 0, sizeof *ctx);
    if (key == nullptr || (bits != 128 && bits != 192 && bits != 256))
        return 1;
    memcpy(ctx->key, key, static_cast<size_t>(bits / 8));
    ctx->nr = bits / 32 + 6;
    return 0;
}

void aes_decrypt_block(const aes_context *ctx, const uint8_t in[AES_BLOCK_SIZE], uint8_t out[AES_BLOCK_SIZE])
{
    if (ctx == nullptr || (ctx->nr != 10 && ctx->nr != 12 && ctx->nr != 14)) {
        memset(out, 0, AES_BLOCK_SIZE);
        return;
    }
    EVP_CIPHER_CTX *cipher = aes_keyed(ctx);
    int produced = 0;
    if (cipher == nullptr || EVP_DecryptUpdate(cipher, out, &produced, in, AES_BLOCK_SIZE) != 1 ||
        produced != AES_BLOCK_SIZE) {
        LOG(LOG_ERR, "fine timestamp block not decrypted: libcrypto failed");
        memset(out, 0, AES_BLOCK_SIZE);
    }
}
