// The digest family through the frame: every algorithm against OpenSSL's own one-shot digest,
// SHAKE's output length, the life of a context, and handles of other kinds refused.
#include "am_context.h"
#include "cryptosvc_test.h"
#include "ose_digests.h"
#include "gwtest/case_name.h"
#include "secure_stubs.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

using namespace cryptosvc_test;

namespace {

enum Op : uint8_t { INIT = 1, UPDATE = 2, FINAL = 3, COPY = 4, CLEANUP = 5, CTRL = 9, SUPPORTED = 255 };

// Keeps the handles a test makes and cleans them up at the end, so a context left behind shows as
// a changed count. A test that gets a handle in another way than through init() must add it to
// made_ itself, and must change the algorithm noted there when the context switches.
class Digest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(am_ctx_set_id_generator(ose_asset_id_gen), 0);
        before_ = am_ctx_count();
        secure_stubs::clear_console();
    }
    void TearDown() override
    {
        // Cleanup names the algorithm noted for the handle, since a command whose algorithm
        // differs from its context's is refused. The response is not looked at; a cleanup that
        // fails is caught by the count.
        for (auto &h : made_)
            run(Command(1, h.second, CLEANUP).handle(h.first));
        EXPECT_EQ(am_ctx_count(), before_) << "every context made was cleaned up";
    }
    // Sends INIT without a handle, which makes a new context and answers with its 8-byte handle.
    // Failures are reported with EXPECT, as gtest's ASSERT macros cannot be used in a function
    // that returns a value.
    Bytes init(uint8_t algo)
    {
        Response r = run(Command(1, algo, INIT));
        EXPECT_EQ(r.answer, 0);
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(r.params.size(), 1u);
        Bytes h = r.handle();
        EXPECT_EQ(h.size(), 8u);
        made_.emplace_back(h, algo);
        return h;
    }
    void forget(const Bytes &h)
    {
        for (auto i = made_.begin(); i != made_.end(); ++i)
            if (i->first == h) {
                made_.erase(i);
                return;
            }
    }
    std::vector<std::pair<Bytes, uint8_t>> made_;
    size_t before_ = 0;
};

struct Algorithm {
    uint8_t id;
    const char *name;
};

const Algorithm algorithms[] = {
    {0x01, "MD5"},        {0x10, "SHA1"},       {0x20, "SHA224"},     {0x21, "SHA256"},
    {0x22, "SHA384"},     {0x23, "SHA512"},     {0x24, "SHA512-224"}, {0x25, "SHA512-256"},
    {0x30, "SHA3-224"},   {0x31, "SHA3-256"},   {0x32, "SHA3-384"},   {0x33, "SHA3-512"},
    {0x34, "SHAKE128"},   {0x35, "SHAKE256"},
};

// Computes the expected value straight from OpenSSL. xof_length is meant for SHAKE; 0 stands for
// the algorithm's own size and so cannot ask for an empty output. It must stay 0 for fixed-length
// digests, whose final writes the full digest into the EVP_MAX_MD_SIZE buffer, which is then cut
// to n bytes, 32 for SHA256.
Bytes reference(const char *name, const Bytes &data, size_t xof_length = 0)
{
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    Bytes out(xof_length ? xof_length : EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_DigestInit_ex(c, md, nullptr);
    EVP_DigestUpdate(c, data.data(), data.size());
    if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
        if (!xof_length)
            out.resize(EVP_MD_get_size(md));
        EVP_DigestFinalXOF(c, out.data(), out.size());
    } else {
        EVP_DigestFinal_ex(c, out.data(), &n);
        out.resize(n);
    }
    EVP_MD_CTX_free(c);
    EVP_MD_free(md);
    return out;
}

// Digest already derives from testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class EveryAlgorithm : public Digest, public ::testing::WithParamInterface<Algorithm> {};

TEST_P(EveryAlgorithm, EqualsOpenSSL)
{
    const Algorithm &a = GetParam();
    Bytes data(3000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    Bytes h = init(a.id);
    // Fed in two pieces: the context carries the state between commands.
    Bytes first(data.begin(), data.begin() + 1000), second(data.begin() + 1000, data.end());
    // 1000 is no multiple of the block size: with SHA256's 64-byte blocks, 15 are complete and 40
    // bytes are left over, which the context must keep until the second piece arrives.
    EXPECT_EQ(run(Command(1, a.id, UPDATE).handle(h).data(first)).status, 0u);
    EXPECT_EQ(run(Command(1, a.id, UPDATE).handle(h).data(second)).status, 0u);
    Response r = run(Command(1, a.id, FINAL).handle(h));
    ASSERT_EQ(r.status, 0u) << secure_stubs::console();
    ASSERT_EQ(r.params.size(), 1u);
    EXPECT_EQ(r.params[0].first, 3);
    EXPECT_EQ(r.payload(0), reference(a.name, data));
}

INSTANTIATE_TEST_SUITE_P(Table, EveryAlgorithm, ::testing::ValuesIn(algorithms), gwtest::CaseName());

TEST_F(Digest, Sha256OfAbc)
{
    Bytes h = init(0x21);
    Response u = run(Command(1, 0x21, UPDATE).handle(h).data(bytes("abc")));
    EXPECT_EQ(u.answer, 0);
    EXPECT_EQ(u.cmd_id, (Bytes{1, 0x21, 0, UPDATE}));
    EXPECT_EQ(u.seq, 0x01020304u);
    Response f = run(Command(1, 0x21, FINAL).handle(h));
    ASSERT_EQ(f.params.size(), 1u);
    EXPECT_EQ(f.payload(0), (Bytes{0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                   0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                   0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad}));
}

struct XofCase {
    uint8_t id;
    const char *name;
    int32_t length; // -1: no ctrl
    size_t expected;
};

// Without a ctrl the output has 16 bytes for SHAKE128 and 32 for SHAKE256. The bound is 65536, so
// the last row asks for 61440 bytes.
const XofCase xof_cases[] = {
    {0x34, "SHAKE128", -1, 16}, {0x34, "SHAKE128", 64, 64}, {0x34, "SHAKE128", 0, 0},
    {0x34, "SHAKE128", 1, 1},   {0x35, "SHAKE256", -1, 32}, {0x35, "SHAKE256", 1000, 1000},
    {0x35, "SHAKE256", OSE_DGST_XOF_LEN_MAX - 4096, OSE_DGST_XOF_LEN_MAX - 4096},
};

class Shake : public Digest, public ::testing::WithParamInterface<XofCase> {};

TEST_P(Shake, FinalGivesTheChosenLength)
{
    const XofCase &c = GetParam();
    Bytes h = init(c.id);
    run(Command(1, c.id, UPDATE).handle(h).data(bytes("abc")));
    if (c.length >= 0) {
        Response ctrl = run(Command(1, c.id, CTRL).handle(h).integer(3).integer(c.length));
        ASSERT_EQ(ctrl.status, 0u) << secure_stubs::console();
        EXPECT_EQ(ctrl.integer(0), 1);
    }
    // The area must hold the response header, the parameter header and the longest output, 20 + 5
    // + 65536 bytes, or the long rows would fail for lack of room.
    Response f = run(Command(1, c.id, FINAL).handle(h), 20 + 5 + OSE_DGST_XOF_LEN_MAX);
    ASSERT_EQ(f.status, 0u) << secure_stubs::console();
    // A chosen length of 0 gives a good status and no parameter rather than an empty one. The
    // return is needed, because reference() would read 0 as the default length.
    if (c.expected == 0) {
        EXPECT_EQ(f.params.size(), 0u);
        return;
    }
    ASSERT_EQ(f.params.size(), 1u);
    EXPECT_EQ(f.payload(0), reference(c.name, bytes("abc"), c.expected));
}

INSTANTIATE_TEST_SUITE_P(Lengths, Shake, ::testing::ValuesIn(xof_cases));

TEST_F(Digest, ShakeLengthIsBounded)
{
    Bytes h = init(0x34);
    Response r = run(Command(1, 0x34, CTRL).handle(h).integer(3).integer(OSE_DGST_XOF_LEN_MAX + 1));
    EXPECT_EQ(r.answer, 200);
    EXPECT_EQ(r.status, 200u);
    EXPECT_NE(secure_stubs::console().find("Requested output length (65537) is above the bound (65536)"),
              std::string::npos);
}

TEST_F(Digest, CopyCarriesTheStateAndFinalKeepsTheContext)
{
    Bytes h = init(0x21);
    // The state is copied with "ab" already in it. The copy then gets "c" and must end as "abc",
    // the original as "ab", so an update to one does not reach the other.
    run(Command(1, 0x21, UPDATE).handle(h).data(bytes("ab")));
    Response c = run(Command(1, 0x21, COPY).handle(h));
    ASSERT_EQ(c.status, 0u);
    Bytes copy = c.handle();
    made_.emplace_back(copy, 0x21);
    EXPECT_NE(copy, h);
    run(Command(1, 0x21, UPDATE).handle(copy).data(bytes("c")));
    EXPECT_EQ(run(Command(1, 0x21, FINAL).handle(copy)).payload(0), reference("SHA256", bytes("abc")));
    EXPECT_EQ(run(Command(1, 0x21, FINAL).handle(h)).payload(0), reference("SHA256", bytes("ab")));
    // Final leaves the context registered; init with its handle starts it again.
    EXPECT_EQ(run(Command(1, 0x21, INIT).handle(h)).params.size(), 0u);
    run(Command(1, 0x21, UPDATE).handle(h).data(bytes("x")));
    EXPECT_EQ(run(Command(1, 0x21, FINAL).handle(h)).payload(0), reference("SHA256", bytes("x")));
}

TEST_F(Digest, InitWithAHandleMaySwitchTheAlgorithm)
{
    Bytes h = init(0x21);
    ASSERT_EQ(run(Command(1, 0x10, INIT).handle(h)).status, 0u);
    // The context now belongs to SHA1; with the old algorithm still noted, TearDown's cleanup
    // would be refused and the context left behind.
    for (auto &m : made_)
        if (m.first == h)
            m.second = 0x10;
    run(Command(1, 0x10, UPDATE).handle(h).data(bytes("abc")));
    EXPECT_EQ(run(Command(1, 0x10, FINAL).handle(h)).payload(0), reference("SHA1", bytes("abc")));
}

struct Refusal {
    const char *what;
    Command command;
    uint32_t status;
    const char *logged;
};

TEST_F(Digest, RefusalsWriteTheErrorResponse)
{
    Bytes h = init(0x21);
    // An algorithm or operation that is not known gives status 22, while a failure met in carrying
    // out a known one gives 200. The answer of the request itself is 200 in both cases.
    const Refusal refusals[] = {
        {"algorithm other than the context's", Command(1, 0x22, UPDATE).handle(h).data(bytes("a")), 200,
         "Command algo does not match provided context one..."},
        {"unknown algorithm", Command(1, 0x99, INIT), 22, "Requested HASH algorithm (0x99) is not supported"},
        {"operation 6", Command(1, 0x21, 6).handle(h), 22, "Command ID operation not supported (0x06)"},
        {"unknown handle", Command(1, 0x21, UPDATE).handle(Bytes(8, 0xEE)).data(bytes("a")), 200,
         "Failed (200) to retrieve context data corresponding to the handle"},
        {"handle of 7 bytes", Command(1, 0x21, FINAL).handle(Bytes(7, 1)), 200, "Invalid handle size (7, expected 8)"},
        {"ctrl 29 with an empty secret", Command(1, 0x21, CTRL).handle(h).integer(29).integer(0).data({}), 200,
         "No data for this parameter"},
        {"ctrl with an unknown command", Command(1, 0x21, CTRL).handle(h).integer(4).integer(0), 200,
         "Provided cmd (4) is not supported"},
        {"update without data", Command(1, 0x21, UPDATE).handle(h), 200,
         "Failed (22) to retrieve data to process (should be 2nd parameter in the command)"},
    };
    for (const auto &r : refusals) {
        secure_stubs::clear_console();
        Response got = run(r.command, 256);
        EXPECT_EQ(got.answer, 200) << r.what;
        EXPECT_EQ(got.status, r.status) << r.what;
        EXPECT_EQ(got.cmd_id, (Bytes{r.command.family, r.command.algo, 0, r.command.op})) << r.what;
        EXPECT_EQ(got.seq, 0x01020304u) << r.what;
        EXPECT_EQ(got.nb_params, 0u) << r.what;
        EXPECT_EQ(got.data_size, 0u) << r.what;
        // The response is written over the command in the same area, so the 256 - 20 = 236 bytes
        // behind the header must be zero: no handle or data of the command may remain.
        EXPECT_EQ(Bytes(got.area.begin() + 20, got.area.end()), Bytes(236, 0)) << r.what << ": area cleared";
        EXPECT_NE(secure_stubs::console().find(r.logged), std::string::npos) << r.what << "\n" << secure_stubs::console();
    }
}

TEST_F(Digest, OtherKindsOfContextAreRefusedLikeUnknownHandles)
{
    int foreign = 0;
    const uint8_t *handle = nullptr;
    ASSERT_EQ(am_ctx_register_transient(&handle, &foreign, 0, AM_CTX_KIND_CIPHER), 0);
    Bytes h(handle, handle + 8);
    // Update and ctrl get the further parameters they need, so that the handle is the only thing
    // left to refuse.
    for (uint8_t op : {UPDATE, FINAL, COPY, CLEANUP, CTRL, INIT}) {
        Command c(1, 0x21, op);
        c.handle(h);
        if (op == UPDATE)
            c.data(bytes("a"));
        if (op == CTRL)
            c.integer(3).integer(8);
        Response r = run(c);
        EXPECT_EQ(r.status, 200u) << "operation " << int(op);
    }
    EXPECT_EQ(foreign, 0) << "the other family's data untouched";
    // The digest family's cleanup has just refused this handle, so it is taken out of the registry
    // directly, or TearDown would count one context too many.
    EXPECT_EQ(am_ctx_deregister(h.data()), 0);
}

TEST_F(Digest, SupportedAlgorithms)
{
    struct Case {
        Bytes asked;
        Bytes answered;
    };
    // The answer keeps the order and the repetitions of the question and leaves out ids that are
    // not supported: 0x21, 0x99, 0x21 gives 0x21, 0x21. If none is left, a parameter of length 0
    // still comes back.
    const Case cases[] = {
        {{0x21, 0x99, 0x21}, {0x21, 0x21}},
        {{0x99, 0x02}, {}},
        {{0x35, 0x01, 0x10}, {0x35, 0x01, 0x10}},
    };
    for (const auto &c : cases) {
        Response r = run(Command(1, 0, SUPPORTED).param(4, c.asked));
        ASSERT_EQ(r.status, 0u);
        ASSERT_EQ(r.params.size(), 1u);
        EXPECT_EQ(r.params[0].first, 4);
        EXPECT_EQ(r.payload(0), c.answered);
    }
    Response tooLong = run(Command(1, 0, SUPPORTED).param(4, Bytes(257, 0x21)));
    EXPECT_EQ(tooLong.status, 200u);
}

TEST_F(Digest, HandlesAreRandomAndDistinct)
{
    // Both are fresh contexts of one algorithm, so only the generator can make their handles
    // differ.
    Bytes a = init(0x21), b = init(0x21);
    EXPECT_NE(a, b);
}

}  // namespace
