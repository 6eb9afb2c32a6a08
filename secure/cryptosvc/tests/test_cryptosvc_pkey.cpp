// The public-key family through the frame: P-256 signatures and ECDH secrets exchanged with
// OpenSSL's own EVP calls both ways, key encodings equal to OpenSSL's, sizes and checks, and the
// failures a client can provoke. Every context and key made is freed again.
#include "am_context.h"
#include "cryptosvc_test.h"
#include "ose_pkey_pers_keys.h"
#include "ose_pub_key.h"
#include "secure_stubs.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <memory>

using namespace cryptosvc_test;

namespace {

// Sends commands through the frame with run() and compares the answers with what OpenSSL computes
// from the same keys and messages. The helpers turn OpenSSL keys into the encodings the commands
// take. The fixture's methods build the usual command sequences and note the handles and labels
// they get, which TearDown then releases before comparing the context count with the one taken in
// SetUp. A test that frees or deletes something itself therefore has to take it off the fixture's
// list too.
enum Op : uint8_t {
    INIT = 1, CLEANUP = 5, CTRL = 9, PARAMGEN_INIT = 12, PARAMGEN = 13, KEYGEN_INIT = 14, KEYGEN = 15,
    SIGN_INIT = 16, SIGN = 17, VERIFY_INIT = 18, VERIFY = 19, SIGNCTX_INIT = 20, SIGNCTX = 21,
    VERIFYCTX_INIT = 22, VERIFYCTX = 23, DERIVE_INIT = 24, DERIVE = 25, PUB_ENCODE = 33, PUB_CMP = 34,
    PRIV_DECODE = 36, PRIV_ENCODE = 37, SIZE = 39, BITS = 40, SECURITY_BITS = 41, PARAM_MISSING = 44,
    PARAM_CMP = 46, FREE = 49, CHECK = 56, PUB_CHECK = 57, PARAM_CHECK = 58, IMPORT = 59, EXPORT = 60,
    STORE = 61, LOAD = 62, DELETE = 63,
};
const uint8_t EC = 0x01, SHA256 = 0x21;
// OpenSSL's own curve numbers go into the frame unchanged as the integer of CTRL_CURVE.
const int P256 = NID_X9_62_prime256v1, P384 = NID_secp384r1;
const int CTRL_PEER_KEY = 2, CTRL_DIGESTINIT = 7, CTRL_CURVE = 4097;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// EVP_EC_gen takes a curve name, so the number is turned into its short name first. The result
// holds null if generation fails.
Key openssl_key(int curve)
{
    return Key(EVP_EC_gen(OBJ_nid2sn(curve)), EVP_PKEY_free);
}

Bytes spki(EVP_PKEY *k) { return encoded([k](uint8_t **at) { return i2d_PUBKEY(k, at); }); }
Bytes params(EVP_PKEY *k) { return encoded([k](uint8_t **at) { return i2d_KeyParams(k, at); }); }
// For an EC key this is the bare point without any algorithm header: on P-256 in uncompressed
// form, 1 + 32 + 32 = 65 bytes.
Bytes point(EVP_PKEY *k) { return encoded([k](uint8_t **at) { return i2d_PublicKey(k, at); }); }
Bytes pkcs8(EVP_PKEY *k)
{
    // EVP_PKEY2PKCS8 allocates a new structure that belongs to the caller, so it is freed here
    // once its DER has been copied out.
    PKCS8_PRIV_KEY_INFO *info = EVP_PKEY2PKCS8(k);
    Bytes out = encoded([info](uint8_t **at) { return i2d_PKCS8_PRIV_KEY_INFO(info, at); });
    PKCS8_PRIV_KEY_INFO_free(info);
    return out;
}

Key from_spki(const Bytes &der)
{
    // d2i_PUBKEY moves the pointer it is given past what it read, so it gets a local copy. Bytes
    // that don't parse give a null Key.
    const uint8_t *at = der.data();
    return Key(d2i_PUBKEY(nullptr, &at, static_cast<long>(der.size())), EVP_PKEY_free);
}

class PublicKey : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(am_ctx_set_id_generator(ose_asset_id_gen), 0);
        am_ctx_set_store(&MemoryStore::ops());
        // The family's first command sets up the stored keys' table, which then stays.
        run(Command(4, EC, 255).param(4, {EC}));
        // Read after the command above, so that whatever the set-up leaves in the count is not
        // charged to the test.
        before_ = am_ctx_count();
        // Tests search the console and ok() prints it, so output from set-up or an earlier test
        // must not remain.
        secure_stubs::clear_console();
    }
    void TearDown() override
    {
        // The statuses of these clean-up commands are ignored; a context or key that was not
        // released shows in the count below.
        for (auto &c : contexts_)
            run(Command(4, EC, CLEANUP).handle(c));
        for (auto &d : digests_)
            run(Command(1, SHA256, CLEANUP).handle(d));
        for (auto &k : keys_)
            run(Command(4, EC, FREE).key_handle(k));
        // The table outlives the test. A label left here would be refused as already taken in a
        // later test and would use up one of the 32 slots.
        for (auto &l : labels_)
            run(Command(4, EC, DELETE).param(13, l));
        EXPECT_EQ(am_ctx_count(), before_) << "everything made was freed";
    }
    // Expects rather than asserts, so the test carries on with the failed response; the operation
    // number and the console text are there to explain the failures that may follow.
    Response ok(const Command &c)
    {
        Response r = run(c);
        EXPECT_EQ(r.status, 0u) << "op " << int(c.op) << "\n" << secure_stubs::console();
        return r;
    }
    // Without a key the INIT carries no key handle, which is how the contexts for key and
    // parameter generation are made.
    Bytes context(const Bytes &key = {})
    {
        Command c(4, EC, INIT);
        if (!key.empty())
            c.key_handle(key);
        contexts_.push_back(ok(c).handle());
        return contexts_.back();
    }
    Bytes keep_key(const Response &r)
    {
        keys_.push_back(r.handle());
        return keys_.back();
    }
    // The curve is set between KEYGEN_INIT and KEYGEN. The context used here stays open until
    // TearDown.
    Bytes generate(int curve)
    {
        Bytes ctx = context();
        ok(Command(4, EC, KEYGEN_INIT).handle(ctx));
        ok(Command(4, EC, CTRL).handle(ctx).integer(CTRL_CURVE).integer(curve));
        return keep_key(ok(Command(4, EC, KEYGEN).handle(ctx)));
    }
    Bytes import_private(EVP_PKEY *k) { return keep_key(ok(Command(4, EC, PRIV_DECODE).param(9, pkcs8(k)))); }
    // A public key travels as two parameters of type 9, the curve first and the point second, the
    // same order in which EXPORT returns them.
    Bytes import_public(EVP_PKEY *k)
    {
        return keep_key(ok(Command(4, EC, IMPORT).param(9, params(k)).param(9, point(k))));
    }
    Key public_of(const Bytes &key) { return from_spki(ok(Command(4, EC, PUB_ENCODE).key_handle(key)).payload(0)); }
    // The length a sizing operation announces, then its output at exactly that length.
    Bytes sized(Command c, size_t insert_at, uint8_t type)
    {
        // The sizing query is the same command cut off before insert_at, so it carries neither
        // size nor data. SIGN with {handle, digest} and insert_at 1 is first sent as {handle},
        // then as {handle, size, digest}. insert_at may not exceed the number of parameters in c.
        Command query = c;
        query.params.resize(insert_at);
        uint32_t n = get32(ok(query).payload(0).data());
        // The announced length goes back as a parameter of type 5, four bytes with the lowest
        // first: 72 is sent as 72, 0, 0, 0.
        c.params.insert(c.params.begin() + insert_at, {5, Bytes{uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)}});
        Response r = ok(c);
        EXPECT_EQ(r.params.at(0).first, type);
        // The announced length is an upper bound: a DER signature is shorter when its integers
        // need fewer bytes.
        EXPECT_LE(r.payload(0).size(), n);
        return r.payload(0);
    }
    // Uses run() and not ok(), so that tests can expect a refusal. A label is noted for deletion
    // only if the key was really stored.
    Response store(const Bytes &key, const std::string &label)
    {
        Response r = run(Command(4, EC, STORE).key_handle(key).param(13, label_of(label)));
        if (r.status == 0)
            labels_.push_back(label_of(label));
        return r;
    }
    Bytes load(const std::string &label) { return keep_key(ok(Command(4, EC, LOAD).param(13, label_of(label)))); }
    // The terminating zero is part of the label sent, so 31 characters make 32 bytes.
    static Bytes label_of(const std::string &s) { return bytes(s) + Bytes{0}; }
    static std::vector<std::string> stored_labels()
    {
        uint8_t *table = nullptr;
        EXPECT_EQ(ose_pkey_load_pers_keys_table(&table), 0);
        std::vector<std::string> labels;
        // The slots start at byte 8 and take 40 bytes each. 32 of them end at 8 + 1280 = 1288,
        // where the count is kept.
        for (uint32_t i = 0; i < get32(table + 1288); ++i)
            labels.emplace_back(reinterpret_cast<const char *>(table + 8 + 40 * i));
        // The slots past the count must be zero, so a delete may not leave an old entry behind.
        // With two labels, bytes 88 to 1287 are compared with 1200 zeros.
        EXPECT_EQ(Bytes(table + 8 + 40 * labels.size(), table + 1288), Bytes(1280 - 40 * labels.size(), 0));
        free(table);
        return labels;
    }
    std::vector<Bytes> contexts_, digests_, keys_, labels_;
    size_t before_ = 0;
};

// SIGN and VERIFY get these 32 bytes as the finished digest; the message below is for the tests
// that hash through a digest context.
const Bytes digest32 = hex("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
const Bytes message = bytes("a LoRa gateway's signed report");

TEST_F(PublicKey, SignaturesCrossBetweenTheFamilyAndOpenSSL)
{
    Bytes key = generate(P256);
    Bytes ctx = context(key);
    ok(Command(4, EC, SIGN_INIT).handle(ctx));
    Bytes sig = sized(Command(4, EC, SIGN).handle(ctx).data(digest32), 1, 12);

    Key pub = public_of(key);
    ASSERT_TRUE(pub);
    EVP_PKEY_CTX *v = EVP_PKEY_CTX_new(pub.get(), nullptr);
    EVP_PKEY_verify_init(v);
    // EVP_PKEY_verify gives 1 for a match, 0 for a mismatch and can give a negative value for an
    // error, so the result is compared with 1 exactly.
    EXPECT_EQ(EVP_PKEY_verify(v, sig.data(), sig.size(), digest32.data(), digest32.size()), 1);
    EVP_PKEY_CTX_free(v);

    Key theirs = openssl_key(P256);
    // 80 bytes leave room for the longest P-256 signature, 72 bytes. n goes in as the capacity and
    // comes out as the length written, to which the buffer is then cut.
    Bytes their_sig(80);
    size_t n = their_sig.size();
    EVP_PKEY_CTX *s = EVP_PKEY_CTX_new(theirs.get(), nullptr);
    EVP_PKEY_sign_init(s);
    ASSERT_EQ(EVP_PKEY_sign(s, their_sig.data(), &n, digest32.data(), digest32.size()), 1);
    EVP_PKEY_CTX_free(s);
    their_sig.resize(n);
    Bytes their_ctx = context(import_public(theirs.get()));
    ok(Command(4, EC, VERIFY_INIT).handle(their_ctx));
    EXPECT_EQ(ok(Command(4, EC, VERIFY).handle(their_ctx).param(12, their_sig).data(digest32)).integer(0), 1);
    Bytes wrong = digest32;
    wrong[0] ^= 1;
    // A signature that does not match is not a failed command: the status stays 0 and the verdict
    // is in the integer.
    EXPECT_EQ(ok(Command(4, EC, VERIFY).handle(their_ctx).param(12, their_sig).data(wrong)).integer(0), 0);
}

TEST_F(PublicKey, SignaturesOverADigestContextAreSha256Ecdsa)
{
    Key theirs = openssl_key(P256);
    Bytes key = import_private(theirs.get());
    Bytes ctx = context(key);
    // SIGNCTX_INIT answers with the handle of a digest context, which is then fed through the
    // digest family and has to be released there as well.
    digests_.push_back(ok(Command(4, EC, SIGNCTX_INIT).handle(ctx)).handle());
    ok(Command(1, SHA256, 2).handle(digests_.back()).data(message));
    ok(Command(4, EC, SIGN_INIT).handle(ctx));
    // Two handles come before the size here, hence index 2.
    Bytes sig = sized(Command(4, EC, SIGNCTX).handle(ctx).handle(digests_.back()), 2, 12);

    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, theirs.get());
    EXPECT_EQ(EVP_DigestVerify(md, sig.data(), sig.size(), message.data(), message.size()), 1);
    EVP_MD_CTX_free(md);

    md = EVP_MD_CTX_new();
    Bytes their_sig(80);
    size_t n = their_sig.size();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, theirs.get());
    ASSERT_EQ(EVP_DigestSign(md, their_sig.data(), &n, message.data(), message.size()), 1);
    EVP_MD_CTX_free(md);
    their_sig.resize(n);
    Bytes verify_ctx = context(key);
    ok(Command(4, EC, VERIFY_INIT).handle(verify_ctx));
    // For verifying, the test makes the digest context itself and VERIFYCTX_INIT ties it to the
    // key's context before the message goes in.
    digests_.push_back(ok(Command(1, SHA256, 1)).handle());
    ok(Command(4, EC, VERIFYCTX_INIT).handle(verify_ctx).handle(digests_.back()));
    ok(Command(1, SHA256, 2).handle(digests_.back()).data(message));
    EXPECT_EQ(ok(Command(4, EC, VERIFYCTX).handle(verify_ctx).handle(digests_.back()).param(12, their_sig)).integer(0), 1);
}

TEST_F(PublicKey, EcdhSecretEqualsOpenSSLs)
{
    Bytes ours = generate(P256);
    Key theirs = openssl_key(P256);
    Bytes ctx = context(ours);
    ok(Command(4, EC, DERIVE_INIT).handle(ctx));
    // The peer's key needs only its public half. The answer's integer must be positive, in
    // addition to the status being 0.
    EXPECT_GT(ok(Command(4, EC, CTRL).handle(ctx).integer(CTRL_PEER_KEY).integer(1)
                   .key_handle(import_public(theirs.get()))).integer(0), 0);
    Bytes secret = sized(Command(4, EC, DERIVE).handle(ctx), 1, 11);

    Key our_pub = public_of(ours);
    EVP_PKEY_CTX *d = EVP_PKEY_CTX_new(theirs.get(), nullptr);
    EVP_PKEY_derive_init(d);
    // OpenSSL derives from the other side, with its own private key and the family's public one;
    // both sides must reach the same 32 bytes.
    EVP_PKEY_derive_set_peer(d, our_pub.get());
    Bytes expected(32);
    size_t n = expected.size();
    ASSERT_EQ(EVP_PKEY_derive(d, expected.data(), &n), 1);
    EVP_PKEY_CTX_free(d);
    EXPECT_EQ(secret, expected);
}

TEST_F(PublicKey, EncodingsEqualOpenSSLs)
{
    Key theirs = openssl_key(P256);
    Bytes key = import_private(theirs.get());
    EXPECT_EQ(ok(Command(4, EC, PUB_ENCODE).key_handle(key)).payload(0), spki(theirs.get()));
    Response exported = ok(Command(4, EC, EXPORT).key_handle(key));
    ASSERT_EQ(exported.params.size(), 2u);
    EXPECT_EQ(exported.payload(0), params(theirs.get()));
    EXPECT_EQ(exported.payload(1), point(theirs.get()));
    // The key made from the export has no private half, yet PUB_CMP must find it equal to the full
    // pair.
    Bytes again = keep_key(ok(Command(4, EC, IMPORT).param(9, exported.payload(0)).param(9, exported.payload(1))));
    EXPECT_EQ(ok(Command(4, EC, PUB_CMP).key_handle(key).key_handle(again)).integer(0), 1);
    Bytes other = generate(P384);
    // Keys on different curves compare as unequal; the command itself still succeeds.
    EXPECT_EQ(ok(Command(4, EC, PUB_CMP).key_handle(key).key_handle(other)).integer(0), 0);
    EXPECT_EQ(ok(Command(4, EC, PARAM_CMP).key_handle(key).key_handle(again)).integer(0), 1);
    EXPECT_EQ(ok(Command(4, EC, PARAM_CMP).key_handle(key).key_handle(other)).integer(0), 0);
}

TEST_F(PublicKey, SizesAndChecksOfAP256Key)
{
    Bytes key = generate(P256);
    // SIZE is the longest DER signature: two integers of up to 33 bytes, each with a 2-byte
    // header, inside another 2-byte header, so 2 + 2 * 35 = 72.
    const struct {
        Op op;
        int32_t value;
    } cases[] = {{SIZE, 72}, {BITS, 256}, {SECURITY_BITS, 128}, {PARAM_MISSING, 0},
                 {CHECK, 1}, {PUB_CHECK, 1}, {PARAM_CHECK, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(ok(Command(4, EC, c.op).key_handle(key)).integer(0), c.value) << "op " << int(c.op);
}

TEST_F(PublicKey, ParametersFromParamgenCarryNoPublicKey)
{
    Bytes ctx = context();
    ok(Command(4, EC, PARAMGEN_INIT).handle(ctx));
    EXPECT_GT(ok(Command(4, EC, CTRL).handle(ctx).integer(CTRL_CURVE).integer(P256)).integer(0), 0);
    Bytes params_only = keep_key(ok(Command(4, EC, PARAMGEN).handle(ctx)));
    // EXPORT has to return a point as well as the curve, and here there is none.
    EXPECT_EQ(run(Command(4, EC, EXPORT).key_handle(params_only)).status, 200u);
    // PARAM_CMP looks at the curve, so it works although one side has no public key.
    EXPECT_EQ(ok(Command(4, EC, PARAM_CMP).key_handle(params_only).key_handle(generate(P256))).integer(0), 1);
}

TEST_F(PublicKey, RefusedCommands)
{
    Bytes key = generate(P256);
    Bytes ctx = context(key);
    ok(Command(4, EC, SIGN_INIT).handle(ctx));
    // SIGN with nothing but the handle is the sizing query; its answer is the limit that one case
    // below exceeds by one.
    uint32_t max = get32(ok(Command(4, EC, SIGN).handle(ctx)).payload(0).data());
    Bytes gone = keep_key(ok(Command(4, EC, PRIV_DECODE).param(9, pkcs8(openssl_key(P256).get()))));
    ok(Command(4, EC, FREE).key_handle(gone));
    // The key is already freed, so it leaves the list; gone keeps the handle's bytes for the last
    // case.
    keys_.pop_back();
    // An unknown algorithm or operation number gives 22; the other cases name a known operation
    // and give 200.
    const struct {
        const char *what;
        Command command;
        uint32_t status;
    } cases[] = {
        {"algorithm 0x02", Command(4, 0x02, INIT), 22},
        {"operation 6", Command(4, EC, 6).handle(ctx), 22},
        {"sign at one byte more than announced", Command(4, EC, SIGN).handle(ctx).size(max + 1).data(digest32), 200},
        {"private key export", Command(4, EC, PRIV_ENCODE).key_handle(key), 200},
        {"cleanup of an unknown handle", Command(4, EC, CLEANUP).handle(Bytes(8, 7)), 200},
        {"ctrl 3", Command(4, EC, CTRL).handle(ctx).integer(3).integer(0), 200},
        {"ctrl 7 with a parameter too many", Command(4, EC, CTRL).handle(ctx).integer(CTRL_DIGESTINIT).integer(0), 200},
        {"a key handle as a context", Command(4, EC, SIGN_INIT).handle(key), 200},
        {"free of a freed key", Command(4, EC, FREE).key_handle(gone), 200},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run(c.command).status, c.status) << c.what;
    // The same control without the extra integer succeeds, which shows that the parameter count
    // was refused above and that the context still works after the refusals.
    EXPECT_EQ(ok(Command(4, EC, CTRL).handle(ctx).integer(CTRL_DIGESTINIT)).integer(0), 1);
}

TEST_F(PublicKey, StoredKeysComeBackUnderTheirLabel)
{
    Bytes pair = generate(P256);
    Key theirs = openssl_key(P384);
    Bytes pub = import_public(theirs.get());
    ASSERT_EQ(store(pair, "gateway identity").status, 0u);
    // 31 characters is the longest label accepted, since the terminating zero fills the 32nd byte.
    ASSERT_EQ(store(pub, std::string(31, 'p')).status, 0u);
    Bytes pair_again = load("gateway identity");
    EXPECT_EQ(ok(Command(4, EC, PUB_CMP).key_handle(pair).key_handle(pair_again)).integer(0), 1);
    EXPECT_NE(load("gateway identity"), pair_again) << "each load makes its own key";
    Response exported = ok(Command(4, EC, EXPORT).key_handle(load(std::string(31, 'p'))));
    EXPECT_EQ(exported.payload(0), params(theirs.get()));
    EXPECT_EQ(exported.payload(1), point(theirs.get()));

    Bytes ctx = context(pair_again); // the loaded private key signs for the stored one
    ok(Command(4, EC, SIGN_INIT).handle(ctx));
    Bytes sig = sized(Command(4, EC, SIGN).handle(ctx).data(digest32), 1, 12);
    Bytes verify_ctx = context(pair);
    ok(Command(4, EC, VERIFY_INIT).handle(verify_ctx));
    EXPECT_EQ(ok(Command(4, EC, VERIFY).handle(verify_ctx).param(12, sig).data(digest32)).integer(0), 1);
}

TEST_F(PublicKey, StoringRefusals)
{
    Bytes key = generate(P256);
    Bytes ctx = context();
    ok(Command(4, EC, PARAMGEN_INIT).handle(ctx));
    ok(Command(4, EC, CTRL).handle(ctx).integer(CTRL_CURVE).integer(P256));
    Bytes params_only = keep_key(ok(Command(4, EC, PARAMGEN).handle(ctx)));
    ASSERT_EQ(store(key, "taken").status, 0u);
    // Taken after the one accepted store, so the refusals below must leave the number of blocks
    // unchanged.
    size_t blocks = MemoryStore::blocks().size();
    // The first label is 33 bytes with its zero, one too many. The second has its zero in the
    // middle and none at the end. These go through run() directly because store() would add a
    // terminating zero itself.
    const struct {
        const char *what;
        Bytes key, label;
        uint32_t status;
    } cases[] = {
        {"32 characters", key, label_of(std::string(32, 'x')), 200},
        {"a zero inside", key, Bytes{'a', 'b', 0, 'x', 'y'}, 200},
        {"no terminating zero", key, bytes("abc"), 200},
        {"a label already taken", key, label_of("taken"), 200},
        {"parameters only", params_only, label_of("params"), 200},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run(Command(4, EC, STORE).key_handle(c.key).param(13, c.label)).status, c.status) << c.what;
    EXPECT_EQ(MemoryStore::blocks().size(), blocks) << "no record left behind";
    EXPECT_EQ(store(key, "").status, 0u) << "the empty label is a label";
    EXPECT_EQ(run(Command(4, EC, LOAD).param(13, label_of("never stored"))).status, 200u);
}

TEST_F(PublicKey, AtMost32KeysAreStored)
{
    Bytes key = generate(P256);
    // This fills the table only if it starts empty, so it relies on the earlier tests having
    // deleted their labels.
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(store(key, "key " + std::to_string(i)).status, 0u);
    size_t blocks = MemoryStore::blocks().size();
    EXPECT_EQ(store(key, "key 32").status, 200u);
    EXPECT_NE(secure_stubs::console().find("No free slot to add requested mapping..."), std::string::npos);
    EXPECT_EQ(MemoryStore::blocks().size(), blocks) << "the refused key's record is removed again";
}

TEST_F(PublicKey, DeletingMovesLaterLabelsDownAndFreesALabelWhoseRecordIsGone)
{
    Bytes key = generate(P256);
    for (const char *label : {"first", "second", "third"})
        ASSERT_EQ(store(key, label).status, 0u);
    ok(Command(4, EC, DELETE).param(13, label_of("first")));
    // labels_ is in the order of storing, so its first entry is the label just deleted.
    labels_.erase(labels_.begin());
    EXPECT_EQ(stored_labels(), (std::vector<std::string>{"second", "third"}));

    // A delete interrupted between its two writes: the record is gone, the label still there.
    uint8_t *table = nullptr;
    ASSERT_EQ(ose_pkey_load_pers_keys_table(&table), 0);
    // A slot holds the label in its first 32 bytes and the record's handle after it. "second" has
    // moved into the first slot, so its handle is at 8 + 32 = 40.
    ASSERT_EQ(am_ctx_release_and_deregister_persistent(table + 8 + 32), 0);
    free(table);
    EXPECT_EQ(run(Command(4, EC, LOAD).param(13, label_of("second"))).status, 200u);
    // Loading fails without the record, but deleting must still succeed, or the label would stay
    // taken for good.
    ok(Command(4, EC, DELETE).param(13, label_of("second")));
    labels_.erase(labels_.begin());
    EXPECT_EQ(stored_labels(), (std::vector<std::string>{"third"}));
    EXPECT_EQ(store(key, "second").status, 0u) << "the label is usable again";
}

}  // namespace
