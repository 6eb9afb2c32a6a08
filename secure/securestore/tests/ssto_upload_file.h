// Upload and token files made as a client makes them, for the tests of the store and of the
// service.
#pragma once
#include "aes.h"
#include "pbkdf2.h"
#include "sha256.h"
#include "ssto_upload.h"

#include <algorithm>
#include <cstring>
#include <vector>

// The key an upload file is encrypted with, from the password and the salt (slow by design: a
// caller that makes many files derives it once).
inline std::vector<uint8_t> upload_key(const std::vector<uint8_t> &password, const char *salt)
{
    std::vector<uint8_t> key(32);
    pbkdf2_hmac_sha256(password.data(), password.size(), reinterpret_cast<const uint8_t *>(salt), strlen(salt),
                       SSTO_UPLOAD_ITERATIONS, key.data(), key.size());
    return key;
}

// Upload files made here as a client makes them, under a key from upload_key.
inline std::vector<uint8_t> upload_file_with_key(const std::vector<uint8_t> &key, const std::vector<uint8_t> &payload,
                                                 int pad_override = -1, int length_delta = 0,
                                                 bool bad_digest = false)
{
    uint32_t word = static_cast<uint32_t>(payload.size() + length_delta);
    std::vector<uint8_t> plain(4 + payload.size());
    for (int i = 0; i < 4; ++i)
        plain[i] = static_cast<uint8_t>(word >> (24 - 8 * i));
    std::copy(payload.begin(), payload.end(), plain.begin() + 4);
    std::vector<uint8_t> digest(32);
    sha256_digest(payload.data(), static_cast<long>(payload.size()), digest.data());
    if (bad_digest)
        digest[0] ^= 1;
    plain.insert(plain.end(), digest.begin(), digest.end());
    size_t pad = 16 - plain.size() % 16;
    for (size_t i = 0; i < pad; ++i)
        plain.push_back(static_cast<uint8_t>(pad));
    if (pad_override >= 0)
        plain.back() = static_cast<uint8_t>(pad_override);
    aes_context aes;
    aes_setkey(&aes, key.data(), 256);
    std::vector<uint8_t> file(16, 0x24);
    file.resize(16 + plain.size());
    aes_cbc_encrypt(&aes, plain.data(), file.data() + 16, plain.size(), file.data());
    return file;
}

// Upload files made here as a client makes them.
inline std::vector<uint8_t> upload_file(const std::vector<uint8_t> &password, const char *salt,
                                        const std::vector<uint8_t> &payload, int pad_override = -1,
                                        int length_delta = 0, bool bad_digest = false)
{
    return upload_file_with_key(upload_key(password, salt), payload, pad_override, length_delta, bad_digest);
}
