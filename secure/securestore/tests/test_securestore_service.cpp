// securestore as a running service, in the storage profile this program is built for: the normal
// world's requests through reebridge and a secure process's direct ones, down to the "mmc"
// stand-in's image files. This test program is a secure program: its buffers lie below 4 GiB.
#include "nsbridge.h"
#include "ree.h"
#include "ssto_file.h"
#include "ssto_profile.h"
#include "ssto_upload_file.h"

#include "securestore_world.h"

#include <cstdio>
#include <string>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t WAIT_US = SecureStoreWorld::WAIT_US;
constexpr size_t PAGES = 64;
constexpr uint32_t FIRST_PAGE = 3, SESSION_PAGES = 4;
const Bytes password(12, 'p');

alignas(64) uint8_t buffer[SSTO_WRITE_MAX + 1];

std::string state_dir;

struct StoreTest : ::testing::Test {
    nsbridge ns{};
    SecureStoreWorld world{state_dir};
    secure_spawned bridge;
    uint64_t store_endpoint = 0;

    void SetUp() override
    {
        world.create_images();
        start_world();
    }
    void TearDown() override { stop_world(); }
    // The whole secure side anew on the same images, as after a power cut; mmc's faults given.
    // The area first, so that reebridge finds this one.
    void start_world(const std::vector<std::string> &faults = {})
    {
        world.start_mmc(faults);
        ASSERT_EQ(nsbridge_open(&ns, PAGES), 0);
        bridge.start({REEBRIDGE_PATH}, "", {"SECURE_PROCESS_NAME=ree"});
        uint32_t version = 0;
        ASSERT_EQ(nsbridge_handshake(&ns, WAIT_US, &version), 0);
        world.start_store(&ns, 0, FIRST_PAGE, SESSION_PAGES);
        ASSERT_EQ(kernel_lookup("ssto", &store_endpoint), 0);
    }
    void stop_world()
    {
        world.store.stop();
        bridge.stop();
        world.mmc.stop();
        nsbridge_close(&ns);
    }
    uint8_t *data() { return nsbridge_page(&ns, FIRST_PAGE); }
    // A normal-world request: the result, and the status word it leaves at the data's start.
    uint32_t request(uint32_t command, const Bytes &session_data, uint32_t *status_word = nullptr)
    {
        std::memset(data(), 0, SESSION_PAGES * REESHM_PAGE);
        std::copy(session_data.begin(), session_data.end(), data());
        uint32_t result = 0;
        EXPECT_EQ(nsbridge_request(&ns, 0, command, WAIT_US, &result), 0);
        if (status_word)
            *status_word = uint32_t(data()[0]) << 24 | data()[1] << 16 | data()[2] << 8 | data()[3];
        return result;
    }
    uint32_t format(const Bytes &pw)
    {
        Bytes d{static_cast<uint8_t>(pw.size()), static_cast<uint8_t>(pw.size() >> 8)};
        d.insert(d.end(), pw.begin(), pw.end());
        return request(8, d);
    }
    uint32_t upload(uint16_t file, uint8_t slot, const Bytes &payload)
    {
        Bytes f = upload_file(password, SSTO_UPLOAD_SALT, payload);
        Bytes d{0, slot, static_cast<uint8_t>(file >> 8), static_cast<uint8_t>(file),
                static_cast<uint8_t>(f.size() >> 8), static_cast<uint8_t>(f.size())};
        d.insert(d.end(), f.begin(), f.end());
        return request(3, d);
    }
    uint32_t copy(uint32_t command, uint16_t slot, uint16_t file)
    {
        return request(command, {0, static_cast<uint8_t>(slot), static_cast<uint8_t>(file >> 8),
                                 static_cast<uint8_t>(file)});
    }
    // A secure process's direct request; the answer's word 32 in *size.
    int32_t direct(uint32_t command, uint32_t w20, uint32_t w32, uint32_t w36, uint32_t *size = nullptr)
    {
        uint32_t grant = 0;
        EXPECT_EQ(kernel_grant(store_endpoint, KERNEL_GRANT_READ | KERNEL_GRANT_WRITE, buffer, sizeof buffer, &grant), 0);
        kernel_message m{};
        m.type = command;
        ree_set_word(&m, 20, w20);
        ree_set_word(&m, 32, w32);
        ree_set_word(&m, 36, w36);
        EXPECT_EQ(kernel_sendrec(store_endpoint, &m), 0);
        kernel_revoke(grant);
        EXPECT_EQ(m.type, 1u);
        if (size)
            *size = ree_word(&m, 32);
        return static_cast<int32_t>(ree_word(&m, 20));
    }
    uint32_t address()
    {
        uint32_t a = 0;
        EXPECT_EQ(kernel_address32(buffer, &a), 0);
        return a;
    }
    // File contents as a secure process reads them; empty after a failure (its result in *result).
    Bytes read(uint16_t file, int32_t *result = nullptr)
    {
        uint32_t length = 0;
        int32_t r = direct(2, address(), sizeof buffer, file, &length);
        if (result)
            *result = r;
        return r == 0 ? Bytes(buffer, buffer + length) : Bytes{};
    }
    int32_t write_plain(uint16_t file, const Bytes &contents)
    {
        std::memcpy(buffer, contents.data(), contents.size());
        return direct(3, address(), static_cast<uint32_t>(contents.size()), file);
    }
};

Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

TEST_F(StoreTest, WriteReadBackupRestoreFormat)
{
    ASSERT_EQ(format(password), 0u);
    int32_t result = 0;
    EXPECT_TRUE(read(5, &result).empty());
    EXPECT_EQ(result, 2) << "an empty slot 0";

    ASSERT_EQ(upload(5, 0, text("first contents")), 0u);
    EXPECT_EQ(read(5), text("first contents"));
    ASSERT_EQ(copy(4, 1, 5), 0u) << "backup: slot 0 to slot 1";
    ASSERT_EQ(write_plain(5, text("second contents")), 0);
    EXPECT_EQ(read(5), text("second contents"));
    ASSERT_EQ(copy(5, 1, 5), 0u) << "restore: slot 1 to slot 0";
    EXPECT_EQ(read(5), text("first contents"));

    // Survives a restart of the secure side: everything is on the medium.
    stop_world();
    start_world();
    EXPECT_EQ(read(5), text("first contents"));

    ASSERT_EQ(format(password), 0u);
    EXPECT_TRUE(read(5, &result).empty());
    EXPECT_EQ(result, 2) << "formatted: empty again";
}

TEST_F(StoreTest, InfoShowsTheSlotsBoundedByTheSession)
{
    ASSERT_EQ(format(password), 0u);
    ASSERT_EQ(upload(7, 2, text("in slot two")), 0u);
    uint32_t status = 9;
    ASSERT_EQ(request(1, {0, 7}, &status), 0u);
    EXPECT_EQ(status, 0u);
    const uint8_t *info = data() + 4;
    EXPECT_EQ(info[0], 0) << "slot 0 empty";
    EXPECT_EQ(info[2 * SSTO_SLOT_INFO_SIZE], 1) << "slot 2 filled";
    EXPECT_EQ(info[2 * SSTO_SLOT_INFO_SIZE + SSTO_BLOCK_LENGTH], 11) << "its data length";
}

TEST_F(StoreTest, RefusalsAndTheirStatusWords)
{
    ASSERT_EQ(format(password), 0u);
    const struct {
        const char *what;
        uint32_t command;
        Bytes data;
        uint32_t result, status;
    } cases[] = {
        {"command 9", 9, {}, 38, 4},
        {"a 7-byte password", 8, {7, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g'}, 22, 1},
        {"an upload longer than the session", 3, {0, 0, 0, 1, 0xFF, 0xFF}, 22, 1},
        {"a token longer than the session", 10, {0xFF, 0xFF}, 22, 1},
        {"a garbled upload", 3, {0, 0, 0, 1, 0, 64}, 22, 1},
    };
    for (const auto &c : cases) {
        uint32_t status = 9;
        EXPECT_EQ(request(c.command, c.data, &status), c.result) << c.what;
        EXPECT_EQ(status, c.status) << c.what;
    }
    EXPECT_EQ(write_plain(1, Bytes(SSTO_WRITE_MAX + 1, 1)), 22) << "one byte too many";
    EXPECT_EQ(write_plain(1, Bytes(SSTO_WRITE_MAX, 1)), 0) << "the largest plain write";
    EXPECT_EQ(read(1), Bytes(SSTO_WRITE_MAX, 1));
}

TEST_F(StoreTest, TokenSetFromTheWindowAndGot)
{
    ASSERT_EQ(format(password), 0u);
    Bytes token(40, 0x5A);
    Bytes f = upload_file(password, SSTO_TOKEN_SALT, token);
    Bytes d{static_cast<uint8_t>(f.size() >> 8), static_cast<uint8_t>(f.size())};
    d.insert(d.end(), f.begin(), f.end());
    ASSERT_EQ(request(10, d), 0u);
    uint32_t length = 0;
    EXPECT_EQ(direct(11, address(), 39, 0, &length), 12) << "no room";
    ASSERT_EQ(direct(11, address(), sizeof buffer, 0, &length), 0);
    EXPECT_EQ(Bytes(buffer, buffer + length), token);
}

// A write of one cluster cut by a power loss after every number k of sectors it writes
// (--stop-after k), from none up to all of them: after the restart the file holds the old or the
// new contents, never a mix, and the store still takes writes.
TEST_F(StoreTest, CrashSweepOfAOneClusterWrite)
{
    const Bytes old_contents(100, 'o'), new_contents(SSTO_CLUSTER_SIZE - SSTO_BLOCK_DATA, 'n');
    ASSERT_EQ(format(password), 0u);
    ASSERT_EQ(write_plain(3, old_contents), 0);
    stop_world();
    world.keep(".before");
    constexpr uint32_t SECTORS_MAX = 256; // far more than one cluster's write touches
    unsigned violations = 0;
    uint32_t k = 0;
    for (bool complete = false; !complete && k <= SECTORS_MAX; ++k) {
        world.bring_back(".before");
        start_world({"--stop-after", std::to_string(k)});
        complete = write_plain(3, new_contents) == 0;
        stop_world();
        start_world();
        Bytes now = read(3);
        bool whole = now == old_contents || now == new_contents;
        EXPECT_TRUE(whole) << "cut after " << k << " sectors: " << now.size() << " bytes";
        EXPECT_TRUE(!complete || now == new_contents) << "a completed write is kept";
        EXPECT_EQ(write_plain(4, old_contents), 0) << "cut after " << k << " sectors";
        EXPECT_EQ(read(4), old_contents) << "cut after " << k << " sectors";
        violations += !whole;
        stop_world();
    }
    start_world();
    EXPECT_LE(k, SECTORS_MAX) << "the write never completed";
    std::printf("%s: one-cluster write cut after 0 to %u sectors: %u violations\n",
#ifdef SSTO_PROFILE_RPMB
                "rpmb",
#else
                "emmc",
#endif
                k - 1, violations);
    world.remove(".before");
}

} // namespace

int main(int argc, char **argv)
{
    char dir[] = "/tmp/securestore-test-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    state_dir = dir;
    std::string words = write_device_words(state_dir);
    int status = secure_test_main(argc, argv, {}, {"--device-words", words});
    unlink(words.c_str());
    SecureStoreWorld(state_dir).remove();
    rmdir(dir);
    return status;
}
