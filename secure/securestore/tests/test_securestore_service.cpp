// securestore as a running service, in the storage profile this program is built for: the normal
// world's requests through reebridge and a secure process's direct ones, down to the "mmc"
// stand-in's image files. This test program is a secure program: its buffers lie below 4 GiB.
#include "mmc_client.h"
#include "nsbridge.h"
#include "ree.h"
#include "ssto_file.h"
#include "ssto_profile.h"
#include "ssto_upload_file.h"

#include "securelogger_fixture.h"
#include "securemmc.h"
#include "securestore_world.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t WAIT_US = SecureStoreWorld::WAIT_US;
constexpr size_t PAGES = 64;
constexpr uint32_t FIRST_PAGE = 3, SESSION_PAGES = 4;
constexpr uint32_t USER_SECTORS = SecureStoreWorld::USER_SECTORS;
#ifdef SSTO_PROFILE_RPMB
const char PROFILE_NAME[] = "rpmb";
#else
const char PROFILE_NAME[] = "emmc";
#endif
const Bytes password(12, 'p');

alignas(64) uint8_t buffer[SSTO_WRITE_MAX + 1];

std::string state_dir;

struct StoreTest : ::testing::Test {
    nsbridge ns{};
    SecureStoreWorld world{state_dir};
    secure_spawned &mmc = world.mmc, &store = world.store, bridge;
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
        store.stop();
        bridge.stop();
        mmc.stop();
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
    int32_t direct(uint32_t command, uint32_t w20, uint32_t w32, uint32_t w36, uint32_t *size = nullptr,
                   uint32_t w40 = 0)
    {
        uint32_t grant = 0;
        EXPECT_EQ(kernel_grant(store_endpoint, KERNEL_GRANT_READ | KERNEL_GRANT_WRITE, buffer, sizeof buffer, &grant), 0);
        kernel_message m{};
        m.type = command;
        ree_set_word(&m, 20, w20);
        ree_set_word(&m, 32, w32);
        ree_set_word(&m, 36, w36);
        ree_set_word(&m, 40, w40);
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
    int32_t write_plain(uint16_t file, const Bytes &contents, uint8_t slot_byte = 0)
    {
        std::memcpy(buffer, contents.data(), contents.size());
        return direct(3, address(), static_cast<uint32_t>(contents.size()), file, nullptr, slot_byte);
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

// How many times bytes lie in the writable memory of secure program pid, read through /proc (its
// parent may): all of a secure program's own memory (data, bss, brk heap, its 8 MiB stack, the
// window) lies below 4 GiB in mappings of some MiB; what is larger or above is a sanitizer's.
int copies_in_memory(pid_t pid, const Bytes &bytes)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(mem, 0) << "the test reads its child's memory";
    int found = 0;
    std::string line;
    while (mem >= 0 && std::getline(maps, line)) {
        unsigned long long from = 0, to = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &from, &to, perms) != 3 || perms[1] != 'w' ||
            to > (1ull << 32) || to - from > (64ull << 20))
            continue;
        Bytes region(to - from);
        if (pread(mem, region.data(), region.size(), static_cast<off_t>(from)) != static_cast<ssize_t>(region.size()))
            continue;
        for (const uint8_t *at = region.data(), *end = at + region.size();
             (at = static_cast<const uint8_t *>(memmem(at, end - at, bytes.data(), bytes.size()))) != nullptr; ++at)
            ++found;
    }
    if (mem >= 0)
        close(mem);
    return found;
}

// What a request holds in clear goes with it: a key record that a secure process wrote and read
// back is not left in securestore's memory.
TEST_F(StoreTest, AKeyRecordIsNotLeftInMemoryAfterItsRequests)
{
    ASSERT_EQ(format(password), 0u);
    Bytes record(64);
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<uint8_t>(0x5A ^ (i * 37 + 11));
    ASSERT_EQ(write_plain(16, record), 0);
    EXPECT_EQ(copies_in_memory(store.pid, record), 0) << "after the write";
    ASSERT_EQ(read(16), record);
    EXPECT_EQ(copies_in_memory(store.pid, record), 0) << "after the read";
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

// A board whose monitor offers no device words: the store has no keys of its own and must not
// take the monitor's "not offered" answer for them. It refuses every request and writes nothing.
TEST_F(StoreTest, WithoutDeviceWordsNothingIsStored)
{
#ifndef SSTO_TEST_NO_DEVICE_WORDS
    GTEST_SKIP() << "this program's monitor offers device words";
#endif
    uint32_t status = 9;
    Bytes d{static_cast<uint8_t>(password.size()), 0};
    d.insert(d.end(), password.begin(), password.end());
    EXPECT_EQ(request(8, d, &status), 38u) << "format";
    EXPECT_EQ(status, 4u);
    EXPECT_EQ(write_plain(1, text("plain")), 38) << "a secure process's write";
    EXPECT_EQ(request(1, {0, 1}, &status), 38u) << "information";
    EXPECT_NE(read_logger_until("no device words").find("no device words"), std::string::npos);
    stop_world();
    for (const char *name : SecureStoreWorld::IMAGES) {
        std::ifstream image(state_dir + name, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(image)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos) << name << " written";
    }
    start_world();
}

// Files 16 to 20 hold cryptosvc's asset store: the normal world may neither write them nor move
// their slots (one by one or with every file), while its own files beside them stay its own.
TEST_F(StoreTest, TheSecureWorldsFilesAreRefusedToTheNormalWorld)
{
    ASSERT_EQ(format(password), 0u);
    for (uint16_t file = 16; file <= 20; ++file)
        ASSERT_EQ(write_plain(file, text("asset " + std::to_string(file))), 0) << "a secure process writes " << file;
    ASSERT_EQ(direct(6, 1, 0, 0), 0) << "a secure process backs every file up";
    Bytes one_byte{0, 1};
    const struct {
        const char *what;
        uint32_t command;
        Bytes data;
    } refused[] = {
        {"an upload into file 16", 3, {0, 0, 0, 16, 0, 64}},
        {"an upload into file 20", 3, {0, 0, 0, 20, 0, 64}},
        {"file 17's backup", 4, {0, 1, 0, 17}},
        {"file 18's restore", 5, {0, 1, 0, 18}},
        {"every file's backup", 6, one_byte},
        {"every file's restore", 7, one_byte},
    };
    for (const auto &r : refused) {
        uint32_t status = 9;
        EXPECT_EQ(request(r.command, r.data, &status), 1u) << r.what;
        EXPECT_EQ(status, 4u) << r.what;
    }
    EXPECT_NE(read_logger_until("belongs to the secure world").find("belongs to the secure world"), std::string::npos);
    for (uint16_t file = 16; file <= 20; ++file)
        EXPECT_EQ(read(file), text("asset " + std::to_string(file))) << "file " << file << " untouched";
    ASSERT_EQ(upload(15, 0, text("normal 15")), 0u);
    ASSERT_EQ(upload(21, 0, text("normal 21")), 0u);
    EXPECT_EQ(copy(4, 1, 21), 0u) << "the normal world's own file beside them";
    EXPECT_EQ(read(15), text("normal 15"));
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

// The "mmc" client's logical partitions, read from the user area's partition table by this test
// process as a client of the stand-in: an MBR with an extended partition of two logical ones,
// then a GPT. (In the eMMC build only: the store's own profiles use logical partition 0.)
#ifndef SSTO_PROFILE_RPMB
struct PartitionTable {
    std::fstream image;
    explicit PartitionTable(const std::string &path) : image(path, std::ios::binary | std::ios::in | std::ios::out) {}
    void put(uint64_t sector, size_t offset, const Bytes &bytes)
    {
        image.seekp(static_cast<std::streamoff>(sector * 512 + offset));
        image.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        image.flush();
    }
    static Bytes le(uint64_t v, int n)
    {
        Bytes b;
        for (int i = 0; i < n; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return b;
    }
    // An MBR-style entry: type, first sector, sector count.
    void entry(uint64_t sector, int index, uint8_t type, uint32_t first, uint32_t count)
    {
        Bytes e(16, 0);
        e[4] = type;
        Bytes f = le(first, 4), c = le(count, 4);
        std::copy(f.begin(), f.end(), e.begin() + 8);
        std::copy(c.begin(), c.end(), e.begin() + 12);
        put(sector, 446 + 16 * index, e);
        put(sector, 510, {0x55, 0xAA});
    }
};

TEST_F(StoreTest, LogicalPartitionsOfTheUserArea)
{
    {
        PartitionTable t(state_dir + "/user.img");
        t.entry(0, 0, 0x83, 2048, 1000);
        t.entry(0, 1, 0x85, 4096, 8000); // extended: its records at 4096 and 4096 + 200
        t.entry(4096, 0, 0x83, 1, 100);
        t.entry(4096, 1, 0x05, 200, 300);
        t.entry(4296, 0, 0x83, 1, 50);
        t.entry(0, 2, 0x83, 40000, 5000); // ends past the user area
    }
    ASSERT_EQ(mmc_open(MMC_DEVICE_REMOTE_HOST), 0);
    uint32_t sector_size = 0;
    uint64_t sectors = 0;
    const struct {
        int partition;
        int result;
        uint64_t sectors;
    } cases[] = {
        {0, 0, USER_SECTORS}, {1, 0, 1000}, {2, 0, 8000}, {3, 22, 0}, {4, 22, 0},
        {5, 0, 99}, {6, 0, 49}, {7, 22, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mmc_select(0, c.partition, &sector_size, &sectors), c.result) << c.partition;
        if (c.result == 0) {
            EXPECT_EQ(sectors, c.sectors) << c.partition;
        }
    }
    // A transfer counts from the partition's start and stays inside it.
    ASSERT_EQ(mmc_select(0, 6, &sector_size, &sectors), 0);
    uint64_t self = 0;
    ASSERT_EQ(kernel_self(&self), 0);
    std::memset(buffer, 0x6E, 512);
    ASSERT_EQ(mmc_write(self, buffer, 48, 1), 0);
    EXPECT_EQ(mmc_write(self, buffer, 48, 2), 22) << "one sector past the partition";
    ASSERT_EQ(mmc_select(0, 0, &sector_size, &sectors), 0);
    std::memset(buffer, 0, 512);
    ASSERT_EQ(mmc_read(self, buffer, 4297 + 48, 1), 0);
    EXPECT_EQ(Bytes(buffer, buffer + 512), Bytes(512, 0x6E));
    EXPECT_EQ(mmc_select(3, 1, &sector_size, &sectors), 22) << "no table on 256-byte frames";

    // A GPT: the protective entry, the header's entry count, entries from sector 2.
    {
        PartitionTable t(state_dir + "/user.img");
        t.entry(0, 0, 0xEE, 1, USER_SECTORS - 1);
        t.put(1, 80, PartitionTable::le(128, 4));
        Bytes e(128, 0);
        Bytes first = PartitionTable::le(34, 8), last = PartitionTable::le(133, 8);
        std::copy(first.begin(), first.end(), e.begin() + 32);
        std::copy(last.begin(), last.end(), e.begin() + 40);
        t.put(2, 0, e);
        t.put(2, 128, Bytes(128, 0));
    }
    ASSERT_EQ(mmc_select(0, 1, &sector_size, &sectors), 0) << "the table read anew on the other partition's return";
    EXPECT_EQ(sectors, 100u);
    EXPECT_EQ(mmc_select(0, 2, &sector_size, &sectors), 22) << "the list ends at an empty entry";
    EXPECT_EQ(mmc_close(), 0);
}
#endif

// A secure process's forms of info, format and the slot copies, and their refusals.
TEST_F(StoreTest, SecureProcessForms)
{
    std::memcpy(buffer, password.data(), password.size());
    EXPECT_EQ(direct(8, address(), 7, 0), 22) << "a 7-byte password";
    EXPECT_EQ(direct(8, address(), SSTO_PASSWORD_MAX + 1, 0), 22);
    int32_t result = 0;
    read(1, &result);
    EXPECT_EQ(result, 33) << "the refused formats left the store unformatted";
    ASSERT_EQ(direct(8, address(), static_cast<uint32_t>(password.size()), 0), 0);

    ASSERT_EQ(write_plain(1, text("one")), 0);
    ASSERT_EQ(write_plain(2, text("two")), 0);
    ASSERT_EQ(direct(6, 2, 0, 0), 0) << "every file's slot 0 to slot 2";
    ASSERT_EQ(write_plain(1, text("one, later")), 0);
    ASSERT_EQ(write_plain(2, text("two, later")), 0);
    ASSERT_EQ(direct(4, 1, 2, 0), 0) << "file 2's slot 0 to slot 1";

    uint32_t size = 0;
    EXPECT_EQ(direct(1, address(), SSTO_FILE_INFO_SIZE - 1, 2, &size), 22) << "a buffer short of 240 bytes";
    ASSERT_EQ(direct(1, address(), SSTO_FILE_INFO_SIZE, 2, &size), 0);
    EXPECT_EQ(size, SSTO_FILE_INFO_SIZE);
    auto slot = [](int s) { return buffer + s * SSTO_SLOT_INFO_SIZE; };
    auto clock = [&](int s) {
        uint64_t c = 0;
        for (int i = 0; i < 4; ++i)
            c |= uint64_t(slot(s)[SSTO_BLOCK_CLOCK + i]) << (32 + 8 * i) | uint64_t(slot(s)[SSTO_BLOCK_CLOCK + 4 + i]) << (8 * i);
        return c;
    };
    EXPECT_EQ(slot(0)[0] + slot(1)[0] + slot(2)[0], 3) << "three slots filled";
    EXPECT_EQ(slot(0)[SSTO_BLOCK_LENGTH], 10);
    EXPECT_EQ(slot(1)[SSTO_BLOCK_LENGTH], 10) << "the copy names the same block";
    EXPECT_EQ(slot(2)[SSTO_BLOCK_LENGTH], 3);
    EXPECT_GT(clock(2), 0u) << "written at the kernel's time";
    EXPECT_GT(clock(0), clock(2)) << "the later write, the later time";

    const struct {
        const char *what;
        uint32_t command, w20, w32;
        int32_t result;
    } refused[] = {
        {"copy to slot 3", 4, 3, 1, 22},
        {"copy of a file past the table", 5, 1, SSTO_FILES, 22},
        {"every file's slot 3", 7, 3, 0, 22},
    };
    for (const auto &r : refused)
        EXPECT_EQ(direct(r.command, r.w20, r.w32, 0), r.result) << r.what;

    ASSERT_EQ(direct(7, 2, 0, 0), 0) << "every file's slot 2 back to slot 0";
    EXPECT_EQ(read(1), text("one"));
    EXPECT_EQ(read(2), text("two"));
    ASSERT_EQ(direct(5, 1, 2, 0), 0) << "file 2's slot 1 back to slot 0";
    EXPECT_EQ(read(2), text("two, later"));
}

// The power-cut sweep: an operation is cut after every number k of the sectors it writes (the
// "mmc" stand-in's write budget), from none up to all of them; then the store starts again on
// the same medium, as after the power came back. Every request here is a secure
// process's, so reebridge and the normal world's area stay up across the restarts.
struct CrashSweep : StoreTest {
    static constexpr uint16_t FILES[] = {1, 2, 3, 4}; // what a cut may change, the rest must not
    static constexpr uint16_t SCRATCH = 9;
    uint64_t old_store = 0;

    // The cuts' failures are logged (the console, "mmc"'s standard error): read away (drain).
    void set_budget(int32_t sectors)
    {
        uint64_t endpoint = 0;
        ASSERT_EQ(kernel_lookup("mmc", &endpoint), 0);
        kernel_message m{};
        m.type = SECUREMMC_SET_BUDGET;
        ree_set_word(&m, 20, static_cast<uint32_t>(sectors));
        ASSERT_EQ(kernel_sendrec(endpoint, &m), 0);
        ASSERT_EQ(ree_word(&m, 20), 0u);
    }
    // The store anew, as after a power cut, on the state of that name when given, with "mmc"
    // cutting after that many sectors (-1: not).
    void restart_store(int32_t cut_after = -1, const char *state = nullptr)
    {
        store.stop();
        drain_pipe(mmc.err);
        drain_pipe(secure_logger.out);
        if (state)
            restore_state(state);
        set_budget(cut_after);
        old_store = store_endpoint;
        store.start({SECURESTORE_PATH}, "", {"SECURE_PROCESS_NAME=ssto"});
        // The new store is there once its name leads to another endpoint than the ended one's.
        for (int tries = 0; tries < 6000; ++tries) {
            if (kernel_lookup("ssto", &store_endpoint) == 0 && store_endpoint != old_store)
                return;
            usleep(5000);
        }
        FAIL() << "the store did not come back";
    }
    // What an operation may change of the state: the window's metadata and its first clusters,
    // where every block of these cases lies (a cluster no table names holds nothing of the state).
    static constexpr size_t STATE_SECTORS = SSTO_DATA_SECTOR + 64 * SSTO_CLUSTER_SECTORS;
    std::map<std::string, Bytes> saved;
    std::string image() const
    {
#ifdef SSTO_PROFILE_RPMB
        return state_dir + "/rpmb.img";
#else
        return state_dir + "/user.img";
#endif
    }
    void save_state(const char *name)
    {
        Bytes &b = saved[name];
        b.assign(STATE_SECTORS * SSTO_SECTOR_SIZE, 0);
        std::ifstream in(image(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(SSTO_WINDOW_FIRST) * SSTO_SECTOR_SIZE);
        in.read(reinterpret_cast<char *>(b.data()), static_cast<std::streamsize>(b.size()));
        ASSERT_TRUE(in.good());
    }
    void restore_state(const char *name)
    {
        const Bytes &b = saved.at(name);
        std::fstream out(image(), std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(SSTO_WINDOW_FIRST) * SSTO_SECTOR_SIZE);
        out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
        ASSERT_TRUE(out.good());
    }

    int32_t format_direct(const Bytes &pw)
    {
        std::memcpy(buffer, pw.data(), pw.size());
        return direct(8, address(), static_cast<uint32_t>(pw.size()), 0);
    }
    // The token file in the area, where a set-token request finds it whoever sends it.
    int32_t set_token_direct(const Bytes &token)
    {
        Bytes f = upload_file(password, SSTO_TOKEN_SALT, token);
        data()[0] = static_cast<uint8_t>(f.size() >> 8);
        data()[1] = static_cast<uint8_t>(f.size());
        std::copy(f.begin(), f.end(), data() + 2);
        return direct(10, FIRST_PAGE * REESHM_PAGE, static_cast<uint32_t>(f.size() + 2), 0);
    }

    // What the requests show of the store: each file's slots (filled, digest of the data, data
    // length: the write time and the MAC differ from one run to the next), slot 0's data, and
    // the token. A store whose format was cut shows only its refusal.
    struct View {
        int32_t refused = 0;
        std::vector<Bytes> parts;
        bool operator==(const View &o) const { return refused == o.refused && parts == o.parts; }
    };
    // watch: the parts read in full (slot 0's data of each file, then the token); the others
    // stand as one marker byte, their slots' records being shown either way.
    using Watch = std::vector<bool>;
    View view(const Watch &watch = Watch(std::size(FILES) + 1, true))
    {
        View v;
        size_t part = 0;
        for (uint16_t file : FILES) {
            uint32_t size = 0;
            int32_t r = direct(1, address(), SSTO_FILE_INFO_SIZE, file, &size);
            if (r == 33) {
                v.refused = r;
                return v;
            }
            EXPECT_EQ(r, 0) << "info of file " << file;
            Bytes slots;
            for (int s = 0; s < SSTO_SLOT_COUNT; ++s) {
                const uint8_t *record = buffer + s * SSTO_SLOT_INFO_SIZE;
                slots.push_back(record[0]);
                slots.insert(slots.end(), record + SSTO_BLOCK_DIGEST, record + SSTO_BLOCK_CLOCK);
                slots.insert(slots.end(), record + SSTO_BLOCK_LENGTH, record + SSTO_BLOCK_LENGTH + 2);
            }
            v.parts.push_back(slots);
            int32_t result = 0;
            v.parts.push_back(watch[part++] ? read(file, &result) : Bytes{});
            v.parts.back().push_back(static_cast<uint8_t>(result));
        }
        uint32_t length = 0;
        int32_t r = watch[part] ? direct(11, address(), sizeof buffer, 0, &length) : 0;
        v.parts.push_back(r == 0 && watch[part] ? Bytes(buffer, buffer + length) : Bytes{static_cast<uint8_t>(r)});
        return v;
    }
    // Each sweep step reads in full only what the operation changes.
    static Watch changed(const View &a, const View &b)
    {
        Watch w;
        for (size_t f = 0; f < std::size(FILES); ++f)
            w.push_back(a.parts[2 * f + 1] != b.parts[2 * f + 1]);
        w.push_back(a.parts.back() != b.parts.back());
        return w;
    }
    static View seen(View v, const Watch &watch)
    {
        for (size_t f = 0; f < std::size(FILES); ++f)
            if (!watch[f])
                v.parts[2 * f + 1] = Bytes{0};
        if (!watch.back())
            v.parts.back() = Bytes{0};
        return v;
    }

    // The header's counters against a recount of the tables on the medium: free clusters and
    // free handles from the handles the file slots name, no cluster claimed twice.
    std::string recount()
    {
        std::ifstream in(image(), std::ios::binary);
        Bytes meta(SSTO_METADATA_SECTORS * SSTO_SECTOR_SIZE);
        in.seekg(static_cast<std::streamoff>(SSTO_WINDOW_FIRST + SSTO_HEADER_SECTOR) * SSTO_SECTOR_SIZE);
        in.read(reinterpret_cast<char *>(meta.data()), static_cast<std::streamsize>(meta.size()));
        auto u16 = [&](size_t at) { return static_cast<unsigned>(meta[at] | meta[at + 1] << 8); };
        const unsigned total = u16(4), capacity = u16(6), files = u16(8), free_clusters = u16(10),
                       highest = u16(12), free_handles = u16(14);
        const size_t file_table = (SSTO_FILE_TABLE_SECTOR - SSTO_HEADER_SECTOR) * SSTO_SECTOR_SIZE;
        const size_t handle_table = (SSTO_HANDLE_TABLE_SECTOR - SSTO_HEADER_SECTOR) * SSTO_SECTOR_SIZE;
        std::vector<bool> named(highest + 1), cluster_used(total);
        for (unsigned f = 0; f < files; ++f)
            for (int s = 0; s < SSTO_SLOT_COUNT; ++s) {
                unsigned h = u16(file_table + f * SSTO_FILE_ENTRY_SIZE + 2 + 2 * s);
                if (h <= highest)
                    named[h] = true;
            }
        unsigned used_handles = 0, used_clusters = 0;
        for (unsigned h = 0; h <= highest; ++h) {
            unsigned first = u16(handle_table + h * SSTO_HANDLE_ENTRY_SIZE), count = u16(handle_table + h * SSTO_HANDLE_ENTRY_SIZE + 2);
            if (!named[h] || count == 0)
                continue;
            ++used_handles;
            for (unsigned c = first; c < first + count; ++c) {
                if (c >= total || cluster_used[c])
                    return "cluster " + std::to_string(c) + " claimed twice or outside";
                cluster_used[c] = true;
                ++used_clusters;
            }
        }
        if (free_clusters != total - used_clusters || free_handles != capacity - used_handles || meta[16] != 0)
            return "header says " + std::to_string(free_clusters) + " free clusters, " + std::to_string(free_handles) +
                   " free handles, operation " + std::to_string(meta[16]) + "; recount " +
                   std::to_string(total - used_clusters) + ", " + std::to_string(capacity - used_handles);
        return "";
    }
};

struct CrashCase {
    const char *name;
    void (*prepare)(CrashSweep &);
    int32_t (*operation)(CrashSweep &);
    bool may_leave_unformatted; // a cut format: refused with 33 until the next format
};

const Bytes one_old(100, 'o'), one_new(SSTO_CLUSTER_SIZE - SSTO_BLOCK_DATA, 'n'), four_new(SSTO_WRITE_MAX, 'f');
const Bytes token_old(40, 'T'), token_new(SSTO_TOKEN_MAX, 'N');

// Files 1 to 4 with contents in slot 0, file 3 with other versions in slots 1 and 2, a token.
void filled(CrashSweep &t)
{
    for (uint16_t f : CrashSweep::FILES)
        ASSERT_EQ(t.write_plain(f, Bytes(50 + f, static_cast<uint8_t>('a' + f))), 0);
    ASSERT_EQ(t.direct(4, 1, 3, 0), 0) << "file 3's slot 0 to slot 1";
    ASSERT_EQ(t.write_plain(3, one_old), 0);
    ASSERT_EQ(t.write_plain(3, Bytes(30, 'c'), 2), 0) << "slot byte 2";
    ASSERT_EQ(t.set_token_direct(token_old), 0);
}

const CrashCase crash_cases[] = {
    {"one-cluster write", filled, [](CrashSweep &t) { return t.write_plain(3, one_new); }, false},
    {"four-cluster write", filled, [](CrashSweep &t) { return t.write_plain(3, four_new); }, false},
    {"slot copy 0 to 1", filled, [](CrashSweep &t) { return t.direct(4, 1, 3, 0); }, false},
    {"slot copy 1 to 0", filled, [](CrashSweep &t) { return t.direct(5, 1, 3, 0); }, false},
    {"all-files copy 0 to 2", filled, [](CrashSweep &t) { return t.direct(6, 2, 0, 0); }, false},
    {"format", filled, [](CrashSweep &t) { return t.format_direct(password); }, true},
    {"set-token", filled, [](CrashSweep &t) { return t.set_token_direct(token_new); }, false},
};

TEST_F(CrashSweep, EveryCutLeavesTheOldOrTheNewState)
{
    constexpr uint32_t SECTORS_MAX = 512; // far more than any of these operations writes
    unsigned violations = 0;
    save_state("blank");
    for (const auto &c : crash_cases) {
        SCOPED_TRACE(c.name);
        restart_store(-1, "blank");
        ASSERT_EQ(format_direct(password), 0);
        c.prepare(*this);
        const View before = view();
        save_state("before");
        ASSERT_EQ(c.operation(*this), 0) << "uncut";
        restart_store();
        const View after = view();
        const Watch watch = changed(before, after);
        const View before_seen = seen(before, watch), after_seen = seen(after, watch);
        ASSERT_FALSE(before == after) << "the operation changes nothing to see";
        uint32_t k = 0;
        unsigned cut_violations = 0, unformatted = 0;
        for (bool complete = false; !complete && k <= SECTORS_MAX; ++k) {
            restart_store(static_cast<int32_t>(k), "before");
            complete = c.operation(*this) == 0;
            restart_store();
            View now = view(watch);
            bool whole = now == before_seen || now == after_seen;
            if (!whole && c.may_leave_unformatted && now.refused == 33) {
                ++unformatted;
                whole = format_direct(password) == 0 && view(watch) == after_seen;
            }
            EXPECT_TRUE(whole) << "cut after " << k << " sectors";
            EXPECT_TRUE(!complete || now == after_seen) << "a completed operation is kept";
            EXPECT_EQ(write_plain(SCRATCH, one_old), 0) << "cut after " << k << " sectors";
            EXPECT_EQ(read(SCRATCH), one_old) << "cut after " << k << " sectors";
            std::string counted = recount();
            EXPECT_EQ(counted, "") << "cut after " << k << " sectors";
            cut_violations += !whole || !counted.empty();
        }
        EXPECT_LE(k, SECTORS_MAX) << "never completed";
        std::printf("%s: %s cut after 0 to %u sectors: %u violations%s\n", PROFILE_NAME, c.name, k - 1,
                    cut_violations, unformatted ? (" (" + std::to_string(unformatted) + " cuts left it to be formatted again)").c_str() : "");
        violations += cut_violations;
    }
    std::printf("%s: %u violations\n", PROFILE_NAME, violations);
}

} // namespace

int main(int argc, char **argv)
{
    char dir[] = "/tmp/securestore-test-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    state_dir = dir;
    std::string words = write_device_words(state_dir);
#ifdef SSTO_TEST_NO_DEVICE_WORDS
    // The stand-in's monitor without a settings file: the function is not offered.
    ::testing::GTEST_FLAG(filter) = "*WithoutDeviceWords*";
    int status = secure_test_main(argc, argv, {}, {});
#else
    int status = secure_test_main(argc, argv, {}, {"--device-words", words});
#endif
    unlink(words.c_str());
    SecureStoreWorld(state_dir).remove();
    rmdir(dir);
    return status;
}
