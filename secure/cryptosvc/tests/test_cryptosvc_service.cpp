// cryptosvc as a running service, reached the whole way from the normal world (nsbridge) through
// reebridge: digests of every algorithm equal OpenSSL's, SHAKE gives the length chosen. Built a
// second time on a board without a true random source, where the start-up's seeding fails.
#include "cryptosvc_test.h"
#include "nsbridge.h"

#include "securelogger_fixture.h"

#include <openssl/evp.h>

using namespace cryptosvc_test;

namespace {

constexpr uint64_t WAIT_US = 30'000'000;  // generous: events, not speed
constexpr uint64_t SERVICE = OSE_SERVICE_ID | NSBRIDGE_SERVICE_BIT;
constexpr size_t PAGES = 64, FIRST = 3, SESSION_PAGES = 32, PAGE = 4096;

struct Service : ::testing::Test {
    nsbridge ns;
    secure_spawned bridge, cryptosvc;

    void SetUp() override
    {
        ASSERT_EQ(nsbridge_open(&ns, PAGES), 0);
        bridge.start({REEBRIDGE_PATH}, "", {"SECURE_PROCESS_NAME=ree"});
        uint32_t version = 0;
        ASSERT_EQ(nsbridge_handshake(&ns, WAIT_US, &version), 0);
        cryptosvc.start({CRYPTOSVC_PATH}, "", {"SECURE_PROCESS_NAME=openssl_engine"});
    }
    void TearDown() override
    {
        cryptosvc.stop();
        bridge.stop();
        nsbridge_close(&ns);
    }
    // The session opens once cryptosvc has registered; until then reebridge refuses it.
    void open_session()
    {
        int32_t status = -1;
        for (int tries = 0; tries < 3000 && status != 0; ++tries)
            ASSERT_EQ(nsbridge_configure(&ns, 0, SERVICE, FIRST, SESSION_PAGES, WAIT_US, &status), 0);
        ASSERT_EQ(status, 0);
    }
    Response send(const Command &c)
    {
        Bytes wire = c.wire();
        uint8_t *area = nsbridge_page(&ns, FIRST);
        std::memcpy(area, wire.data(), wire.size());
        Response r;
        uint32_t answer = 0;
        EXPECT_EQ(nsbridge_request(&ns, 0, 0, WAIT_US, &answer), 0);
        r.answer = static_cast<int>(answer);
        r.status = get32(area + 8);
        uint32_t count = get32(area + 12);
        size_t at = 20;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t length = get32(area + at + 1);
            r.params.emplace_back(area[at], Bytes(area + at + 5, area + at + 5 + length));
            at += 5 + length;
        }
        return r;
    }
};

#ifndef CRYPTOSVC_NO_RANDOM
Bytes reference(const char *name, const Bytes &data, size_t xof_length)
{
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    Bytes out(xof_length ? xof_length : static_cast<size_t>(EVP_MD_get_size(md)));
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, md, nullptr);
    EVP_DigestUpdate(c, data.data(), data.size());
    unsigned int n = 0;
    if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF)
        EVP_DigestFinalXOF(c, out.data(), out.size());
    else
        EVP_DigestFinal_ex(c, out.data(), &n);
    EVP_MD_CTX_free(c);
    EVP_MD_free(md);
    return out;
}

TEST_F(Service, DigestsEqualOpenSSLs)
{
    open_session();
    ASSERT_EQ(send(Command(255, 0, 1)).answer, 0) << "maintenance: the handle generator";
    const struct {
        uint8_t id;
        const char *name;
        int32_t xof_length;  // 0: the digest's own size
    } cases[] = {
        {0x01, "MD5", 0},      {0x10, "SHA1", 0},       {0x20, "SHA224", 0},     {0x21, "SHA256", 0},
        {0x22, "SHA384", 0},   {0x23, "SHA512", 0},     {0x24, "SHA512-224", 0}, {0x25, "SHA512-256", 0},
        {0x30, "SHA3-224", 0}, {0x31, "SHA3-256", 0},   {0x32, "SHA3-384", 0},   {0x33, "SHA3-512", 0},
        {0x34, "SHAKE128", 0}, {0x35, "SHAKE256", 0},   {0x34, "SHAKE128", 1},   {0x35, "SHAKE256", 100},
        {0x35, "SHAKE256", 65536},
    };
    Bytes data(5000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 13 + 5);
    for (const auto &c : cases) {
        Response init = send(Command(1, c.id, 1));
        ASSERT_EQ(init.status, 0u) << c.name;
        ASSERT_EQ(init.params.size(), 1u) << c.name;
        Bytes h = init.params[0].second;
        EXPECT_EQ(send(Command(1, c.id, 2).handle(h).data(data)).status, 0u) << c.name;
        if (c.xof_length) {
            EXPECT_EQ(send(Command(1, c.id, 9).handle(h).integer(3).integer(c.xof_length)).status, 0u) << c.name;
        }
        Response final = send(Command(1, c.id, 3).handle(h));
        ASSERT_EQ(final.status, 0u) << c.name;
        ASSERT_EQ(final.params.size(), 1u) << c.name;
        EXPECT_EQ(final.params[0].second, reference(c.name, data, static_cast<size_t>(c.xof_length)))
            << c.name << " " << c.xof_length;
        EXPECT_EQ(send(Command(1, c.id, 5).handle(h)).status, 0u) << c.name;
    }
}
#else
TEST_F(Service, WithoutATrueRandomSourceTheStartUpFails)
{
    EXPECT_EQ(cryptosvc.wait_exit() >> 8, 200);
    std::string said = read_logger_until("openssl_engine service terminated");
    EXPECT_NE(said.find("failed to obtain true random seed from monitor (38)"), std::string::npos) << said;
    EXPECT_NE(said.find("Could not properly seed the PRNG (200)"), std::string::npos) << said;
}
#endif

}  // namespace

int main(int argc, char **argv)
{
#ifdef CRYPTOSVC_NO_RANDOM
    return securelogger_fixture::main_with_logger(argc, argv, {"--no-random"});
#else
    return securelogger_fixture::main_with_logger(argc, argv);
#endif
}
