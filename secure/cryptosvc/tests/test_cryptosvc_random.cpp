// Random numbers: the library generator seeded from the monitor (and the start-up's error when
// the monitor fails), the entropy callback, and the random sources.
#include "cryptosvc_test.h"
#include "rng_source.h"
#include "secure_stubs.h"
#include "setup.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

using cryptosvc_test::Bytes;

namespace {

// Matches anywhere in the collected console text, so clear_console() has to come before the step
// under test, or an older line could satisfy the check.
bool logged(const std::string &text)
{
    return secure_stubs::console().find(text) != std::string::npos;
}

// One sequence, as the service lives it: nothing may draw random bytes from the library before
// the seed source is in place, so this is the first test of the program.
TEST(LibraryGenerator, SeedsOnlyFromTheMonitor)
{
    secure_stubs::clear_console();
    // The failing monitor has to come first: once the library's generator is seeded it stays
    // ready, and the refusals below could no longer be seen.
    secure_stubs::set_monitor(secure_stubs::Monitor::kernel_error);
    EXPECT_EQ(ose_prepare_random(), 200);
    EXPECT_TRUE(logged("failed to obtain true random seed from monitor (38)")) << secure_stubs::console();
    EXPECT_TRUE(logged("Could not properly seed the PRNG (200)"));
    EXPECT_EQ(RAND_status(), 0) << "no fall-back to another source";
    EXPECT_TRUE(logged("get_entropy_callback: failure (38).")) << secure_stubs::console();
    uint8_t b[16];
    EXPECT_NE(RAND_bytes(b, sizeof b), 1);

    secure_stubs::set_monitor(secure_stubs::Monitor::random);
    // The counter is cumulative, so only the difference counts: at 16 bytes a call, 128 bytes take
    // 8 calls and 32 bytes take 2.
    uint64_t calls = secure_stubs::monitor_calls();
    secure_stubs::clear_console();
    EXPECT_EQ(ose_prepare_random(), 0) << secure_stubs::console();
    // 8 calls for the 128-byte seed, at least 2 more for the DRBG's own 256 bits.
    EXPECT_GE(secure_stubs::monitor_calls() - calls, 8u + 2u);
    EXPECT_EQ(RAND_status(), 1);
    EXPECT_EQ(RAND_bytes(b, sizeof b), 1);
    EXPECT_EQ(openssl_init(), 0) << "a second set-up does nothing";
}

// min_len is what the library asks for; length is the expected return value, min_len rounded up to
// a multiple of 4, so 33 gives 36 and 32 stays 32.
struct EntropyCase {
    size_t min_len;
    size_t length;
};

TEST(LibraryGenerator, EntropyCallbackRoundsUpToWords)
{
    secure_stubs::set_monitor(secure_stubs::Monitor::random);
    const EntropyCase cases[] = {{33, 36}, {32, 32}, {1, 4}, {0, 0}};
    for (const auto &c : cases) {
        uint8_t *buffer = nullptr;
        EXPECT_EQ(get_entropy_callback(&buffer, 256, c.min_len, 1000, 0), c.length);
        // Holds for the {0, 0} case too: a request for nothing returns 0 with a buffer, whereas a
        // failure returns 0 with a null one.
        EXPECT_NE(buffer, nullptr);
        // Cleanup gets the rounded length the callback returned, not min_len.
        cleanup_entropy_callback(buffer, c.length);
    }
    // A marker that is never dereferenced; it shows that the callback itself writes the null on
    // failure.
    uint8_t *buffer = reinterpret_cast<uint8_t *>(1);
    // Rounding SIZE_MAX - 1 up to a multiple of 4 would wrap to 0. The maximum is SIZE_MAX so that
    // the upper limit is not what refuses it.
    EXPECT_EQ(get_entropy_callback(&buffer, 256, SIZE_MAX - 1, SIZE_MAX, 0), 0u);
    EXPECT_EQ(buffer, nullptr);
}

struct MonitorCase {
    const char *what;
    secure_stubs::Monitor monitor;
    int expected;
};

// A failing call and a missing function both give 38; a zero word in an otherwise good answer has
// its own error, 12.
const MonitorCase monitor_cases[] = {
    {"answers", secure_stubs::Monitor::random, 0},
    {"call fails", secure_stubs::Monitor::kernel_error, 38},
    {"no random function", secure_stubs::Monitor::absent, 38},
    {"a zero word", secure_stubs::Monitor::zero_word, 12},
};

class MonitorSource : public ::testing::TestWithParam<MonitorCase> {};

TEST_P(MonitorSource, Result)
{
    secure_stubs::set_monitor(GetParam().monitor);
    uint8_t b[21];
    EXPECT_EQ(rng_source_get(RNG_SOURCE_MONITOR, b, sizeof b), GetParam().expected);
    // Runs under the failing monitors as well, so a zero length must succeed before the monitor
    // matters.
    EXPECT_EQ(rng_source_get(RNG_SOURCE_MONITOR, b, 0), 0) << "nothing asked, nothing called";
    // The stub's mode outlives the test, so it is put back for those that follow.
    secure_stubs::set_monitor(secure_stubs::Monitor::random);
}

INSTANTIATE_TEST_SUITE_P(Cases, MonitorSource, ::testing::ValuesIn(monitor_cases));

TEST(MonitorSource, TwentyOneBytesTakeTwoCalls)
{
    secure_stubs::set_monitor(secure_stubs::Monitor::random);
    uint64_t calls = secure_stubs::monitor_calls();
    // 21 is 16 + 5: one full call and a second one for the remainder.
    uint8_t b[21];
    EXPECT_EQ(rng_source_get(RNG_SOURCE_MONITOR, b, sizeof b), 0);
    EXPECT_EQ(secure_stubs::monitor_calls() - calls, 2u);
}

// Marsaglia's xorshift128 as its paper gives it, for comparison.
struct Xorshift {
    uint32_t x, y, z, w; // w newest
    // One step mixes the oldest word into the newest and shifts the others down. From {4, 3, 2,
    // 1}, t is 8196 and the result is 1 ^ 8196 ^ 32 = 8229.
    uint32_t next()
    {
        uint32_t t = x ^ (x << 11);
        x = y;
        y = z;
        z = w;
        return w = w ^ (w >> 19) ^ (t ^ (t >> 8));
    }
};

TEST(SoftwareSources, XorshiftWordsOrBytes)
{
    uint8_t none[4];
    EXPECT_EQ(rng_source_seed(RNG_SOURCE_XORSHIFT, Bytes(15, 1).data(), 15), 12);
    Bytes seed = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
    ASSERT_EQ(rng_source_seed(RNG_SOURCE_XORSHIFT, seed.data(), seed.size()), 0);
    // The seed's little-endian words 1, 2, 3, 4 load newest first, so w is 1 and x is 4.
    Xorshift ref{4, 3, 2, 1};
    // The alignment matters: with a length that is a multiple of 4 it selects whole-word output,
    // one step for every 4 bytes.
    alignas(4) uint8_t out[8];
    EXPECT_EQ(rng_source_get(RNG_SOURCE_XORSHIFT, out, 8), 0);
    for (int word = 0; word < 2; ++word) {
        uint32_t v = ref.next(), got;
        std::memcpy(&got, out + 4 * word, 4);
        EXPECT_EQ(got, v) << "aligned, whole words";
    }
    // An odd length switches to one step per byte. ref is not reset, so this also checks that the
    // state carries on from the two words above.
    EXPECT_EQ(rng_source_get(RNG_SOURCE_XORSHIFT, out, 7), 0);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(out[i], static_cast<uint8_t>(ref.next())) << "seven steps, seven low bytes";
    EXPECT_EQ(rng_source_get(RNG_SOURCE_XORSHIFT, nullptr, 4), 22);
    (void)none;
}

TEST(SoftwareSources, AesCounterMode)
{
    uint8_t b[32];
    Bytes seed(32);
    for (size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(rng_source_seed(RNG_SOURCE_AES_CTR, seed.data(), 31), 12);
    ASSERT_EQ(rng_source_seed(RNG_SOURCE_AES_CTR, seed.data(), 32), 0);
    // One byte over the limit; the same buffer then serves the largest request allowed.
    Bytes big(RNG_SOURCE_AES_CTR_MAX + 1);
    EXPECT_EQ(rng_source_get(RNG_SOURCE_AES_CTR, big.data(), big.size()), 22);
    EXPECT_EQ(rng_source_get(RNG_SOURCE_AES_CTR, big.data(), RNG_SOURCE_AES_CTR_MAX), 0);

    // Asking for 0 bytes still moves the generator on.
    ASSERT_EQ(rng_source_seed(RNG_SOURCE_AES_CTR, seed.data(), 32), 0);
    EXPECT_EQ(rng_source_get(RNG_SOURCE_AES_CTR, b, 16), 0);
    Bytes direct(b, b + 16);
    // The same seed restarts the same sequence, so the zero-length request is the only difference
    // from the first run.
    ASSERT_EQ(rng_source_seed(RNG_SOURCE_AES_CTR, seed.data(), 32), 0);
    EXPECT_EQ(rng_source_get(RNG_SOURCE_AES_CTR, b, 0), 0);
    EXPECT_EQ(rng_source_get(RNG_SOURCE_AES_CTR, b, 16), 0);
    EXPECT_NE(Bytes(b, b + 16), direct);
}

TEST(SoftwareSources, FallbackWhenTheMonitorFails)
{
    secure_stubs::set_monitor(secure_stubs::Monitor::absent);
    uint8_t b[24];
    EXPECT_EQ(rng_source_get(RNG_SOURCE_MONITOR_ELSE_AES_CTR, b, sizeof b), 0);
    EXPECT_EQ(rng_source_get(RNG_SOURCE_MONITOR_ELSE_XORSHIFT, b, sizeof b), 0);
    // Without a source, reading fails with 38, yet seeding is accepted and ignored.
    EXPECT_EQ(rng_source_get(RNG_SOURCE_NONE, b, sizeof b), 38);
    EXPECT_EQ(rng_source_seed(RNG_SOURCE_NONE, nullptr, 0), 0);
    // 16 bytes would suit xorshift, so it is the source that refuses a seed here, not the length.
    EXPECT_EQ(rng_source_seed(RNG_SOURCE_MONITOR, b, 16), 38);
    secure_stubs::set_monitor(secure_stubs::Monitor::random);
}

}  // namespace
