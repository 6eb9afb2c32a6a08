/* libcrypto's SHA-256 block function (the processor's SHA instructions where it has them). Its
 * plain-structure interface is the one that needs no allocation, so a context stays a value that
 * callers keep, copy and wipe as they like; OpenSSL 3 marks it deprecated, not gone. */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "sha256.h"

void sha256_init(sha256_context *context)
{
    SHA256_Init(&context->state);
}

void sha256_update(sha256_context *context, const uint8_t *data, long length)
{
    if (length <= 0)
        return;
    SHA256_Update(&context->state, data, (size_t)length);
}

void sha256_final(sha256_context *context, uint8_t digest[SHA256_SIZE])
{
    SHA256_Final(digest, &context->state);
}

void sha256_digest(const uint8_t *data, long length, uint8_t digest[SHA256_SIZE])
{
    sha256_context c;
    sha256_init(&c);
    sha256_update(&c, data, length);
    sha256_final(&c, digest);
}
