// securestore's AES-CBC, SHA-256, HMAC-SHA256 and PBKDF2: the standards' vectors, then random
// inputs against OpenSSL.
#include "aes.h"
#include "hmac_sha256.h"
#include "pbkdf2.h"
#include "sha256.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Spaces are dropped first, so vectors may be grouped for reading, then two digits make one byte:
// "6bc1 be" gives 6b, c1, be. A lone last digit is ignored, and a pair that does not start with a
// hex digit makes std::stoul throw.
Bytes hex(const std::string &h)
{
    Bytes b;
    std::string digits;
    for (char c : h)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return b;
}

// The characters without a terminating zero, so text("abc") is 3 bytes and text("") is an empty
// vector.
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// All three are hex strings for hex(). The key's length picks the AES variant, and plain may hold
// several blocks, as the CBC cases below do.
struct AesBlockCase {
    const char *key, *plain, *cipher;
};

// FIPS-197 appendix C.
const AesBlockCase aes_block_cases[] = {
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
};

TEST(Aes, Fips197)
{
    for (const auto &c : aes_block_cases) {
        // The key size follows from the vector: 16, 24 or 32 bytes become 128, 192 or 256 bits in
        // the call below.
        Bytes key = hex(c.key), plain = hex(c.plain), cipher = hex(c.cipher), out(16);
        aes_context ctx;
        ASSERT_EQ(aes_setkey(&ctx, key.data(), static_cast<unsigned>(key.size() * 8)), 0);
        aes_encrypt(&ctx, plain.data(), out.data());
        EXPECT_EQ(out, cipher) << c.key;
        // Decrypts the published ciphertext rather than the block just made, so a fault in
        // encryption cannot hide one in decryption. The same context serves both directions.
        aes_decrypt(&ctx, cipher.data(), out.data());
        EXPECT_EQ(out, plain) << c.key;
    }
}

TEST(Aes, RefusesOtherKeySizes)
{
    aes_context ctx;
    uint8_t key[32] = {};
    // 64 bits is no AES key size. A missing key and a missing context must give the same 22 as a
    // bad size, as ssto_upload_decrypt hands this status on to its caller.
    EXPECT_EQ(aes_setkey(&ctx, key, 64), 22);
    EXPECT_EQ(aes_setkey(&ctx, nullptr, 128), 22);
    EXPECT_EQ(aes_setkey(nullptr, key, 128), 22);
}

// SP 800-38A F.2.1 and F.2.5.
const char *const sp800_plain = "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                                "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
// Both cases encrypt the same four blocks, under a 128-bit and a 256-bit key, with the IV set in
// the test.
const AesBlockCase cbc_cases[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c", sp800_plain,
     "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", sp800_plain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

TEST(Aes, Sp800_38aCbcInPlaceAndChained)
{
    Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
    for (const auto &c : cbc_cases) {
        Bytes key = hex(c.key), plain = hex(c.plain), cipher = hex(c.cipher);
        aes_context ctx;
        ASSERT_EQ(aes_setkey(&ctx, key.data(), static_cast<unsigned>(key.size() * 8)), 0);
        // Input and output are the same buffer, so the cipher must chain from the block it has
        // just written over the plaintext.
        Bytes buffer = plain;
        aes_cbc_encrypt(&ctx, buffer.data(), buffer.data(), buffer.size(), iv.data());
        EXPECT_EQ(buffer, cipher);
        // Two calls, the second with the first's last ciphertext block as IV.
        Bytes out(plain.size());
        // Each call takes two of the four blocks. The third block chains from the second
        // ciphertext block, which starts at byte 16, hence that address as the second call's IV.
        aes_cbc_decrypt(&ctx, cipher.data(), out.data(), 32, iv.data());
        aes_cbc_decrypt(&ctx, cipher.data() + 32, out.data() + 32, 32, cipher.data() + 16);
        EXPECT_EQ(out, plain);
        // The second case uses this IV again, and ssto_upload_decrypt passes a pointer into its
        // const input, so the functions must not write the running chain value back.
        EXPECT_EQ(iv, hex("000102030405060708090a0b0c0d0e0f")) << "the caller's IV is kept";
    }
}

struct DigestCase {
    Bytes message;
    const char *digest;
};

TEST(Sha256, Fips180_4)
{
    // The lengths probe the padding. 56 bytes plus the 0x80 byte and the 8-byte length make 65,
    // one more than a block, so a second block is needed. A million bytes fill exactly 15625
    // blocks, which leaves the padding a block of its own.
    const DigestCase cases[] = {
        {text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {Bytes(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &c : cases) {
        Bytes out(32);
        sha256_digest(c.message.data(), static_cast<long>(c.message.size()), out.data());
        EXPECT_EQ(out, hex(c.digest)) << c.message.size();
    }
}

struct MacCase {
    Bytes key, message;
    const char *mac;
};

TEST(HmacSha256, Rfc4231)
{
    // Keys of 4 and 20 bytes are shorter than SHA-256's 64-byte block and get zero padded; those
    // of 131 bytes are longer and are hashed first. The last case also has a message longer than
    // one block.
    const MacCase cases[] = {
        {Bytes(20, 0x0b), text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {text("Jefe"), text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {Bytes(131, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {Bytes(131, 0xaa),
         text("This is a test using a larger than block-size key and a larger than block-size data. The key "
              "needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto &c : cases) {
        Bytes out(32);
        hmac_sha256(c.key.data(), c.key.size(), c.message.data(), c.message.size(), out.data());
        EXPECT_EQ(out, hex(c.mac)) << c.key.size();
    }
}

TEST(HmacSha256, LongKeyEqualsItsDigestAndContextIsReusable)
{
    // 100 bytes is over the 64-byte block, so HMAC replaces this key by its SHA-256. Using that
    // digest as the key must therefore give the same code.
    Bytes key(100, 0x42), message = text("message");
    Bytes hashed(32), a(32), b(32);
    sha256_digest(key.data(), static_cast<long>(key.size()), hashed.data());
    hmac_sha256(key.data(), key.size(), message.data(), message.size(), a.data());
    hmac_sha256(hashed.data(), hashed.size(), message.data(), message.size(), b.data());
    EXPECT_EQ(a, b);

    hmac_sha256_context ctx;
    hmac_sha256_init(&ctx, key.data(), key.size());
    // There is one init for both rounds: final has to put the context back to its keyed start, or
    // the second round would differ from the first.
    for (int round = 0; round < 2; ++round) {
        hmac_sha256_update(&ctx, message.data(), message.size());
        hmac_sha256_final(&ctx, b.data());
        EXPECT_EQ(a, b) << "round " << round;
    }
    hmac_sha256_wipe(&ctx);
}

TEST(HmacSha256, EqualLooksAtEveryByte)
{
    Bytes a(32, 1), b(32, 1);
    EXPECT_TRUE(hmac_sha256_equal(a.data(), b.data(), 32));
    // The first, a middle and the last byte differ in turn, by the top bit alone (0x01 becomes
    // 0x81). A comparison that stopped early or dropped high bits would call one of these pairs
    // equal.
    for (size_t i : {0u, 17u, 31u}) {
        Bytes c = a;
        c[i] ^= 0x80;
        EXPECT_FALSE(hmac_sha256_equal(a.data(), c.data(), 32)) << i;
    }
}

// There is no length field: the number of hex digits in key sets how many bytes are derived.
struct KdfCase {
    Bytes password, salt;
    uint32_t iterations;
    const char *key;
};

TEST(Pbkdf2, Rfc7914AndRfc6070Style)
{
    // The first two keys are 64 bytes, two SHA-256 outputs, so they also check the block counter
    // that PBKDF2 adds to the salt. The others need one output and vary the iteration count under
    // one password and salt.
    const KdfCase cases[] = {
        {text("passwd"), text("salt"), 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {text("Password"), text("NaCl"), 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
        {text("password"), text("salt"), 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
        {text("password"), text("salt"), 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
        {text("password"), text("salt"), 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
    };
    for (const auto &c : cases) {
        Bytes expected = hex(c.key), out(expected.size());
        pbkdf2_hmac_sha256(c.password.data(), c.password.size(), c.salt.data(), c.salt.size(), c.iterations,
                           out.data(), out.size());
        EXPECT_EQ(out, expected) << c.iterations;
    }
}

TEST(Pbkdf2, ProducesNothingWithoutItsInputs)
{
    // The 0x77 filling shows a write: after zero iterations, a null password and a null salt it
    // must still be whole. The three calls share the buffer, so the one check at the end covers
    // them all.
    Bytes out(20, 0x77), pw = text("pw"), salt = text("s");
    pbkdf2_hmac_sha256(pw.data(), pw.size(), salt.data(), salt.size(), 0, out.data(), out.size());
    pbkdf2_hmac_sha256(nullptr, 0, salt.data(), salt.size(), 1, out.data(), out.size());
    pbkdf2_hmac_sha256(pw.data(), pw.size(), nullptr, 0, 1, out.data(), out.size());
    EXPECT_EQ(out, Bytes(20, 0x77));
}

// Random inputs of random sizes, against OpenSSL.
class AgainstOpenSSL : public ::testing::Test {
protected:
    // The seed is fixed and GoogleTest builds a new fixture for each test, so a test draws the
    // same values on every run and a failing round can be repeated. Adding or moving a draw
    // changes all later ones in that test.
    std::mt19937 random_{4231};
    Bytes draw(size_t n)
    {
        Bytes b(n);
        for (auto &x : b)
            x = static_cast<uint8_t>(random_());
        return b;
    }
    // Gives 0 to n - 1; n must not be zero. Callers add 1 where an empty value will not do.
    size_t below(size_t n) { return random_() % n; }
};

TEST_F(AgainstOpenSSL, AesCbc)
{
    const EVP_CIPHER *ciphers[] = {EVP_aes_128_cbc(), EVP_aes_192_cbc(), EVP_aes_256_cbc()};
    for (int round = 0; round < 60; ++round) {
        const EVP_CIPHER *cipher = ciphers[round % 3];
        // below(40) is 0 to 39, so plain is 1 to 40 whole blocks, 16 to 640 bytes. CBC without
        // padding needs whole blocks.
        Bytes key = draw(EVP_CIPHER_get_key_length(cipher)), iv = draw(16), plain = draw(16 * (1 + below(40)));
        Bytes expected(plain.size() + 16), ours(plain.size());
        EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex(c, cipher, nullptr, key.data(), iv.data());
        // With padding off and whole blocks as input, the update yields the full ciphertext and no
        // final call is needed.
        EVP_CIPHER_CTX_set_padding(c, 0);
        EVP_EncryptUpdate(c, expected.data(), &n, plain.data(), static_cast<int>(plain.size()));
        EVP_CIPHER_CTX_free(c);
        // n is what OpenSSL wrote. Cutting off the 16 spare bytes lets the vectors be compared
        // whole, length included.
        expected.resize(n);
        aes_context ctx;
        ASSERT_EQ(aes_setkey(&ctx, key.data(), static_cast<unsigned>(key.size() * 8)), 0);
        aes_cbc_encrypt(&ctx, plain.data(), ours.data(), plain.size(), iv.data());
        ASSERT_EQ(ours, expected) << "round " << round;
        // Decrypting in place is the harder direction: each ciphertext block is still needed to
        // unchain the next one after its plaintext has replaced it.
        aes_cbc_decrypt(&ctx, ours.data(), ours.data(), ours.size(), iv.data());
        ASSERT_EQ(ours, plain) << "round " << round;
    }
}

TEST_F(AgainstOpenSSL, Sha256HmacPbkdf2)
{
    for (int round = 0; round < 60; ++round) {
        // Messages of 0 to 299 bytes and keys of 0 to 149 take in the empty input and both sides
        // of the 64-byte block. The salt has 1 to 40 bytes, as a missing one derives nothing.
        Bytes message = draw(below(300)), key = draw(below(150)), salt = draw(below(40) + 1);
        Bytes ours(32), theirs(32);
        unsigned int n = 0;
        sha256_digest(message.data(), static_cast<long>(message.size()), ours.data());
        EVP_Digest(message.data(), message.size(), theirs.data(), &n, EVP_sha256(), nullptr);
        ASSERT_EQ(ours, theirs) << "sha256 round " << round;
        hmac_sha256(key.data(), key.size(), message.data(), message.size(), ours.data());
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
             theirs.data(), &n);
        ASSERT_EQ(ours, theirs) << "hmac round " << round;
        // 1 to 100 bytes, mostly no multiple of 32, so the last output block is usually cut: 70
        // bytes take two whole ones and 6 bytes of a third.
        size_t length = 1 + below(100);
        uint32_t iterations = 1 + static_cast<uint32_t>(below(20));
        Bytes derived(length), expected(length);
        key.push_back(0x5a); // a missing password gives nothing: never empty here
        pbkdf2_hmac_sha256(key.data(), key.size(), salt.data(), salt.size(), iterations, derived.data(), length);
        PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(key.data()), static_cast<int>(key.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(length), expected.data());
        ASSERT_EQ(derived, expected) << "pbkdf2 round " << round;
    }
}

// Contexts are plain values holding their keys; the library's key schedules behind them are kept
// and made again only for another key. Contexts of different keys used in turn (one key the
// start of another, a copied context, a wiped one given its key again) each get their own.
TEST_F(AgainstOpenSSL, AesContextsInTurn)
{
    // The shorter keys are the first 16 and 24 bytes of the long one. A kept key schedule looked
    // up by leading bytes without the key's length would be taken for the wrong context.
    Bytes k256 = draw(32), k128(k256.begin(), k256.begin() + 16), k192(k256.begin(), k256.begin() + 24);
    const Bytes keys[] = {k128, k256, k192, draw(16)};
    // Goes index by index with keys: entry 1 is the 256-bit key and entry 2 the 192-bit one.
    const EVP_CIPHER *cbc[] = {EVP_aes_128_cbc(), EVP_aes_256_cbc(), EVP_aes_192_cbc(), EVP_aes_128_cbc()};
    aes_context contexts[4];
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(aes_setkey(&contexts[i], keys[i].data(), static_cast<unsigned>(keys[i].size() * 8)), 0);
    // Copied after its key is set, so the copy must work by itself from the values it holds.
    aes_context copy = contexts[1];
    for (int round = 0; round < 40; ++round) {
        const int i = round % 4;
        // Rounds 5, 13, 21, 29 and 37 use the copy. For these i is 1, the context it was copied
        // from, so keys[i] and cbc[i] still describe the expected result.
        const aes_context &ctx = round % 8 == 5 ? copy : contexts[i];
        Bytes iv = draw(16), plain = draw(16 * (1 + below(8))), expected(plain.size() + 16), ours(plain.size());
        EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex(c, cbc[i], nullptr, keys[i].data(), iv.data());
        EVP_CIPHER_CTX_set_padding(c, 0);
        EVP_EncryptUpdate(c, expected.data(), &n, plain.data(), static_cast<int>(plain.size()));
        EVP_CIPHER_CTX_free(c);
        expected.resize(n);
        aes_cbc_encrypt(&ctx, plain.data(), ours.data(), plain.size(), iv.data());
        ASSERT_EQ(ours, expected) << "round " << round;
        // A single block under the same key: the CBC of a zero IV over one block.
        Bytes block(16);
        aes_encrypt(&ctx, plain.data(), block.data());
        // Overwrites the first block of ours, which has been checked by now. XOR with a zero IV
        // changes nothing, so CBC over one block equals the plain block cipher.
        aes_cbc_encrypt(&ctx, plain.data(), ours.data(), 16, Bytes(16, 0).data());
        ASSERT_EQ(block, Bytes(ours.begin(), ours.begin() + 16)) << "round " << round;
        aes_decrypt(&ctx, block.data(), block.data());
        ASSERT_EQ(block, Bytes(plain.begin(), plain.begin() + 16)) << "round " << round;
        // Context 0 has just been used in this round and comes up again in round 24, which shows
        // that a wiped context works once its key is set again.
        if (round == 20) {
            aes_wipe(&contexts[0]);
            EXPECT_EQ(contexts[0].rounds, 0u) << "wiped";
            ASSERT_EQ(aes_setkey(&contexts[0], keys[0].data(), 128), 0);
        }
    }
}

}  // namespace
