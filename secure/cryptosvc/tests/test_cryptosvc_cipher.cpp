// The cipher family through the frame: every offered mode against OpenSSL's EVP in-process and
// against `openssl enc`, published GCM, CCM, XTS and OCB vectors, the IV and AAD rules, the
// ASN.1 parameters, and the controls with persistent keys kept in an in-memory asset store.
#include "am_context.h"
#include "cryptosvc_test.h"
#include "ose_ciphers.h"
#include "ose_tools.h"
#include "gwtest/case_name.h"
#include "secure_stubs.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

using namespace cryptosvc_test;

namespace {

// Each test builds a Command frame, passes it to run() and judges the Response by its status, its
// parameters and the text on the stubbed secure console. Contexts made through init are recorded
// in made_, so that TearDown can clean them up and compare the context count with the one SetUp
// took. The helpers below wrap the operations init, do-cipher and ctrl, and crypt chains an update
// with the final. Expected output comes from a second computation (EVP here, or the command-line
// tool) or from fixed vectors. A context needs an init before its data and, for the AEAD modes,
// its AAD before the payload.
enum Op : uint8_t { INIT = 1, CLEANUP = 5, DO = 6, SET_ASN1 = 7, GET_ASN1 = 8, CTRL = 9, SUPPORTED = 255 };
const uint8_t AAD = OSE_CIPH_FLAG_AAD;

// Byte i is i * 13 + seed modulo 256, so with seed 200 byte 5 is 265 - 256 = 9. As 13 is odd, the
// values repeat after 256 bytes at the earliest, and neighbouring blocks differ, which makes
// swapped or repeated blocks visible. A length of 0 gives an empty value, which init and reinit
// take as "leave this parameter out".
Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 13 + seed);
    return b;
}

class Cipher : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An ASSERT here keeps the test body from running without an id generator; TearDown still
        // runs.
        ASSERT_EQ(am_ctx_set_id_generator(ose_asset_id_gen), 0);
        am_ctx_set_store(&MemoryStore::ops());
        // The baseline is taken before the test makes a context, so contexts that were there
        // already do not upset the comparison in TearDown.
        before_ = am_ctx_count();
        // Tests search the console for messages, so text left by an earlier test must not be
        // found.
        secure_stubs::clear_console();
    }
    void TearDown() override
    {
        // The cleanup names the algorithm the context was made with, because a command whose
        // algorithm differs from the context's is refused. Its status is not looked at: a context
        // that stays behind shows in the count below.
        for (auto &h : made_)
            run(Command(2, h.second, CLEANUP).handle(h.first));
        // A test that gets a context by other means than init has to add it to made_ or deregister
        // it itself, or this count is off.
        EXPECT_EQ(am_ctx_count(), before_) << "every context made was cleaned up";
    }
    // A new context: init with the enc flag and whatever key and IV are given.
    Bytes init(uint8_t algo, int enc, const Bytes &key, const Bytes &iv)
    {
        Command c(2, algo, INIT);
        // The same convention as EVP: 1 encrypts, 0 decrypts.
        c.integer(enc);
        // An empty key is left out of the frame and not sent with length zero. Tests use this for
        // contexts that get their key later or need none.
        if (!key.empty())
            c.key(key);
        if (!iv.empty())
            c.iv(iv);
        Response r = run(c);
        EXPECT_EQ(r.status, 0u) << secure_stubs::console();
        // A failed init is reported by the EXPECT and returns an empty handle. Nothing goes into
        // made_ then, so TearDown sends no cleanup for a context that does not exist.
        if (r.status != 0 || r.params.size() != 1)
            return Bytes();
        made_.emplace_back(r.handle(), algo);
        return r.handle();
    }
    // The same operation as init, with the handle between the enc flag and the key. The handle
    // stays the same, so made_ gets no second entry, which would have it cleaned up twice.
    Response reinit(uint8_t algo, const Bytes &h, int enc, const Bytes &key, const Bytes &iv)
    {
        Command c(2, algo, INIT);
        c.integer(enc).handle(h);
        if (!key.empty())
            c.key(key);
        if (!iv.empty())
            c.iv(iv);
        return run(c);
    }
    // One do-cipher: data (or none: the final), as AAD with flags; the output, "FAIL" on failure.
    Bytes update(uint8_t algo, const Bytes &h, const Bytes *data, uint8_t flags = 0, int no_padding = 0)
    {
        // A null data pointer is the final; an empty Bytes would still be sent as a data
        // parameter. Padding is switched per command, so a caller that wants none has to say so on
        // the update and again on the final.
        Command c(2, algo, DO);
        c.with_flags(flags).handle(h).integer(no_padding);
        if (data)
            c.data(*data);
        Response r = run(c, 8192);
        // The marker goes into the returned bytes, so a failure in the middle of a concatenated
        // output makes the comparison with the expected bytes fail.
        if (r.status != 0)
            return bytes("FAIL");
        // A success without parameters and one with an empty payload look the same to the caller.
        return r.params.empty() ? Bytes() : r.payload(0);
    }
    Response ctrl(uint8_t algo, const Bytes &h, int type, Command extra = Command(0, 0, 0))
    {
        Command c(2, algo, CTRL);
        c.handle(h).integer(type);
        // Just the parameters of extra are taken over, behind the handle and the type; its own
        // header values are dropped.
        for (auto &p : extra.params)
            c.param(p.first, p.second);
        return run(c, std::max<size_t>(8192, 2 * c.wire().size())); // room for an output as long as the input

    }
    // Everything in, then the final: the whole output.
    Bytes crypt(uint8_t algo, const Bytes &h, const Bytes &data)
    {
        // The update has a statement of its own because the operands of + have no fixed order of
        // evaluation, and the final must not run before the data is in.
        Bytes out = update(algo, h, &data);
        return out + update(algo, h, nullptr);
    }
    // Handle and algorithm together, since the cleanup command needs both.
    std::vector<std::pair<Bytes, uint8_t>> made_;
    size_t before_ = 0;
};

// A carrier for the extra parameters of ctrl. The three zeros do not reach the service.
Command args() { return Command(0, 0, 0); }

// EVP in-process, the reference.
Bytes evp(const char *name, int enc, const Bytes &key, const Bytes &iv, const Bytes &data)
{
    // The owners free both objects on the failure path as well.
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr),
                                                                   EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // Padding adds at most one block of 16 bytes, so 32 spare bytes are enough for the update and
    // the final together.
    Bytes out(data.size() + 32);
    int n = 0, m = 0;
    // The calls are chained so that the first failure ends them, with the null cipher tested
    // before it is used. ECB has no IV and passes null. The final writes behind the n bytes of the
    // update: 100 bytes in CBC give 96 and then 16.
    if (!cipher || EVP_CipherInit_ex(c.get(), cipher.get(), nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                                     enc) != 1 ||
        EVP_CipherUpdate(c.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(c.get(), out.data() + n, &m) != 1)
        return bytes("FAIL");
    out.resize(n + m);
    return out;
}

struct Mode {
    const char *name;
    uint8_t id;
    // In bytes. XTS takes two AES keys in one, hence 32 for AES-128 and 64 for AES-256; an
    // iv_length of 0 means that no IV is sent.
    int key_length, iv_length;
    size_t data_length; // XTS wants at least a block; CFB1 is slow per bit
};

// The high digit of an id goes with the key size (0x02, 0x12 and 0x22 are CBC with 128, 192 and
// 256 bits) and the low digit with the mode. XTS has no 192-bit row. GCM, CCM and OCB need a tag
// and are tested with their vectors below.
const Mode modes[] = {
    {"AES-128-ECB", 0x01, 16, 0, 100},  {"AES-128-CBC", 0x02, 16, 16, 100},  {"AES-128-OFB", 0x03, 16, 16, 100},
    {"AES-128-CFB", 0x04, 16, 16, 100}, {"AES-128-CFB1", 0x05, 16, 16, 33}, {"AES-128-CFB8", 0x06, 16, 16, 100},
    {"AES-128-CTR", 0x09, 16, 16, 100}, {"AES-128-XTS", 0x0D, 32, 16, 100},
    {"AES-192-ECB", 0x11, 24, 0, 100},  {"AES-192-CBC", 0x12, 24, 16, 100},  {"AES-192-OFB", 0x13, 24, 16, 100},
    {"AES-192-CFB", 0x14, 24, 16, 100}, {"AES-192-CFB1", 0x15, 24, 16, 33}, {"AES-192-CFB8", 0x16, 24, 16, 100},
    {"AES-192-CTR", 0x19, 24, 16, 100},
    {"AES-256-ECB", 0x21, 32, 0, 100},  {"AES-256-CBC", 0x22, 32, 16, 100},  {"AES-256-OFB", 0x23, 32, 16, 100},
    {"AES-256-CFB", 0x24, 32, 16, 100}, {"AES-256-CFB1", 0x25, 32, 16, 33}, {"AES-256-CFB8", 0x26, 32, 16, 100},
    {"AES-256-CTR", 0x29, 32, 16, 100}, {"AES-256-XTS", 0x2D, 64, 16, 100},
};

class EveryMode : public Cipher, public ::testing::WithParamInterface<Mode> {};

// Encrypts in pieces on one context, compares with EVP, then turns the same context round and
// expects the plaintext back.
TEST_P(EveryMode, EncryptsAndDecryptsAsOpenSSL)
{
    const Mode &m = GetParam();
    Bytes key = pattern(m.key_length, 1), iv = pattern(m.iv_length, 77), data = pattern(m.data_length, 5);
    Bytes expected = evp(m.name, 1, key, iv, data);
    // Stops here if the reference itself failed, so that its marker is not taken for ciphertext.
    ASSERT_NE(expected, bytes("FAIL"));
    Bytes h = init(m.id, 1, key, iv);
    ASSERT_FALSE(h.empty());
    // Fed in two pieces (XTS takes a data unit in one piece).
    size_t cut = m.id == 0x0D || m.id == 0x2D ? data.size() : data.size() / 3;
    // 100 bytes are cut into 33 and 67, and the 33 of CFB1 into 11 and 22. The cut falls inside a
    // block, so the context has to carry a partial block or keystream position from one command to
    // the next. For XTS the second piece is empty and is not sent.
    Bytes first(data.begin(), data.begin() + cut), second(data.begin() + cut, data.end());
    Bytes got = update(m.id, h, &first);
    if (!second.empty())
        got = got + update(m.id, h, &second);
    got = got + update(m.id, h, nullptr);
    EXPECT_EQ(got, expected);
    // The same context re-keyed for decryption.
    ASSERT_EQ(reinit(m.id, h, 0, key, iv).status, 0u) << secure_stubs::console();
    // With padding the ciphertext is longer than the data (112 bytes for 100), and the final of
    // the decryption takes the padding off again.
    EXPECT_EQ(crypt(m.id, h, expected), data);
}

INSTANTIATE_TEST_SUITE_P(Table, EveryMode, ::testing::ValuesIn(modes), gwtest::CaseName());

// `openssl enc` where it is installed: the same bytes through the command-line tool.
Bytes openssl_enc(const char *name, const Bytes &key, const Bytes &iv, const Bytes &data)
{
    auto to_hex = [](const Bytes &b) {
        std::string s;
        // Two digits and the terminator.
        char two[3];
        for (uint8_t v : b) {
            snprintf(two, sizeof two, "%02x", v);
            s += two;
        }
        return s;
    };
    std::string input;
    char octal[6];
    for (uint8_t v : data) {
        // Three digits for each byte, so 200 becomes \310. With a shorter escape a following digit
        // could be read as part of it. Since all bytes are escaped, no quote or control character
        // reaches the shell.
        snprintf(octal, sizeof octal, "\\%03o", v);
        input += octal;
    }
    // The key and IV go in as raw hex, so no passphrase derivation takes place. The -v keeps od
    // from replacing repeated lines by an asterisk, which would lose bytes.
    std::string command = "printf '" + input + "' | openssl enc -e -" + name + " -K " + to_hex(key) +
                          (iv.empty() ? "" : " -iv " + to_hex(iv)) + " 2>/dev/null | od -An -v -tx1";
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return Bytes();
    std::string text;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, p))
        text += buffer;
    int rc = pclose(p);
    // The status of a pipeline is that of its last command, here od. A failing openssl therefore
    // shows as missing output and not in rc, and the caller has to check for an empty result.
    return rc == 0 ? hex(text) : Bytes();
}

TEST_F(Cipher, EqualsOpensslEnc)
{
    // The tool is optional: without it the test is skipped, not failed.
    if (system("openssl version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no openssl command";
    const struct {
        const char *tool;
        uint8_t id;
        int key_length, iv_length;
    } cases[] = {{"aes-128-cbc", 0x02, 16, 16}, {"aes-192-ctr", 0x19, 24, 16}, {"aes-256-ofb", 0x23, 32, 16},
                 {"aes-256-ecb", 0x21, 32, 0}, {"aes-128-cfb8", 0x06, 16, 16}};
    for (const auto &c : cases) {
        // 45 bytes are no whole number of blocks, so CBC and ECB pad to 48 while the stream modes
        // stay at 45.
        Bytes key = pattern(c.key_length, 9), iv = pattern(c.iv_length, 3), data = pattern(45, 200);
        Bytes tool = openssl_enc(c.tool, key, iv, data);
        ASSERT_FALSE(tool.empty()) << c.tool;
        Bytes h = init(c.id, 1, key, iv);
        EXPECT_EQ(crypt(c.id, h, data), tool) << c.tool;
    }
}

// Published vectors: the GCM paper's test case 4, RFC 3610 packet 1, IEEE 1619 vector 2 and
// RFC 7253's second sample.
TEST_F(Cipher, GcmTestCase4)
{
    // A 12-byte IV, the default for GCM, so it can go in with the init. The plaintext has 60 bytes
    // and ends inside a block.
    Bytes key = hex("feffe9928665731c6d6a8f9467308308"), iv = hex("cafebabefacedbaddecaf888");
    Bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    Bytes pt = hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                   "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
    Bytes ct = hex("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
                   "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091");
    Bytes tag = hex("5bc94fbc3221a5db94fae95ae7121a47");
    Bytes h = init(0x07, 1, key, iv);
    // AAD goes in before the payload and gives no output.
    EXPECT_EQ(update(0x07, h, &aad, AAD), Bytes());
    EXPECT_EQ(crypt(0x07, h, pt), ct);
    // The tag exists once the final has run, so this control has to come after crypt.
    Response t = ctrl(0x07, h, EVP_CTRL_AEAD_GET_TAG, args().integer(16));
    ASSERT_EQ(t.status, 0u) << secure_stubs::console();
    ASSERT_EQ(t.params.size(), 2u);
    // The first parameter is the result of the control, the second carries what it wrote.
    EXPECT_EQ(t.integer(0), 1);
    EXPECT_EQ(t.params[1].first, 2);
    EXPECT_EQ(t.payload(1), tag);
    // Decryption checks the tag at the final: the right one passes, a changed one fails.
    for (int flip : {0, 1}) {
        Bytes d = init(0x07, 0, key, iv);
        Bytes wrong = tag;
        // XOR with 0 leaves the tag alone, XOR with 1 changes its lowest bit: 0x5b becomes 0x5a.
        wrong[0] ^= flip;
        ASSERT_EQ(ctrl(0x07, d, EVP_CTRL_AEAD_SET_TAG, args().integer(16).data(wrong)).status, 0u);
        update(0x07, d, &aad, AAD);
        // GCM hands out the plaintext before the tag is checked, so this holds for the changed tag
        // too. A caller may not rely on the plaintext until the final has succeeded.
        EXPECT_EQ(update(0x07, d, &ct), pt);
        EXPECT_EQ(update(0x07, d, nullptr), flip ? bytes("FAIL") : Bytes()) << "tag flipped: " << flip;
    }
}

TEST_F(Cipher, CcmRfc3610Packet1)
{
    Bytes key = hex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf"), nonce = hex("00000003020100a0a1a2a3a4a5");
    Bytes aad = hex("0001020304050607");
    Bytes pt = hex("08090a0b0c0d0e0f101112131415161718191a1b1c1d1e");
    Bytes ct = hex("588c979a61c663d2f066d0c2c0f989806d5f6b61dac384"), tag = hex("17e8d12cfdf926e0");
    for (int flip : {0, 1}) {
        // Made without key and nonce, because CCM needs the nonce and tag lengths first. The order
        // is lengths, then key and nonce, then total length, AAD and data.
        Bytes h = init(0x08, 0, {}, {});
        Bytes expected = tag;
        expected[7] ^= flip;
        // The nonce has 13 bytes; the length has to be set before the reinit that brings it.
        ASSERT_EQ(ctrl(0x08, h, EVP_CTRL_AEAD_SET_IVLEN, args().integer(13)).status, 0u) << secure_stubs::console();
        ASSERT_EQ(ctrl(0x08, h, EVP_CTRL_AEAD_SET_TAG, args().integer(8).data(expected)).status, 0u);
        ASSERT_EQ(reinit(0x08, h, 0, key, nonce).status, 0u) << secure_stubs::console();
        // CCM wants the total length before the AAD: announced without data.
        Response total = run(Command(2, 0x08, DO).with_flags(AAD).handle(h).integer(0).integer(23));
        // 23 is the length of the ciphertext. CCM works the message length into its first block,
        // so it cannot start on the AAD without it.
        EXPECT_EQ(total.status, 0u) << secure_stubs::console();
        EXPECT_EQ(update(0x08, h, &aad, AAD), Bytes());
        // CCM checks the tag within the update that takes the data. The wrong tag shows here and
        // no plaintext comes out, unlike GCM, where it shows at the final.
        EXPECT_EQ(update(0x08, h, &ct), flip ? bytes("FAIL") : pt) << "tag flipped: " << flip;
    }
}

TEST_F(Cipher, XtsIeee1619Vector2)
{
    // Two 16-byte keys of different value, one for the data and one for the tweak.
    Bytes key = hex("1111111111111111111111111111111122222222222222222222222222222222");
    Bytes tweak = hex("33333333330000000000000000000000");
    Bytes pt(32, 0x44);
    Bytes ct = hex("c454185e6a16936e39334038acef838bfb186fff7480adc4289382ecd6d394f0");
    Bytes h = init(0x0D, 1, key, tweak);
    EXPECT_EQ(crypt(0x0D, h, pt), ct);
    // The tweak is given again so that decryption starts at the same data unit.
    ASSERT_EQ(reinit(0x0D, h, 0, key, tweak).status, 0u);
    EXPECT_EQ(crypt(0x0D, h, ct), pt);
}

TEST_F(Cipher, OcbRfc7253Sample)
{
    Bytes key = hex("000102030405060708090a0b0c0d0e0f"), nonce = hex("bbaa99887766554433221101");
    Bytes a = hex("0001020304050607"), p = hex("0001020304050607");
    Bytes h = init(0x0A, 1, key, nonce);
    EXPECT_EQ(update(0x0A, h, &a, AAD), Bytes());
    Bytes c = crypt(0x0A, h, p);
    Response t = ctrl(0x0A, h, EVP_CTRL_AEAD_GET_TAG, args().integer(16));
    ASSERT_EQ(t.params.size(), 2u) << secure_stubs::console();
    // The expected value is written as the 8 bytes of ciphertext followed by the 16 bytes of tag,
    // so both are joined before comparing.
    EXPECT_EQ(c + t.payload(1), hex("6820b3657b6f615a5725bda0d3b4eb3a257c9af1f8f03009"));
}

TEST_F(Cipher, GcmIvOfSixteenBytesOnlyOnAnExistingContext)
{
    Bytes key = pattern(16, 1), iv16 = pattern(16, 2), data = pattern(40, 3);
    // Sent with run, as init would report the refusal as a test failure.
    Response fresh = run(Command(2, 0x07, INIT).integer(1).key(key).iv(iv16));
    EXPECT_EQ(fresh.status, 200u);
    EXPECT_NE(secure_stubs::console().find("Provided IV size does not match the algo default one..."), std::string::npos);
    Bytes h = init(0x07, 1, key, {});
    // Brings the IV alone; the key stays as the first init set it.
    ASSERT_EQ(reinit(0x07, h, 1, {}, iv16).status, 0u) << secure_stubs::console();
    Bytes got = crypt(0x07, h, data);
    // The reference: EVP with the IV length set to 16.
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    Bytes out(data.size());
    int n = 0;
    // Three steps, because the IV length can be set once the cipher is known and must be set
    // before the IV is read.
    EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 16, nullptr);
    EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), iv16.data());
    EVP_EncryptUpdate(c, out.data(), &n, data.data(), static_cast<int>(data.size()));
    // No final is needed for the comparison: GCM gives as many bytes as it takes, and the final
    // would add just the tag, which is not looked at here.
    EVP_CIPHER_CTX_free(c);
    EXPECT_EQ(got, out);
}

TEST_F(Cipher, CbcFinalAfterFiveBytesIsOneBlock)
{
    Bytes key = pattern(16, 1), iv = pattern(16, 2), five = pattern(5, 3);
    Bytes h = init(0x02, 1, key, iv);
    // Less than a block is held back in the context, so there is nothing to return yet.
    EXPECT_EQ(update(0x02, h, &five), Bytes());
    // The final is sent by hand to see the number and type of its parameters, which update hides.
    Response f = run(Command(2, 0x02, DO).handle(h).integer(0));
    ASSERT_EQ(f.params.size(), 1u);
    EXPECT_EQ(f.params[0].first, 2);
    // Five bytes and eleven padding bytes of value 11 make one block of 16.
    EXPECT_EQ(f.payload(0), evp("AES-128-CBC", 1, key, iv, five));
}

TEST_F(Cipher, NoPaddingFlag)
{
    Bytes key = pattern(16, 1), iv = pattern(16, 2), five = pattern(5, 3);
    Bytes h = init(0x02, 1, key, iv);
    // The five bytes are held back here, so the failure is expected from the final.
    update(0x02, h, &five, 0, 1);
    EXPECT_EQ(update(0x02, h, nullptr, 0, 1), bytes("FAIL")) << "5 bytes do not make a block";
}

TEST_F(Cipher, Asn1ParametersAreTheIv)
{
    Bytes key = pattern(16, 1), iv = pattern(16, 2);
    Bytes h = init(0x02, 1, key, iv);
    Response set = run(Command(2, 0x02, SET_ASN1).handle(h));
    ASSERT_EQ(set.status, 0u) << secure_stubs::console();
    ASSERT_EQ(set.params.size(), 1u);
    EXPECT_EQ(set.params[0].first, 9);
    // DER for an OCTET STRING: tag 0x04, length 0x10, then the 16 bytes of the IV.
    EXPECT_EQ(set.payload(0), (Bytes{0x04, 0x10} + iv));
    // Applied to a second context, the IV carries over.
    Bytes other = init(0x02, 1, key, pattern(16, 50));
    Bytes der = Bytes{0x04, 0x10} + iv;
    Response get = run(Command(2, 0x02, GET_ASN1).handle(other).param(9, der));
    ASSERT_EQ(get.status, 0u) << secure_stubs::console();
    EXPECT_EQ(get.integer(0), 1);
    Bytes data = pattern(32, 4);
    // The second context started with another IV, so this output is right if the one from the
    // parameters has replaced it.
    EXPECT_EQ(crypt(0x02, other, data), evp("AES-128-CBC", 1, key, iv, data));
    // The start of a SEQUENCE of indefinite length, which is no OCTET STRING and has to be
    // refused.
    EXPECT_EQ(run(Command(2, 0x02, GET_ASN1).handle(other).param(9, Bytes{0x30, 0x80})).status, 200u);
}

// A command that must be refused, with a piece of the message that tells which check refused it. A
// status alone would also accept a refusal for some other reason.
struct Refusal {
    const char *what;
    Command command;
    const char *logged;
};

TEST_F(Cipher, Refusals)
{
    // The contexts the rows refer to. The CCM one has no IV, so the row with 17 bytes offers it
    // one on an existing context; the 12-byte IV of the GCM one is the bound named in the rows for
    // controls 18 and 24.
    Bytes cbc = init(0x02, 1, pattern(16, 1), pattern(16, 2));
    Bytes ccm = init(0x08, 1, pattern(16, 1), {});
    Bytes gcm = init(0x07, 1, pattern(16, 1), pattern(12, 2));
    // Sizes are tried on both sides of their rules: above a fixed bound (17 for a tag of at most
    // 16), above the context's own IV length (13 against 12), and different from the data sent. In
    // the last case 15 bytes for a stated 16 and 20 bytes for a stated 2147483647 are both
    // refused, so a stated size does not count without the bytes to match.
    const Refusal refusals[] = {
        {"AAD on CBC", Command(2, 0x02, DO).with_flags(AAD).handle(cbc).integer(0).data(bytes("x")),
         "Requested algo (2) does not support AAD processing"},
        {"CCM IV of 17 bytes", Command(2, 0x08, INIT).integer(1).handle(ccm).iv(pattern(17, 0)),
         "Provided IV size is too large..."},
        {"key of the wrong length", Command(2, 0x02, INIT).integer(1).key(pattern(15, 0)),
         "Key size is not valid (15, expected 16)"},
        {"two keys", Command(2, 0x02, INIT).integer(1).key(pattern(16, 0)).key(pattern(16, 0)),
         "There is more than one key in this command"},
        {"total length on CBC", Command(2, 0x02, DO).with_flags(AAD).handle(cbc).integer(0).integer(5),
         "Wrong parameter: only data size has been provided but used mode is not consistent"},
        {"algorithm other than the context's", Command(2, 0x22, DO).handle(cbc).integer(0).data(bytes("x")),
         "Command algo does not match provided context one..."},
        {"no AES-192 XTS", Command(2, 0x1D, INIT).integer(1), "Requested cipher algorithm (0x1d) is not supported"},
        {"operation 2", Command(2, 0x02, 2).handle(cbc), "Command ID operation not supported (0x02)"},
        {"ctrl type 2", Command(2, 0x02, CTRL).handle(cbc).integer(2), "Provided type (2) is not supported"},
        {"ctrl 19 with arg 0", Command(2, 0x02, CTRL).handle(cbc).integer(EVP_CTRL_GCM_IV_GEN).integer(0),
         "Limitation: arg <= 0 is not suported with EVP_CTRL_GCM_IV_GEN"},
        {"ctrl 19 beyond any IV", Command(2, 0x02, CTRL).handle(cbc).integer(EVP_CTRL_GCM_IV_GEN).integer(1 << 30),
         "Provided size (1073741824) is above the bound (128) of this control"},
        {"ctrl 16 beyond any tag", Command(2, 0x02, CTRL).handle(cbc).integer(EVP_CTRL_AEAD_GET_TAG).integer(17),
         "Provided size (17) is above the bound (16) of this control"},
        {"ctrl 17 one byte short",
         Command(2, 0x02, CTRL).handle(cbc).integer(EVP_CTRL_AEAD_SET_TAG).integer(16).data(pattern(15, 0)),
         "Parameter is not valid: type is 2 (exp. 2) and size is 15 (exp. 16)"},
        {"ctrl 23 naming 2 GiB with a short key",
         Command(2, 0x02, CTRL).handle(cbc).integer(EVP_CTRL_AEAD_SET_MAC_KEY).integer(0x7FFFFFFF).data(pattern(20, 0)),
         "Parameter is not valid: type is 2 (exp. 2) and size is 20 (exp. 2147483647)"},
        {"ctrl 18 beyond the IV", Command(2, 0x07, CTRL).handle(gcm).integer(EVP_CTRL_AEAD_SET_IV_FIXED).integer(13)
             .data(pattern(13, 0)),
         "Provided size (13) is above the bound (12) of this control"},
        {"ctrl 24 beyond the IV", Command(2, 0x07, CTRL).handle(gcm).integer(EVP_CTRL_GCM_SET_IV_INV).integer(13)
             .data(pattern(13, 0)),
         "Provided size (13) is above the bound (12) of this control"},
        {"ctrl 26 interleave 5",
         Command(2, 0x02, CTRL).handle(cbc).integer(26).integer(64).data(pattern(64, 0)).integer(5),
         "Interleave (5) is not valid (expected 4 or 8)"},
        {"ctrl 26 input beyond the bound",
         Command(2, 0x02, CTRL).handle(cbc).integer(26).integer(OSE_CIPH_MB_LEN_MAX + 1)
             .data(Bytes(OSE_CIPH_MB_LEN_MAX + 1, 0)).integer(8),
         "Input length (131073) is above the bound (131072)"},
        {"ctrl 28 with arg 0", Command(2, 0x02, CTRL).handle(cbc).integer(28).integer(0),
         "Fragment size (0) is not valid, must be positive"},
        {"ctrl with a parameter too many",
         Command(2, 0x02, CTRL).handle(cbc).integer(EVP_CTRL_AEAD_SET_IVLEN).integer(12).integer(1),
         "There are unexpected parameters in the command"},
    };
    for (const auto &r : refusals) {
        // Cleared for each row, or a message from the row before could satisfy the search.
        secure_stubs::clear_console();
        // The area is sized from the command, since the row beyond the multi-block bound carries
        // 131073 bytes.
        Response got = run(r.command, r.command.wire().size() + 64);
        // The answer is 200 even for a refusal: the refusal is reported in status, and no
        // parameter may come with it.
        EXPECT_EQ(got.answer, 200) << r.what;
        EXPECT_NE(got.status, 0u) << r.what;
        EXPECT_EQ(got.nb_params, 0u) << r.what;
        EXPECT_NE(secure_stubs::console().find(r.logged), std::string::npos) << r.what << "\n" << secure_stubs::console();
    }
}

TEST_F(Cipher, OtherKindsOfContextAreRefusedLikeUnknownHandles)
{
    int foreign = 0;
    const uint8_t *handle = nullptr;
    // Registers a plain int as a context of the digest kind. Its handle exists, so the commands
    // below are refused for the kind and not for an unknown handle.
    ASSERT_EQ(am_ctx_register_transient(&handle, &foreign, 0, AM_CTX_KIND_DIGEST), 0);
    Bytes h(handle, handle + 8);
    const Command commands[] = {
        Command(2, 0x02, INIT).integer(1).handle(h), Command(2, 0x02, CLEANUP).handle(h),
        Command(2, 0x02, DO).handle(h).integer(0), Command(2, 0x02, SET_ASN1).handle(h),
        Command(2, 0x02, CTRL).handle(h).integer(EVP_CTRL_COPY),
    };
    for (const auto &c : commands)
        EXPECT_EQ(run(c).status, 200u) << "operation " << int(c.op);
    // An operation that took the pointer for a cipher context and wrote through it would have
    // changed this value.
    EXPECT_EQ(foreign, 0) << "the other family's data untouched";
    // This context is not in made_, so it has to go here for the count in TearDown to come out
    // right.
    EXPECT_EQ(am_ctx_deregister(h.data()), 0);
}

TEST_F(Cipher, CopyContinuesFromTheSource)
{
    Bytes key = pattern(16, 1), iv = pattern(16, 2), data = pattern(64, 3);
    Bytes h = init(0x09, 1, key, iv);
    // The cut after 20 bytes lies 4 bytes into the second keystream block, so the copy needs the
    // unused rest of that block as well as the counter.
    Bytes first(data.begin(), data.begin() + 20), rest(data.begin() + 20, data.end());
    Bytes head = update(0x09, h, &first);
    Response copy = ctrl(0x09, h, EVP_CTRL_COPY);
    ASSERT_EQ(copy.status, 0u) << secure_stubs::console();
    ASSERT_EQ(copy.params.size(), 2u);
    Bytes c = copy.payload(1);
    // The copy is a context of its own with its own handle, and TearDown has to clean it up too.
    made_.emplace_back(c, 0x09);
    Bytes expected = evp("AES-128-CTR", 1, key, iv, data);
    // The copy is run to its end before the source goes on. If the two shared their state, the
    // second comparison would start at the wrong keystream position.
    EXPECT_EQ(head + crypt(0x09, c, rest), expected);
    EXPECT_EQ(head + crypt(0x09, h, rest), expected) << "the source goes on on its own";
}

TEST_F(Cipher, RandomKeyControlGivesAKeyOfTheCipher)
{
    Bytes h = init(0x22, 1, {}, {});
    Response r = ctrl(0x22, h, EVP_CTRL_RAND_KEY);
    ASSERT_EQ(r.status, 0u) << secure_stubs::console();
    ASSERT_EQ(r.params.size(), 2u);
    EXPECT_EQ(r.params[1].first, 7);
    // The control takes its length from the context's cipher, here AES-256; no key had been set.
    EXPECT_EQ(r.payload(1).size(), 32u);
}

// Builds a persistent reference of 16 bytes: the handle (8), the marker (4) and a CRC over those
// 12 bytes (4).
Bytes reference_of(const Bytes &handle, uint32_t marker = OSE_CIPH_PERSISTENT_MARKER)
{
    Bytes ref = handle;
    put32(ref, marker);
    // The CRC is computed before put32 appends it, so it covers the first 12 bytes and not itself.
    put32(ref, ose_tools_crc32(ref.data(), 12, 0));
    return ref;
}

TEST_F(Cipher, PersistentKeyLifeCycle)
{
    Bytes h = init(0x22, 1, {}, {});
    Response g = ctrl(0x22, h, OSE_CIPH_CTRL_GENERATE_PERSISTENT_KEY);
    ASSERT_EQ(g.status, 0u) << secure_stubs::console();
    ASSERT_EQ(g.params.size(), 2u);
    EXPECT_EQ(g.params[1].first, 7);
    Bytes ref = g.payload(1);
    ASSERT_EQ(ref.size(), 16u);
    EXPECT_EQ(get32(ref.data() + 8), OSE_CIPH_PERSISTENT_MARKER);
    EXPECT_EQ(get32(ref.data() + 12), ose_tools_crc32(ref.data(), 12, 0));
    // Rebuilding the reference from its handle covers all 16 bytes at once.
    EXPECT_EQ(ref, reference_of(Bytes(ref.begin(), ref.begin() + 8)));
    // The stored key is used by an init whose key bytes begin with the reference.
    ASSERT_EQ(MemoryStore::blocks().size(), 1u);
    // The store holds the bare 32-byte key, which lets the test compute the reference output with
    // a key the service does not return.
    Bytes stored = MemoryStore::blocks().begin()->second;
    ASSERT_EQ(stored.size(), 32u);
    // The key length is checked against the cipher, so the 16-byte reference is filled up to 32
    // bytes with zeros.
    Bytes key_field = ref + Bytes(16, 0), iv = pattern(16, 7), data = pattern(48, 1);
    Bytes e = init(0x22, 1, key_field, iv);
    // EVP gets the stored key, not the key field, so equality shows that the reference was
    // resolved and not used as key bytes.
    EXPECT_EQ(crypt(0x22, e, data), evp("AES-256-CBC", 1, stored, iv, data));
    // Deleted once; the second delete and a later init fail.
    Response d = ctrl(0x22, h, OSE_CIPH_CTRL_DELETE_PERSISTENT_KEY, args().key(ref));
    ASSERT_EQ(d.status, 0u) << secure_stubs::console();
    ASSERT_EQ(d.params.size(), 1u);
    EXPECT_EQ(d.integer(0), 1);
    EXPECT_TRUE(MemoryStore::blocks().empty());
    EXPECT_EQ(ctrl(0x22, h, OSE_CIPH_CTRL_DELETE_PERSISTENT_KEY, args().key(ref)).status, 200u);
    secure_stubs::clear_console();
    // Sent with run because a refusal is expected. The key field is the one that worked before the
    // deletion.
    EXPECT_EQ(run(Command(2, 0x22, INIT).integer(1).key(key_field)).status, 200u);
    EXPECT_NE(secure_stubs::console().find("Failed (2) to retrieve persistent data"), std::string::npos);
}

TEST_F(Cipher, PersistentReferencesNameOnlyCipherKeys)
{
    Bytes h = init(0x22, 1, {}, {});
    // The public-key family's table under its fixed handle, and one of its records that is as
    // short as an XTS key: neither may be deleted by a well-formed reference.
    const uint8_t table_handle[8] = {'P', 'K', 'E', 'Y', ' ', 'M', 'A', 'P'};
    // Pointing to a handle before the call registers the asset under that handle; the null pointer
    // used for the record below gets a new one.
    const uint8_t *table = table_handle;
    Bytes table_bytes(1296, 0x11);
    ASSERT_EQ(am_ctx_save_and_register_persistent(&table, table_bytes.data(), table_bytes.size()), 0);
    // 16 + 8 + 40 = 64 bytes, the length of an AES-256-XTS key, so size alone does not tell this
    // record from a cipher key.
    Bytes record = Bytes(16, 0) + bytes("PERS KEY") + Bytes(40, 0x22);
    const uint8_t *record_handle = nullptr;
    ASSERT_EQ(am_ctx_save_and_register_persistent(&record_handle, record.data(), record.size()), 0);
    // Marker and CRC are right here, so the refusal has to come from what the handle names.
    Bytes record_ref = reference_of(Bytes(record_handle, record_handle + 8));
    for (const Bytes &ref : {reference_of(Bytes(table_handle, table_handle + 8)), record_ref}) {
        secure_stubs::clear_console();
        EXPECT_EQ(ctrl(0x22, h, OSE_CIPH_CTRL_DELETE_PERSISTENT_KEY, args().key(ref)).status, 200u);
        EXPECT_NE(secure_stubs::console().find("Provided reference does not name a persistent cipher key"),
                  std::string::npos);
    }
    EXPECT_EQ(MemoryStore::blocks().size(), 2u) << "both still stored";
    // 16 + 48 = 64 bytes, the right key length for 0x2D, so the length check is not what refuses
    // it.
    EXPECT_EQ(run(Command(2, 0x2D, INIT).integer(1).key(record_ref + Bytes(48, 0))).status, 200u)
        << "nor used as a key";
    // A reference whose CRC does not match is not one.
    Bytes bad = record_ref;
    // Changes the last CRC byte and leaves handle and marker as they were. The message differs
    // from the one above because the reference is turned down before the asset matters.
    bad[15] ^= 1;
    secure_stubs::clear_console();
    EXPECT_EQ(ctrl(0x22, h, OSE_CIPH_CTRL_DELETE_PERSISTENT_KEY, args().key(bad)).status, 200u);
    EXPECT_NE(secure_stubs::console().find("Parameter is not valid: it is not a valid persistent asset reference"),
              std::string::npos);
    // The test stored both assets, so it removes them itself. A reference begins with its handle,
    // so its data can be passed as one.
    EXPECT_EQ(am_ctx_release_and_deregister_persistent(table_handle), 0);
    EXPECT_EQ(am_ctx_release_and_deregister_persistent(record_ref.data()), 0);
}

TEST_F(Cipher, GeneratedKeyLeavesNothingWhenTheResponseCannotTakeIt)
{
    Bytes h = init(0x02, 1, {}, {});
    // Room for the header and the result, not for the reference.
    Command c(2, 0x02, CTRL);
    c.handle(h).integer(OSE_CIPH_CTRL_GENERATE_PERSISTENT_KEY);
    Response r = run(c, c.wire().size() + 10);
    EXPECT_EQ(r.status, 200u);
    // The caller did not get the reference and could not delete the key later, so the service has
    // to take it out of the store again.
    EXPECT_TRUE(MemoryStore::blocks().empty()) << secure_stubs::console();
}

TEST_F(Cipher, SupportedAlgorithmsAreWhatTheLibraryOffers)
{
    struct Row {
        uint8_t id;
        const char *name;
    };
    const Row rows[] = {
        {0x01, "AES-128-ECB"}, {0x07, "AES-128-GCM"}, {0x0A, "AES-128-OCB"}, {0x0D, "AES-128-XTS"},
        {0x0B, "AES-128-CBC-HMAC-SHA1"}, {0x1B, "AES-192-CBC-HMAC-SHA1"}, {0x2B, "AES-256-CBC-HMAC-SHA1"},
        {0x0C, "AES-128-CBC-HMAC-SHA256"}, {0x1C, "AES-192-CBC-HMAC-SHA256"}, {0x2C, "AES-256-CBC-HMAC-SHA256"},
        {0x1D, "AES-192-XTS"}, {0x2D, "AES-256-XTS"},
    };
    Bytes asked, expected;
    for (const auto &r : rows) {
        asked.push_back(r.id);
        // Asked of the providers by name, not assumed: the stitched CBC-HMAC ciphers exist only
        // where the processor has what they need, and never for AES-192.
        EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, r.name, nullptr);
        // The ids are collected in the order asked, so the comparison below covers the order of
        // the answer too. 0x1D is left out whatever the fetch says, as the service refuses it.
        if (c != nullptr && r.id != 0x1D)
            expected.push_back(r.id);
        // Freeing a null cipher is allowed, so a failed fetch needs no case of its own.
        EVP_CIPHER_free(c);
    }
    Response got = run(Command(2, 0, SUPPORTED).param(4, asked));
    ASSERT_EQ(got.status, 0u);
    ASSERT_EQ(got.params.size(), 1u);
    EXPECT_EQ(got.payload(0), expected);
}

}  // namespace

namespace {

// Multi-block TLS encryption writes 4 or 8 records of its own over the whole input: the output
// buffer is sized for that (a sanitizer build would see the library write past it otherwise).
TEST_F(Cipher, MultiBlockEncryptionFitsItsOutput)
{
    Response offered = run(Command(2, 0, SUPPORTED).param(4, Bytes{0x0B}));
    // An algorithm that is not offered may show as no parameter or as an empty list.
    if (offered.params.empty() || offered.payload(0).empty())
        GTEST_SKIP() << "no AES-128-CBC-HMAC-SHA1 on this processor";
    Bytes h = init(0x0B, 1, pattern(16, 1), pattern(16, 2));
    // The MAC key comes before the AAD, and 20 bytes is the output size of SHA-1.
    ASSERT_EQ(ctrl(0x0B, h, EVP_CTRL_AEAD_SET_MAC_KEY, args().integer(20).data(pattern(20, 3))).status, 0u)
        << secure_stubs::console();
    // 16384 is 0x4000, so the length ends the AAD as 0x40 0x00. With 8 bytes of sequence number, 1
    // of type, 2 of version and 2 of length the AAD has the 13 bytes stated in the control.
    const uint32_t n = 16384;
    // The record header the AAD stands for: sequence, type, version, then the payload length.
    Bytes aad = Bytes(8, 0) + Bytes{23, 3, 2, uint8_t(n >> 8), uint8_t(n)};
    Response a = ctrl(0x0B, h, EVP_CTRL_TLS1_1_MULTIBLOCK_AAD, args().integer(0).integer(13).data(aad).integer(0));
    if (a.status != 0)
        GTEST_SKIP() << "the library does no multi-block encryption here: " << secure_stubs::console();
    ASSERT_EQ(a.params.size(), 2u);
    // OpenSSL 3 does not give the interleave it chose back; either is accepted then.
    uint32_t interleave = a.integer(1) ? static_cast<uint32_t>(a.integer(1)) : 8;
    // Another value would make the encryption below be refused for its interleave, which is not
    // what this test is about.
    ASSERT_TRUE(interleave == 4 || interleave == 8) << interleave;
    Response e = ctrl(0x0B, h, EVP_CTRL_TLS1_1_MULTIBLOCK_ENCRYPT,
                      args().integer(static_cast<int32_t>(n)).data(pattern(n, 4)).integer(static_cast<int32_t>(interleave)));
    ASSERT_EQ(e.status, 0u) << secure_stubs::console();
    ASSERT_EQ(e.params.size(), 2u);
    // The first parameter is the number of bytes written and has to agree with the payload.
    EXPECT_EQ(e.payload(1).size(), static_cast<size_t>(e.integer(0)));
    // The output is longer than the input because each record adds its own header, IV, MAC and
    // padding.
    EXPECT_GT(e.payload(1).size(), n);
    // At most one overhead allowance per record: with interleave 8 that is n plus eight times the
    // allowance.
    EXPECT_LE(e.payload(1).size(), n + interleave * OSE_CIPH_MB_RECORD_OVERHEAD);
}

// The output of a do-cipher goes straight to its place in the response when the area can take the
// largest output, else through a buffer of its own; either way the response holds the library's
// output, the command's bytes behind it are cleared and what lies behind the command is the
// normal world's, untouched.
TEST_F(Cipher, DoCipherAreaAfterTheResponse)
{
    const Bytes key = pattern(16, 1), iv = pattern(16, 2), data = pattern(4100, 3);
    // The size of the command on the wire. A handle of 8 zero bytes stands in for the real one, as
    // length matters here and content does not.
    const size_t command = Command(2, 0, DO).handle(Bytes(8)).integer(1).data(data).wire().size();
    const struct {
        const char *what;
        const char *name;
        uint8_t id;
        // The size of the area that command and response share, either twice the command or just
        // its length.
        size_t area;
        size_t output; // whole blocks only in CBC: the rest waits for more data or the final
    } cases[] = {
        {"CTR, room for any output", "AES-128-CTR", 0x09, 2 * command, 4100},
        {"CTR, an area of the command alone", "AES-128-CTR", 0x09, command, 4100},
        {"CBC, room for any output", "AES-128-CBC", 0x02, 2 * command, 4096},
        {"CBC, an area of the command alone", "AES-128-CBC", 0x02, command, 4096},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes h = init(c.id, 1, key, iv);
        Response r = run(Command(2, c.id, DO).handle(h).integer(0).data(data), c.area);
        ASSERT_EQ(r.status, 0u) << secure_stubs::console();
        ASSERT_EQ(r.params.size(), 1u);
        Bytes expected = evp(c.name, 1, key, iv, data);
        // The reference includes the final, which was not sent. In CBC its 4112 bytes are cut to
        // the 4096 of whole blocks; in CTR the 4100 stay as they are.
        expected.resize(c.output);
        EXPECT_EQ(r.payload(0), expected);
        // The response takes 20 bytes of header and then its data.
        const size_t end = 20 + r.data_size;
        // An ASSERT, because the range below would run backwards if the response ended behind the
        // command.
        ASSERT_LE(end, command);
        EXPECT_EQ(Bytes(r.area.begin() + static_cast<long>(end), r.area.begin() + static_cast<long>(command)),
                  Bytes(command - end, 0))
            << "the command's bytes behind the response";
        // Still the 0xA5 that filled the area before the call. Where the area is the command
        // alone, both sides are empty.
        EXPECT_EQ(Bytes(r.area.begin() + static_cast<long>(command), r.area.end()), Bytes(c.area - command, 0xA5))
            << "the normal world's bytes behind the command";
    }
}

}  // namespace
