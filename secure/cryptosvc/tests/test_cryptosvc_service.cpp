// cryptosvc as a running service, reached the whole way from the normal world (nsbridge) through
// reebridge: digests of every algorithm equal OpenSSL's, SHAKE gives the length chosen. Built a
// second time on a board without a true random source, where the start-up's seeding fails.
#include "cryptosvc_service.h"

#include "securelogger_fixture.h"

#include <openssl/evp.h>

using namespace cryptosvc_test;

namespace {

constexpr size_t PAGES = 64;
constexpr uint16_t SESSION_PAGES = 32;  // room for the longest SHAKE output

struct Service : ::testing::Test {
    ServiceRoad road;

    void SetUp() override { ASSERT_EQ(road.start(PAGES), 0); }
    void TearDown() override { road.stop(); }
    Response send(const Command &c) { return road.send(c); }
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
    ASSERT_EQ(road.open_session(SESSION_PAGES), 0);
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
    EXPECT_EQ(road.cryptosvc.wait_exit() >> 8, 200);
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
