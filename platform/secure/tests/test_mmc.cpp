// The "mmc" stand-in: partitions and their sector sizes, transfers through the caller's grant,
// and its fault modes. This test program is a secure program: its buffers lie below 4 GiB.
#include "kernel.h"
#include "securemmc.h"

#include "securek_fixture.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Each test starts a fresh block-device service on two zero-filled image files and sends it kernel
// messages: small requests through call(), sector transfers through transfer(). Data passes
// through the one shared buffer, which start() grants to the service, and image() then reads the
// backing files directly, so the service's answers are checked against what reached the file. A
// test must run start() before any request, since that finds the endpoint, makes the grant and
// powers the device on.
constexpr uint32_t USER_SECTORS = 64, RPMB_FRAMES = 32;
// Eight user sectors, 4096 bytes, all of it granted in start(). The "beyond the grant" case asks
// for nine, 4608 bytes.
alignas(64) char buffer[8 * 512];
const std::string user_image = "/tmp/mmc-user.img", rpmb_image = "/tmp/mmc-rpmb.img";

struct MmcTest : ::testing::Test {
    secure_spawned mmc;
    uint64_t endpoint = 0;
    uint32_t grant = 0;

    // The faults are appended as extra command-line arguments. ASSERT_EQ leaves the function with
    // a plain return, so this helper has to return void.
    void start(std::vector<std::string> faults = {})
    {
        // The temporary stream closes at the end of the statement, so the full image is on disk
        // before the service is spawned. Rewriting both files keeps one test's sectors from
        // showing up in the next.
        std::ofstream(user_image, std::ios::trunc) << std::string(USER_SECTORS * 512, '\0');
        std::ofstream(rpmb_image, std::ios::trunc) << std::string(RPMB_FRAMES * 256, '\0');
        std::vector<std::string> argv{SECUREMMC_PATH, "--user", user_image, "--rpmb", rpmb_image};
        argv.insert(argv.end(), faults.begin(), faults.end());
        mmc.start(argv, "securemmc: ready");
        ASSERT_EQ(kernel_lookup("mmc", &endpoint), 0);
        ASSERT_EQ(kernel_grant(endpoint, KERNEL_GRANT_READ | KERNEL_GRANT_WRITE, buffer, sizeof buffer, &grant), 0);
        ASSERT_EQ(call(1, 1u << 31), 0) << "power on, remote host";
    }
    void TearDown() override
    {
        kernel_revoke(grant);
        mmc.stop();
    }
    // One request; the answer's status (word 20), the answer itself in *answer.
    int32_t call(uint32_t type, uint32_t word20, kernel_message *answer = nullptr)
    {
        // The same message carries the request out and the answer back: kernel_sendrec overwrites
        // m, and the status lies where word20 was.
        kernel_message m{};
        m.type = type;
        std::memcpy(m.payload, &word20, 4);
        EXPECT_EQ(kernel_sendrec(endpoint, &m), 0);
        if (answer)
            *answer = m;
        int32_t status;
        std::memcpy(&status, m.payload, 4);
        return status;
    }
    // Returns the service's status alone; the data is in the buffer or the image. `at` can be
    // moved off the granted buffer to provoke a refusal.
    int32_t transfer(uint32_t type, uint32_t hw, uint32_t first, uint32_t count, const void *at = buffer)
    {
        kernel_message m{};
        m.type = type;
        uint32_t address = 0;
        EXPECT_EQ(kernel_address32(at, &address), 0);
        uint64_t self = 0, all = 0xFFFFFFFF;
        kernel_self(&self);
        // The trailing numbers are offsets in the whole message, 20 more than the payload offset.
        // The 8-byte fields start at payload 4 and 20, so the fields are packed without gaps up to
        // byte 32.
        std::memcpy(m.payload + 0, &address, 4);   // 20
        std::memcpy(m.payload + 4, &self, 8);      // 24
        std::memcpy(m.payload + 12, &first, 4);    // 32
        std::memcpy(m.payload + 16, &count, 4);    // 36
        std::memcpy(m.payload + 20, &all, 8);      // 40
        std::memcpy(m.payload + 28, &hw, 4);       // 48
        EXPECT_EQ(kernel_sendrec(endpoint, &m), 0);
        int32_t status;
        std::memcpy(&status, m.payload, 4);
        return status;
    }
    // Reopens the file on each use, so it sees the current contents. An offset past the end makes
    // substr throw instead of returning an empty string.
    std::string image(const std::string &path, size_t at, size_t size)
    {
        std::ifstream in(path, std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all.substr(at, size);
    }
};

TEST_F(MmcTest, PartitionsReportSectorSizeAndBytes)
{
    start();
    const struct {
        uint32_t hw;
        int32_t status;
        uint32_t sector;
        uint64_t bytes;
    } cases[] = {{0, 0, 512, USER_SECTORS * 512}, {3, 0, 256, RPMB_FRAMES * 256}, {1, 19, 0, 0}, {8, 19, 0, 0}};
    for (const auto &c : cases) {
        kernel_message a{};
        EXPECT_EQ(call(3, c.hw, &a), c.status) << c.hw;
        // A refused partition has only its status checked; the zeros in its row are never
        // compared.
        if (c.status == 0) {
            uint32_t sector;
            uint64_t bytes;
            std::memcpy(&sector, a.payload + 16, 4);
            std::memcpy(&bytes, a.payload + 20, 8);
            EXPECT_EQ(sector, c.sector);
            EXPECT_EQ(bytes, c.bytes);
        }
    }
}

TEST_F(MmcTest, SectorsTravelThroughTheGrant)
{
    start();
    // The pattern repeats every 256 bytes, but the image around the written range is still zero,
    // so a write displaced by one sector leaves zeros at one end of the compared range.
    for (size_t i = 0; i < sizeof buffer; ++i)
        buffer[i] = static_cast<char>(i * 7);
    std::string written(buffer, 4 * 512);
    EXPECT_EQ(transfer(5, 0, 2, 4), 0);
    EXPECT_EQ(image(user_image, 2 * 512, 4 * 512), written);
    // Clearing the buffer proves that the following read filled it, not the earlier write.
    std::memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(transfer(4, 0, 2, 4), 0);
    EXPECT_EQ(std::string(buffer, 4 * 512), written);
    // Frame 31 is the last one, at byte 31 * 256 = 7936. Sectors here are 256 bytes, so one frame
    // takes only the first 256 bytes of the buffer.
    EXPECT_EQ(transfer(5, 3, RPMB_FRAMES - 1, 1), 0);
    EXPECT_EQ(image(rpmb_image, (RPMB_FRAMES - 1) * 256, 256), written.substr(0, 256));

    const struct {
        const char *what;
        uint32_t type, hw, first, count;
        const void *at;
        int32_t status;
    } refused[] = {
        {"past the end", 4, 0, USER_SECTORS - 1, 2, buffer, 22},
        {"first sector wrapping", 5, 0, 0xFFFFFFFF, 2, buffer, 22},
        {"beyond the grant", 4, 0, 0, 9, buffer, 14},
        {"elsewhere in memory", 4, 0, 0, 1, &user_image, 14},
        {"no such partition", 4, 2, 0, 1, buffer, 19},
    };
    for (const auto &r : refused)
        EXPECT_EQ(transfer(r.type, r.hw, r.first, r.count, r.at), r.status) << r.what;
}

TEST_F(MmcTest, FailWritesWritesNothing)
{
    start({"--fail-writes"});
    std::memset(buffer, 0x5a, sizeof buffer);
    EXPECT_EQ(transfer(5, 0, 0, 1), 5);
    EXPECT_EQ(image(user_image, 0, 512), std::string(512, '\0'));
    EXPECT_EQ(transfer(4, 0, 0, 1), 0) << "reads still work";
}

TEST_F(MmcTest, StopAfterWritesTheFirstSectorsOnly)
{
    start({"--stop-after", "3"});
    std::memset(buffer, 0x11, sizeof buffer);
    // Budget of three: this write uses two sectors, so the next write of four lands only sector 10
    // and then fails.
    EXPECT_EQ(transfer(5, 0, 0, 2), 0);
    std::memset(buffer, 0x22, sizeof buffer);
    EXPECT_EQ(transfer(5, 0, 10, 4), 5) << "crosses the budget";
    EXPECT_EQ(image(user_image, 0, 2 * 512), std::string(2 * 512, '\x11'));
    EXPECT_EQ(image(user_image, 10 * 512, 512), std::string(512, '\x22')) << "the third sector landed";
    EXPECT_EQ(image(user_image, 11 * 512, 3 * 512), std::string(3 * 512, '\0'));
    EXPECT_EQ(transfer(5, 0, 20, 1), 5) << "and nothing after";
    EXPECT_EQ(image(user_image, 20 * 512, 512), std::string(512, '\0'));

    // The budget set anew while the service runs.
    EXPECT_EQ(call(SECUREMMC_SET_BUDGET, 1), 0);
    // With the budget at one, sector 20 is written and sector 21 stays zero, though the call as a
    // whole reports 5.
    EXPECT_EQ(transfer(5, 0, 20, 2), 5) << "one sector more";
    EXPECT_EQ(image(user_image, 20 * 512, 2 * 512), std::string(512, '\x22') + std::string(512, '\0'));
    EXPECT_EQ(call(SECUREMMC_SET_BUDGET, static_cast<uint32_t>(-1)), 0);
    EXPECT_EQ(transfer(5, 0, 30, 8), 0) << "no limit";
    EXPECT_EQ(call(SECUREMMC_SET_BUDGET, static_cast<uint32_t>(-2)), 22);
}

}  // namespace

int main(int argc, char **argv)
{
    return secure_test_main(argc, argv);
}
