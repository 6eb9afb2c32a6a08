/* The block cipher of the fine timestamps: the FIPS-197 examples and libcrypto on random blocks. */
#include "aes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#ifdef HAVE_LIBCRYPTO
#include <openssl/evp.h>
#endif

namespace {

// Two digits make one byte, so "69c4" gives 0x69, 0xc4. Writing the bound as i + 1 < size drops an
// odd last digit and copes with an empty string, where size - 1 would wrap.
std::vector<uint8_t> hex(const std::string &s)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return v;
}

// No key length is stored: it follows from the text, 32 digits being 16 bytes and so 128 bits.
struct Vector {
    const char *key;
    const char *plain;
    const char *cipher;
};

/* Appendix C of FIPS-197; the 128-bit one comes first so that it is the module's first use. */
const Vector fips197[] = {
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
    /* Appendix B. */
    {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
};

TEST(Aes, Fips197VectorsDecryptToTheirPlaintext)
{
    for (const Vector &v : fips197) {
        SCOPED_TRACE(v.key);
        std::vector<uint8_t> key = hex(v.key), plain = hex(v.plain), cipher = hex(v.cipher);
        aes_context ctx;
        ASSERT_EQ(aes_key_schedule(&ctx, key.data(), static_cast<int>(key.size() * 8)), 0);
        uint8_t out[AES_BLOCK_SIZE];
        aes_decrypt_block(&ctx, cipher.data(), out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + AES_BLOCK_SIZE), plain);
        /* In place, as the timestamp path may use it. */
        aes_decrypt_block(&ctx, cipher.data(), cipher.data());
        // This has to come last, since decrypting in place has overwritten the ciphertext.
        EXPECT_EQ(cipher, plain);
    }
}

TEST(Aes, KeyLengthsOtherThan128_192_256AreRefused)
{
    // The array holds 256 bits. For the 512 case a refusal must therefore come before the key is
    // read.
    const uint8_t key[32] = {1, 2, 3};
    const uint8_t block[AES_BLOCK_SIZE] = {0x69, 0xc4};
    for (int bits : {0, 64, 127, 129, 160, 255, 512}) {
        SCOPED_TRACE(bits);
        aes_context ctx;
        EXPECT_EQ(aes_key_schedule(&ctx, key, bits), 1);
        // ctx is not initialised here, so the 0 comes from the refused schedule. It leaves the
        // context in a known state, which the decryption below answers with a block of zeros.
        EXPECT_EQ(ctx.nr, 0);
        uint8_t out[AES_BLOCK_SIZE];
        // The filler makes the zeros meaningful: an output left untouched would still read 0xAA.
        memset(out, 0xAA, sizeof out);
        aes_decrypt_block(&ctx, block, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + AES_BLOCK_SIZE), std::vector<uint8_t>(AES_BLOCK_SIZE, 0));
    }
}

/* Boards have keys of their own and the timestamps come in any order: contexts of different keys
 * used in turn each decrypt with their own key. */
TEST(Aes, ContextsOfDifferentKeysInTurn)
{
    // All the contexts are scheduled before the first decryption. If the key lived in state shared
    // by them, the last key would win and the first context would already fail.
    std::vector<aes_context> contexts(std::size(fips197));
    for (size_t i = 0; i < contexts.size(); ++i) {
        std::vector<uint8_t> key = hex(fips197[i].key);
        ASSERT_EQ(aes_key_schedule(&contexts[i], key.data(), static_cast<int>(key.size() * 8)), 0);
    }
    // The later rounds return to a context after the others, with their other key lengths, have
    // been used.
    for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < contexts.size(); ++i) {
            SCOPED_TRACE(fips197[i].key);
            std::vector<uint8_t> cipher = hex(fips197[i].cipher);
            uint8_t out[AES_BLOCK_SIZE];
            aes_decrypt_block(&contexts[i], cipher.data(), out);
            EXPECT_EQ(std::vector<uint8_t>(out, out + AES_BLOCK_SIZE), hex(fips197[i].plain));
        }
}

#ifdef HAVE_LIBCRYPTO
// Anything but 128 or 192 selects AES-256; the caller passes 128, 192 and 256.
const EVP_CIPHER *ecb(int bits)
{
    return bits == 128 ? EVP_aes_128_ecb() : bits == 192 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
}

TEST(Aes, AgreesWithLibcryptoOnRandomBlocks)
{
    // A fixed seed gives the same keys and blocks in each run, so a failure can be repeated.
    std::mt19937 rng(20261217);
    for (int bits : {128, 192, 256})
        for (int round = 0; round < 200; ++round) {
            // Key bytes are drawn for the longest length, and shorter ones use the leading 16 or
            // 24. cipher has a spare block because EVP_EncryptUpdate may in general write up to a
            // block more than its input.
            uint8_t key[32], plain[AES_BLOCK_SIZE], cipher[2 * AES_BLOCK_SIZE], out[AES_BLOCK_SIZE];
            for (uint8_t &b : key)
                b = static_cast<uint8_t>(rng());
            for (uint8_t &b : plain)
                b = static_cast<uint8_t>(rng());
            EVP_CIPHER_CTX *e = EVP_CIPHER_CTX_new();
            ASSERT_NE(e, nullptr);
            int len = 0;
            ASSERT_EQ(EVP_EncryptInit_ex(e, ecb(bits), nullptr, key, nullptr), 1);
            // With whole-block input and no padding, the update alone delivers the 16 bytes, so no
            // final call follows.
            EVP_CIPHER_CTX_set_padding(e, 0);
            ASSERT_EQ(EVP_EncryptUpdate(e, cipher, &len, plain, AES_BLOCK_SIZE), 1);
            EVP_CIPHER_CTX_free(e);
            ASSERT_EQ(len, AES_BLOCK_SIZE);
            aes_context ctx;
            ASSERT_EQ(aes_key_schedule(&ctx, key, bits), 0);
            aes_decrypt_block(&ctx, cipher, out);
            // An assertion, not an expectation: the first mismatch ends the test instead of
            // repeating for up to 600 blocks.
            ASSERT_EQ(std::vector<uint8_t>(out, out + AES_BLOCK_SIZE), std::vector<uint8_t>(plain, plain + AES_BLOCK_SIZE))
                << bits << " bits, block " << round;
        }
}
#endif

} // namespace
