// securestore's medium, in the storage profile this program is built for (built once per
// profile): window, header, tables, blocks, token and password sectors over a block device
// backed by an anonymous memory file; then upload files.
#include "aes.h"
#include "pbkdf2.h"
#include "secure_stubs.h"
#include "sha256.h"
#include "ssto_alloc.h"
#include "ssto_cache.h"
#include "ssto_file.h"
#include "ssto_media.h"
#include "ssto_password.h"
#include "ssto_upload.h"
#include "ssto_upload_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A device of whole sectors in a memory file; a test may fail its writes.
class FileDevice {
public:
    // Points device.self at this object, and the captureless lambdas below reach the counters and
    // the descriptor through that pointer. The object must therefore stay where it was built: a
    // copy's device would still act on the first object, and both destructors would close the same
    // descriptor.
    FileDevice(uint32_t sector_size, uint64_t sectors)
    {
        fd_ = memfd_create("securestore-medium", MFD_CLOEXEC);
        EXPECT_GE(fd_, 0);
        // The product is taken in 64 bits because sectors is a uint64_t. The new range reads as
        // zeros, so each test starts on a medium that was never formatted.
        EXPECT_EQ(ftruncate(fd_, static_cast<off_t>(sector_size * sectors)), 0);
        device.self = this;
        device.sector_size = sector_size;
        device.sectors = sectors;
        device.read = [](void *self, uint64_t first, uint32_t count, uint8_t *buffer) {
            auto *d = static_cast<FileDevice *>(self);
            // Counts calls rather than sectors, and before the read is tried, so a failed read
            // counts too. The cache tests take the difference of two values to see whether a
            // request reached the medium.
            ++d->reads;
            size_t n = static_cast<size_t>(count) * d->device.sector_size;
            // A short transfer counts as a failure just as an error return does. Both give 5, so
            // the code above never takes a partly filled buffer for a whole one.
            return pread(d->fd_, buffer, n, static_cast<off_t>(first * d->device.sector_size)) == (ssize_t)n ? 0 : 5;
        };
        device.write = [](void *self, uint64_t first, uint32_t count, const uint8_t *buffer) {
            auto *d = static_cast<FileDevice *>(self);
            // Failure is decided before anything is touched: a refused call writes no byte and
            // leaves written_sectors alone. With writes_left at 2, two calls succeed and the third
            // and later ones return 5, which is how a test cuts an operation at a chosen step.
            if (d->fail_writes || d->writes_left == 0)
                return 5;
            // The unlimited value -1 is never counted down, and 0 was caught above, so the counter
            // cannot slip from 0 to -1 and open the device again.
            if (d->writes_left > 0)
                --d->writes_left;
            d->written_sectors += count;
            size_t n = static_cast<size_t>(count) * d->device.sector_size;
            return pwrite(d->fd_, buffer, n, static_cast<off_t>(first * d->device.sector_size)) == (ssize_t)n ? 0 : 5;
        };
    }
    ~FileDevice() { close(fd_); }
    // Reads around the device callbacks, so the read counter stays untouched and the bytes come
    // back as stored, still encrypted. The sector number counts from the start of the device, not
    // of the window.
    Bytes raw(uint64_t sector, uint32_t count) const
    {
        Bytes b(static_cast<size_t>(count) * device.sector_size);
        EXPECT_EQ(pread(fd_, b.data(), b.size(), static_cast<off_t>(sector * device.sector_size)), (ssize_t)b.size());
        return b;
    }
    // Flips the bits of xor_mask in one stored byte, again around the callbacks. XOR with a
    // nonzero mask is certain to change the byte whatever it held, which writing a fixed value
    // would not be.
    void poke(uint64_t byte, uint8_t xor_mask)
    {
        uint8_t b;
        ASSERT_EQ(pread(fd_, &b, 1, static_cast<off_t>(byte)), 1);
        b ^= xor_mask;
        ASSERT_EQ(pwrite(fd_, &b, 1, static_cast<off_t>(byte)), 1);
    }
    block_device device{};
    bool fail_writes = false;
    // Counts write calls, not sectors: one call that covers several sectors uses up one.
    int writes_left = -1; // writes that still succeed; -1: all
    unsigned reads = 0;
    unsigned written_sectors = 0;

private:
    int fd_ = -1;
};

#ifdef SSTO_PROFILE_RPMB
const uint64_t medium_sectors = 16384; // a 4 MiB RPMB partition
// 66 sectors come before the first cluster and a cluster takes 16, so this is 16318 / 16 = 1019.
// The division rounds down, and the 14 sectors left over belong to no cluster.
const uint32_t expected_clusters = (16384 - 66) / 16;
#else
const uint64_t medium_sectors = 43008 + 8;
const uint32_t expected_clusters = 2043;
#endif

// Base fixture: a fresh device, keys and configured medium for each test, since gtest builds a new
// fixture object every time. The derived fixtures call this SetUp first and this TearDown last,
// because what they add works through media.
class Medium : public ::testing::Test {
protected:
    void SetUp() override
    {
        Bytes enc(32), sign(32);
        for (int i = 0; i < 32; ++i) {
            // The two keys share no byte value (0 to 31 against 0x80 to 0x9F), so using one in
            // place of the other changes the result.
            enc[i] = static_cast<uint8_t>(i);
            sign[i] = static_cast<uint8_t>(0x80 + i);
        }
        ASSERT_EQ(ssto_crypto_load_keys(&keys, enc.data(), sign.data()), 0);
        ASSERT_EQ(ssto_media_configure(&media, &file.device, &keys), 0);
        // A second AES context with the same encryption key lets a test decrypt raw sectors
        // without going through the code under test.
        aes_setkey(&aes, enc.data(), 256);
        // Drops what the setup printed, so logged() finds text from the test body alone.
        secure_stubs::clear_console();
    }
    void TearDown() override { ssto_crypto_forget_keys(&keys); }
    bool logged(const char *text) { return secure_stubs::console().find(text) != std::string::npos; }
    // Builds a block in its plain layout: MAC at 0 to 31, digest at 32 to 63, clock at 64 to 71,
    // length at 72 and 73, data from SSTO_BLOCK_DATA, which is 80. The front stays zero for the
    // write to fill in. The data must fit behind those 80 bytes, as the copy checks no bound.
    Bytes block_with(const Bytes &data, uint32_t clusters)
    {
        Bytes b(clusters * SSTO_CLUSTER_SIZE, 0);
        std::copy(data.begin(), data.end(), b.begin() + SSTO_BLOCK_DATA);
        return b;
    }

    FileDevice file{SSTO_SECTOR_SIZE, medium_sectors};
    ssto_keys keys{};
    ssto_media media{};
    aes_context aes{};
};

TEST_F(Medium, WindowAndFormattedHeader)
{
    EXPECT_EQ(media.window_first, SSTO_WINDOW_FIRST);
    EXPECT_EQ(ssto_media_total_clusters(&media), expected_clusters);
    ssto_header h, back;
    ssto_media_header_formatted(&media, &h);
    uint8_t sector[SSTO_SECTOR_SIZE];
    ssto_media_header_encode(&h, sector);
    // The leading bytes are compared as stored. A round trip through encode and decode alone would
    // still succeed if both changed together, yet media written earlier would no longer be
    // recognised.
    EXPECT_EQ(Bytes(sector, sector + 4), (Bytes{0xB2, 0x7F, 0x06, 0xB6}));
    ssto_media_header_decode(sector, &back);
    EXPECT_EQ(back.total_clusters, expected_clusters);
    EXPECT_EQ(back.handle_capacity, SSTO_HANDLES);
    EXPECT_EQ(back.file_count, SSTO_FILES);
    EXPECT_EQ(back.free_clusters, expected_clusters);
    EXPECT_EQ(back.highest_handle, 0);
}

TEST_F(Medium, DevicesThatDoNotFitTheProfileAreRefused)
{
    // Picks whichever of 256 and 512 this profile does not use, so one test body serves both
    // builds.
    FileDevice wrong_sectors(SSTO_SECTOR_SIZE == 512 ? 256 : 512, medium_sectors);
    ssto_media m;
    EXPECT_EQ(ssto_media_configure(&m, &wrong_sectors.device, &keys), 22);
    EXPECT_TRUE(logged("bad sector size"));
    // The largest device that must still be refused. With a fixed window it is one sector short of
    // the window's end; when SSTO_WINDOW_SECTORS is 0 it has just the 66 sectors ahead of the
    // first cluster and so no room for a cluster.
    FileDevice small(SSTO_SECTOR_SIZE, SSTO_WINDOW_FIRST + (SSTO_WINDOW_SECTORS ? SSTO_WINDOW_SECTORS - 1 : 66));
    EXPECT_EQ(ssto_media_configure(&m, &small.device, &keys), 22);
    EXPECT_TRUE(logged("bad mmc configuration"));
    // Sector numbers passed to ssto_media_read count from the window's start, so window_sectors is
    // the first number past the end.
    EXPECT_EQ(ssto_media_read(&media, media.window_sectors, 1, nullptr), 22) << "outside the window";
}

TEST_F(Medium, TableEntriesAndTheirOffsets)
{
    Bytes metadata(SSTO_METADATA_SIZE, 0);
    uint16_t slots[3] = {7, SSTO_EMPTY, 9}, back[3];
    // The last file is used because its entry reaches furthest into the table. The three values
    // are the handles in slots 0 to 2, and SSTO_EMPTY must survive the round trip like a real
    // handle.
    ssto_media_file_entry_put(metadata.data(), SSTO_FILES - 1, slots);
    ssto_media_file_entry_get(metadata.data(), SSTO_FILES - 1, back);
    EXPECT_EQ(Bytes(back, back + 3), Bytes(slots, slots + 3));
    // Entry offsets count from the header sector, as the metadata buffer does. The end of the last
    // entry must meet the start of the handle table exactly: further would overwrite handles.
    EXPECT_EQ(ssto_media_file_entry_offset(SSTO_FILES - 1) + SSTO_FILE_ENTRY_SIZE,
              (SSTO_HANDLE_TABLE_SECTOR - SSTO_HEADER_SECTOR) * SSTO_SECTOR_SIZE)
        << "the file table fills its sectors";
    uint16_t first, count;
    ssto_media_handle_entry_put(metadata.data(), SSTO_HANDLES - 1, 100, 4);
    ssto_media_handle_entry_get(metadata.data(), SSTO_HANDLES - 1, &first, &count);
    EXPECT_EQ(first, 100);
    EXPECT_EQ(count, 4);
    EXPECT_LE(ssto_media_handle_entry_offset(SSTO_HANDLES - 1) + SSTO_HANDLE_ENTRY_SIZE, metadata.size());
    // A handle entry may straddle two sectors.
    size_t at = ssto_media_handle_entry_offset(85);
    // Entry 85 takes bytes 510 to 515 of the table, so its first and last byte fall on either side
    // of byte 512. That makes it the entry to use wherever a write across two sectors has to be
    // tested.
    EXPECT_NE(at / SSTO_SECTOR_SIZE, (at + SSTO_HANDLE_ENTRY_SIZE - 1) / SSTO_SECTOR_SIZE);
}

TEST_F(Medium, BlockIsEncryptedWithItsIvAndSigned)
{
    Bytes data(5000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 3);
    Bytes block = block_with(data, 2);
    // The clock value has eight different bytes, so the check further down shows both the order of
    // the two words and the byte order inside each.
    ASSERT_EQ(ssto_media_block_write(&media, 0, 2, block.data(), block.size(), data.size(), 0x0102030405060708ull), 0);

    // Decrypted here by hand: IV words 66, 66, B, B.
    const uint32_t size = 2 * SSTO_CLUSTER_SIZE;
    // Cluster 0 starts at window sector 66, and the device address adds SSTO_WINDOW_FIRST. The IV
    // below uses the plain 66, so a block's encryption depends on its place in the window and not
    // on where the window lies.
    Bytes raw = file.raw(SSTO_WINDOW_FIRST + 66, 32);
    uint8_t iv[16];
    ssto_crypto_iv(iv, 66, size);
    EXPECT_EQ(Bytes(iv, iv + 8), (Bytes{66, 0, 0, 0, 66, 0, 0, 0}));
    // The first 32 bytes are the MAC, which is stored unencrypted. Offsets into plain are
    // therefore block offsets less 32: data at 48 instead of 80, length at 40 instead of 72, clock
    // at 32 instead of 64.
    Bytes plain(raw.size() - 32);
    aes_cbc_decrypt(&aes, raw.data() + 32, plain.data(), plain.size(), iv);
    EXPECT_EQ(Bytes(plain.begin() + 48, plain.begin() + 48 + data.size()), data);
    // The length is stored low byte first: 5000 is 0x1388, so the bytes are 0x88 and 0x13.
    EXPECT_EQ(plain[40] | plain[41] << 8, 5000);
    EXPECT_EQ(Bytes(plain.begin() + 32, plain.begin() + 40), (Bytes{4, 3, 2, 1, 8, 7, 6, 5}))
        << "the clock's high word first";

    Bytes back(size);
    size_t length = 0;
    ASSERT_EQ(ssto_media_block_read(&media, 0, 2, back.data(), back.size(), &length), 0);
    EXPECT_EQ(length, data.size());
    EXPECT_EQ(Bytes(back.begin() + SSTO_BLOCK_DATA, back.begin() + SSTO_BLOCK_DATA + length), data);
}

TEST_F(Medium, BlockSizesAreChecked)
{
    const size_t largest = 4 * SSTO_CLUSTER_SIZE - SSTO_BLOCK_DATA;
    EXPECT_EQ(largest, SSTO_WRITE_MAX);
    Bytes block(4 * SSTO_CLUSTER_SIZE);
    // The limit itself must pass. One data byte more gives 12, while a buffer one byte shorter
    // than the clusters it is meant to fill gives 22, even for 10 bytes of data: the buffer is
    // measured against the cluster count, not against the data length.
    EXPECT_EQ(ssto_media_block_write(&media, 3, 4, block.data(), block.size(), largest, 0), 0);
    EXPECT_EQ(ssto_media_block_write(&media, 3, 4, block.data(), block.size(), largest + 1, 0), 12);
    EXPECT_EQ(ssto_media_block_write(&media, 3, 4, block.data(), block.size() - 1, 10, 0), 22);
    EXPECT_EQ(ssto_media_block_read(&media, 3, 4, block.data(), block.size() - 1, nullptr), 22);
    // Clusters are numbered from 0, so the last valid one is expected_clusters - 1.
    EXPECT_EQ(ssto_media_block_write(&media, expected_clusters, 1, block.data(), block.size(), 10, 0), 22)
        << "past the window's last cluster";
}

struct Tamper {
    const char *what;
    // The offsets used below hit different regions: 5 is in the MAC, 72 is the length's low byte
    // and 100 is the 21st data byte. The block's last byte lies behind the 9000 data bytes, which
    // end at 9079, so it shows that the MAC covers the unused tail as well.
    size_t byte; // within the block, from its first byte
    const char *logged;
};

TEST_F(Medium, AlteredBlocksDeliverNothing)
{
    const uint32_t size = 3 * SSTO_CLUSTER_SIZE;
    const Tamper cases[] = {
        {"MAC", 5, "bad block signature"},
        {"length field", 72, "bad block signature"},
        {"first cluster's data", 100, "bad block signature"},
        {"last cluster", size - 1, "bad block signature"},
    };
    for (const auto &c : cases) {
        Bytes data(9000, 0x42);
        Bytes block = block_with(data, 3);
        // Written anew in each pass, which replaces the byte altered by the pass before. Without
        // that, a later case could be refused because of an earlier change.
        ASSERT_EQ(ssto_media_block_write(&media, 10, 3, block.data(), block.size(), data.size(), 1), 0);
        // ssto_media_cluster_sector gives a sector within the window, while poke wants a byte on
        // the device, so the window's first sector is added before scaling.
        uint64_t at = (SSTO_WINDOW_FIRST + ssto_media_cluster_sector(10)) * SSTO_SECTOR_SIZE + c.byte;
        file.poke(at, 0x01);
        secure_stubs::clear_console();
        Bytes back(size, 0);
        // A value no read here would deliver, so an unchanged length proves that the failed call
        // did not write to it.
        size_t length = 12345;
        EXPECT_EQ(ssto_media_block_read(&media, 10, 3, back.data(), back.size(), &length), 9) << c.what;
        EXPECT_EQ(length, 12345u) << c.what << ": no length handed out";
        EXPECT_TRUE(logged(c.logged)) << c.what << secure_stubs::console();
    }
}

// A block whose MAC is right but whose contents lie (as only the key's holder could write):
// the length field is still bounded by the block, and the message does not say what was wrong.
TEST_F(Medium, SignedBlocksThatLieAreRefusedWithOneMessage)
{
    struct Lie {
        const char *what;
        uint16_t length;
        bool bad_digest;
    };
    const Lie lies[] = {{"length past the block", 0xFFFF, false}, {"wrong digest", 10, true}};
    for (const auto &lie : lies) {
        Bytes block(SSTO_CLUSTER_SIZE, 0x11);
        // 0xFFFF claims 65535 data bytes in a block of one cluster. The length has to be refused
        // before it is used to compute the digest, or hashing would run past the buffer.
        block[72] = static_cast<uint8_t>(lie.length);
        block[73] = static_cast<uint8_t>(lie.length >> 8);
        // The digest belongs at offset 32 and covers the data from 80 on. For the second lie it is
        // taken over 11 bytes while the length field says 10, so length and MAC are acceptable and
        // the digest alone is wrong.
        sha256_digest(block.data() + 80, lie.bad_digest ? 11 : 0, block.data() + 32);
        uint8_t iv[16];
        // The IV must be made as ssto_media_block_read makes it, from the block's first window
        // sector and its size in bytes. Otherwise the contents would decrypt to noise and not to
        // the prepared lie.
        ssto_crypto_iv(iv, ssto_media_cluster_sector(20), SSTO_CLUSTER_SIZE);
        // Encrypts in place and then signs the ciphertext, with the MAC going into the first 32
        // bytes. The order matters: a MAC over the plaintext would fail the signature check, and
        // the read would never get to the contents.
        ASSERT_EQ(ssto_crypto_encrypt(&keys, block.data() + 32, block.data() + 32, block.size() - 32, iv), 0);
        ASSERT_EQ(ssto_crypto_sign(&keys, block.data() + 32, block.size() - 32, block.data()), 0);
        ASSERT_EQ(ssto_media_write(&media, ssto_media_cluster_sector(20), SSTO_CLUSTER_SECTORS, block.data()), 0);
        secure_stubs::clear_console();
        size_t length = 0;
        EXPECT_EQ(ssto_media_block_read(&media, 20, 1, block.data(), block.size(), &length), 9) << lie.what;
        EXPECT_TRUE(logged("bad block contents")) << lie.what;
        // The absence of a signature message shows that the MAC was accepted and the refusal came
        // from the later checks.
        EXPECT_FALSE(logged("signature")) << lie.what;
    }
}

TEST_F(Medium, TokenSector)
{
    Bytes token(SSTO_TOKEN_MAX, 0x5C), sector(SSTO_SECTOR_SIZE, 0);
    // The token sector has the layout of a block squeezed into one sector, so the token also
    // starts at 80.
    std::copy(token.begin(), token.end(), sector.begin() + SSTO_BLOCK_DATA);
    EXPECT_EQ(ssto_media_token_write(&media, sector.data(), SSTO_TOKEN_MAX + 1, 0), 22);
    ASSERT_EQ(ssto_media_token_write(&media, sector.data(), token.size(), 0), 0);
    Bytes back(SSTO_SECTOR_SIZE);
    size_t length = 0;
    ASSERT_EQ(ssto_media_token_read(&media, back.data(), &length), 0);
    EXPECT_EQ(length, token.size());
    EXPECT_EQ(Bytes(back.begin() + 80, back.begin() + 80 + length), token);
    // Byte 200 is past the 80-byte front and inside even a 256-byte sector, so the altered byte is
    // encrypted content in both profiles. The MAC must catch it before a token is delivered.
    file.poke((SSTO_WINDOW_FIRST + SSTO_TOKEN_SECTOR) * SSTO_SECTOR_SIZE + 200, 0x10);
    EXPECT_EQ(ssto_media_token_read(&media, back.data(), &length), 9);
    EXPECT_TRUE(logged("bad sector signature"));
}

TEST_F(Medium, PasswordKeptAndKeysDerived)
{
    ssto_password kept{};
    uint8_t key[32], expected[32];
    // A zeroed ssto_password has length 0, which means no password is set. Deriving a key then has
    // to fail with 19 rather than hash an empty password into a usable key.
    EXPECT_EQ(ssto_password_derive_key(&kept, SSTO_UPLOAD_SALT, 10, key, sizeof key), 19) << "no password yet";
    Bytes password = {'s', 'e', 'c', 'r', 'e', 't', '-', '1', '2'};
    Bytes copy = password;
    ASSERT_EQ(ssto_password_set(&kept, &media, copy.data(), copy.size()), 0);
    EXPECT_EQ(copy, Bytes(password.size(), 0)) << "the caller's copy is cleared";
    // Loading into a second, empty object shows that ssto_password_set stored the password on the
    // medium and did not just keep it in memory.
    ssto_password loaded{};
    ASSERT_EQ(ssto_password_load(&loaded, &media), 0);
    EXPECT_EQ(Bytes(loaded.bytes, loaded.bytes + loaded.length), password);
    ASSERT_EQ(ssto_password_derive_key(&loaded, SSTO_TOKEN_SALT, strlen(SSTO_TOKEN_SALT), key, sizeof key), 0);
    // The expected key is computed directly: PBKDF2 with HMAC-SHA-256 and 8192 rounds, the salt
    // taken without its terminating zero. Changing the rounds or the salt changes the derived
    // keys, and files made with the old ones no longer open.
    pbkdf2_hmac_sha256(password.data(), password.size(), reinterpret_cast<const uint8_t *>(SSTO_TOKEN_SALT),
                       strlen(SSTO_TOKEN_SALT), 8192, expected, sizeof expected);
    EXPECT_EQ(Bytes(key, key + 32), Bytes(expected, expected + 32));
    // Seven bytes is one below the shortest password accepted. The caller's buffer is cleared
    // after success, not after this refusal, so the caller still holds what was typed.
    Bytes short_one(7, 'x');
    EXPECT_EQ(ssto_password_set(&kept, &media, short_one.data(), short_one.size()), 22);
    EXPECT_EQ(short_one, Bytes(7, 'x')) << "a refused password is not cleared";
}

TEST_F(Medium, PasswordSector)
{
    struct Case {
        size_t length;
        int expected;
    };
    // Both bounds from both sides: 8 and SSTO_PASSWORD_MAX are accepted, one less and one more are
    // refused with 22.
    const Case cases[] = {{7, 22}, {8, 0}, {SSTO_PASSWORD_MAX, 0}, {SSTO_PASSWORD_MAX + 1, 22}};
    Bytes password(SSTO_PASSWORD_MAX + 1, 'p');
    for (const auto &c : cases) {
        EXPECT_EQ(ssto_media_password_write(&media, password.data(), c.length), c.expected) << c.length;
        // A refused write leaves nothing of its own to read back; a read here would return
        // whatever an earlier case stored.
        if (c.expected != 0)
            continue;
        Bytes back(SSTO_PASSWORD_MAX);
        size_t length = 0;
        ASSERT_EQ(ssto_media_password_read(&media, back.data(), &length), 0);
        EXPECT_EQ(length, c.length);
    }
    // A sector whose length reads above the bound is refused.
    uint8_t sector[SSTO_SECTOR_SIZE] = {0};
    // The password sector begins with its length, low byte first. The value is one above the
    // maximum, and back below holds exactly SSTO_PASSWORD_MAX bytes, so a read that believed it
    // would write past the end.
    sector[0] = static_cast<uint8_t>(SSTO_PASSWORD_MAX + 1);
    sector[1] = static_cast<uint8_t>((SSTO_PASSWORD_MAX + 1) >> 8);
    uint8_t iv[16];
    // The last argument is 1 here, where blocks pass their size in bytes. The sector is then
    // encrypted whole with no MAC in front, so the length check is what has to refuse it.
    ssto_crypto_iv(iv, SSTO_PASSWORD_SECTOR, 1);
    ASSERT_EQ(ssto_crypto_encrypt(&keys, sector, sector, sizeof sector, iv), 0);
    ASSERT_EQ(ssto_media_write(&media, SSTO_PASSWORD_SECTOR, 1, sector), 0);
    Bytes back(SSTO_PASSWORD_MAX);
    size_t length = 0;
    EXPECT_EQ(ssto_media_password_read(&media, back.data(), &length), 22);
}

// Adds a cache over a medium that has a header but no written tables: they still read as zeros.
// Tests that need entries put them there themselves.
class Cache : public Medium {
protected:
    void SetUp() override
    {
        Medium::SetUp();
        ssto_header h;
        ssto_media_header_formatted(&media, &h);
        uint8_t sector[SSTO_SECTOR_SIZE];
        ssto_media_header_encode(&h, sector);
        // The header goes straight to the medium before the cache is initialised, so the first
        // header request has to fetch it from there.
        ASSERT_EQ(ssto_media_write(&media, SSTO_HEADER_SECTOR, 1, sector), 0);
        ssto_cache_init(&cache, &media);
    }
    ssto_cache cache;
};

TEST_F(Cache, ReadsOnceAndRefusesOutsideTheMetadata)
{
    ssto_header h;
    unsigned reads = file.reads;
    ASSERT_EQ(ssto_cache_header_get(&cache, &h), 0);
    ASSERT_EQ(ssto_cache_header_get(&cache, &h), 0);
    // Two requests, one device read: the second is answered from memory.
    EXPECT_EQ(file.reads - reads, 1u);
    EXPECT_EQ(h.file_count, SSTO_FILES);
    // Ranges are checked by their end as well as their start. Offset SSTO_METADATA_SIZE - 1 is
    // valid in itself, but two bytes from there run one past the end; an empty range is refused
    // too.
    EXPECT_EQ(ssto_cache_read_through(&cache, SSTO_METADATA_SIZE - 1, 2), 22);
    EXPECT_EQ(ssto_cache_write_through(&cache, SSTO_METADATA_SIZE, 1), 22);
    EXPECT_EQ(ssto_cache_read_through(&cache, 0, 0), 22);
}

TEST_F(Cache, EntriesAreCheckedAndStraddlingEntriesWriteBothSectors)
{
    uint16_t slots[3] = {1, 2, SSTO_EMPTY}, back[3];
    EXPECT_EQ(ssto_cache_file_entry_put(&cache, SSTO_FILES, slots), 22);
    ASSERT_EQ(ssto_cache_file_entry_put(&cache, 3, slots), 0);
    // Without this the next get would be answered from memory and would say nothing about what
    // reached the device.
    ssto_cache_invalidate(&cache);
    ASSERT_EQ(ssto_cache_file_entry_get(&cache, 3, back), 0);
    EXPECT_EQ(Bytes(back, back + 3), Bytes(slots, slots + 3)) << "from the medium";

    uint16_t first, count;
    // An empty slot gives 2 and a handle outside the table gives 22, so a caller can tell a file
    // that is not there from a broken entry.
    EXPECT_EQ(ssto_cache_handle_entry_get(&cache, SSTO_EMPTY, &first, &count), 2);
    EXPECT_EQ(ssto_cache_handle_entry_get(&cache, SSTO_HANDLES, &first, &count), 22);
    unsigned written = file.written_sectors;
    ASSERT_EQ(ssto_cache_handle_entry_put(&cache, 85, 7, 3), 0); // bytes 510 to 515 of the table
    EXPECT_EQ(file.written_sectors - written, 2u) << "byte 512 of the table is a sector boundary in both profiles";
    ssto_cache_invalidate(&cache);
    ASSERT_EQ(ssto_cache_handle_entry_get(&cache, 85, &first, &count), 0);
    EXPECT_EQ(first, 7);
    EXPECT_EQ(count, 3);
}

TEST_F(Cache, FailedWriteIsReadAgainFromTheMedium)
{
    ssto_header h;
    ASSERT_EQ(ssto_cache_header_get(&cache, &h), 0);
    ssto_header changed = h;
    // Differs from the freshly formatted count, so the last check can tell a stale cached value
    // from the one on the medium.
    changed.free_clusters = 1;
    file.fail_writes = true;
    // The write fails after the cache was given new contents. Those contents must not be kept, or
    // later requests would work with a header the medium never received.
    EXPECT_NE(ssto_cache_header_put(&cache, &changed), 0);
    file.fail_writes = false;
    unsigned reads = file.reads;
    ASSERT_EQ(ssto_cache_header_get(&cache, &h), 0);
    EXPECT_EQ(file.reads - reads, 1u) << "the header is read again";
    EXPECT_EQ(h.free_clusters, expected_clusters) << "the medium's value, not the failed one";
}

class Allocator : public Cache {
protected:
    void SetUp() override
    {
        Cache::SetUp();
        ASSERT_EQ(ssto_alloc_init(&alloc, &cache), 0); // as a format leaves it: no load

    }
    void TearDown() override
    {
        // Releases the allocator's run list before the base fixture goes, so a test may end with
        // clusters still allocated.
        ssto_alloc_free_all(&alloc);
        Cache::TearDown();
    }
    // The new handle comes back with one reference already counted, so a single ssto_alloc_release
    // frees it again.
    uint16_t allocate(uint16_t clusters)
    {
        uint16_t handle = 0xFFFF;
        EXPECT_EQ(ssto_alloc_allocate(&alloc, clusters, &handle), 0);
        return handle;
    }
    uint16_t first_cluster(uint16_t handle)
    {
        uint16_t first = 0xFFFF, count = 0;
        EXPECT_EQ(ssto_cache_handle_entry_get(&cache, handle, &first, &count), 0);
        return first;
    }
    ssto_header header()
    {
        ssto_header h{};
        EXPECT_EQ(ssto_cache_header_get(&cache, &h), 0);
        return h;
    }
    // Reload as the store's load does: references from the file slots, then the handle table.
    void reload(const std::vector<uint16_t> &referenced)
    {
        // The old run list is freed before ssto_alloc_init starts a new one. References have to be
        // counted before ssto_alloc_load_handles runs, because the load treats a handle without a
        // reference as free and gives its clusters back.
        ssto_alloc_free_all(&alloc);
        ssto_cache_invalidate(&cache);
        ASSERT_EQ(ssto_alloc_init(&alloc, &cache), 0);
        for (uint16_t h : referenced)
            ssto_alloc_reference(&alloc, h);
        ASSERT_EQ(ssto_alloc_load_handles(&alloc), 0);
    }
    ssto_alloc alloc{};
};

TEST_F(Allocator, BestFit)
{
    struct Case {
        uint16_t request;
        uint16_t first;
    };
    // Free runs of 5, 3 and 4 clusters at 0, 6 and 10, then the rest from 15.
    const Case cases[] = {{3, 6}, {2, 6}, {4, 10}, {5, 0}, {6, 15}};
    for (const auto &c : cases) {
        // Reloading with no references frees all that the previous case allocated, so each case
        // starts from one free run.
        reload({});
        // The allocations land at clusters 0, 5, 6, 9, 10 and 14. The three single clusters stay
        // in use and keep the released runs from joining into one.
        uint16_t a = allocate(5), b = allocate(1), d = allocate(3), e = allocate(1), f = allocate(4), g = allocate(1);
        (void)b, (void)e, (void)g;
        ASSERT_EQ(ssto_alloc_release(&alloc, a, 0), 0);
        ASSERT_EQ(ssto_alloc_release(&alloc, d, 0), 0);
        ASSERT_EQ(ssto_alloc_release(&alloc, f, 0), 0);
        // A request for 2 takes the run of 3 at cluster 6, although the run of 5 at 0 comes first:
        // the smallest run that fits wins. A request for 6 fits none of the released runs and goes
        // to the large rest at 15.
        EXPECT_EQ(first_cluster(allocate(c.request)), c.first) << c.request;
    }
}

TEST_F(Allocator, FreeingJoinsRunsAndCountsClusters)
{
    const uint16_t total = header().total_clusters;
    uint16_t a = allocate(2), b = allocate(3);
    EXPECT_EQ(header().free_clusters, total - 5);
    // Neighbouring used clusters form one run whichever handle owns them: clusters 0 to 4 are used
    // and the rest is free, which makes two.
    EXPECT_EQ(alloc.extent_count, 2u);
    ASSERT_EQ(ssto_alloc_release(&alloc, a, 0), 0);
    // Now clusters 0 and 1 are free, 2 to 4 used and the rest free.
    EXPECT_EQ(alloc.extent_count, 3u);
    ASSERT_EQ(ssto_alloc_release(&alloc, b, 0), 0);
    EXPECT_EQ(alloc.extent_count, 1u) << "the only used run between two free ones";
    EXPECT_EQ(header().free_clusters, total);
}

TEST_F(Allocator, TwoReferencesKeepTheClusters)
{
    uint16_t a = allocate(2);
    // The allocation counted one reference and this adds a second, as when two slots name the same
    // block. The first release therefore changes neither clusters nor runs; the second frees them.
    ssto_alloc_reference(&alloc, a);
    ASSERT_EQ(ssto_alloc_release(&alloc, a, 0), 0);
    EXPECT_NE(first_cluster(a), 0xFFFF);
    EXPECT_EQ(alloc.extent_count, 2u);
    ASSERT_EQ(ssto_alloc_release(&alloc, a, 0), 0);
    EXPECT_EQ(alloc.extent_count, 1u);
}

TEST_F(Allocator, HandlesAfterFormatAndReload)
{
    uint16_t a = allocate(1), b = allocate(1);
    EXPECT_EQ(a, 1) << "right after a format";
    EXPECT_EQ(b, 2);
    // b was never attached to a file slot (an interrupted write): free again after the load.
    reload({a});
    EXPECT_EQ(alloc.extent_count, 2u) << "a's cluster alone is used";
    // The load puts the unreferenced handles on the free list in ascending order, 0 and then 2,
    // and allocation takes from the end, so 2 comes out before 0.
    EXPECT_EQ(allocate(1), 2) << "last freed, first out";
    EXPECT_EQ(allocate(1), 0);
}

TEST_F(Allocator, RefusalsLeaveTheCountersAsTheyWere)
{
    const ssto_header before = header();
    uint16_t handle;
    // One cluster more than exists gives 12. The failed device write after it is the harder case,
    // since by then the allocator has begun to take a handle and clusters and must undo both.
    EXPECT_EQ(ssto_alloc_allocate(&alloc, before.total_clusters + 1, &handle), 12);
    file.fail_writes = true;
    EXPECT_NE(ssto_alloc_allocate(&alloc, 1, &handle), 0);
    file.fail_writes = false;
    ssto_header after = header();
    EXPECT_EQ(after.free_clusters, before.free_clusters);
    EXPECT_EQ(after.free_handles, before.free_handles);
    EXPECT_EQ(after.highest_handle, before.highest_handle);
    EXPECT_EQ(alloc.extent_count, 1u);
    EXPECT_EQ(allocate(1), 1) << "the refused handle is handed out again";

    ssto_header none = header();
    // Clusters are plentiful here, so the refusal comes from the handle count alone.
    none.free_handles = 0;
    ASSERT_EQ(ssto_cache_header_put(&cache, &none), 0);
    EXPECT_EQ(ssto_alloc_allocate(&alloc, 1, &handle), 12);
    EXPECT_NE(secure_stubs::console().find("cannot allocate memory for new file"), std::string::npos);
}

// Fixture for whole files. It does not format: the tests do so themselves, because the state
// before a format is one of the things tested. The store just points at media, cache and alloc,
// and starts out not loaded.
class Files : public Medium {
protected:
    void SetUp() override
    {
        Medium::SetUp();
        ssto_cache_init(&cache, &media);
        store = {&media, &cache, &alloc, 0};
    }
    void TearDown() override
    {
        ssto_alloc_free_all(&alloc);
        Medium::TearDown();
    }
    int write(uint32_t index, uint8_t slot_byte, const Bytes &data)
    {
        // Rounds up to whole clusters, counting the 80 bytes ahead of the data. With 4096-byte
        // clusters, 4016 bytes of data fit in one and 4017 need two.
        size_t clusters = (data.size() + SSTO_BLOCK_DATA + SSTO_CLUSTER_SIZE - 1) / SSTO_CLUSTER_SIZE;
        Bytes block = block_with(data, static_cast<uint32_t>(clusters));
        return ssto_file_write(&store, block.data(), block.size(), index, slot_byte, data.size(), 7);
    }
    // The second argument is the return code the test expects, not a slot. When it is not 0 the
    // result is empty, as the buffer then holds nothing to compare. The buffer takes the largest
    // block, four clusters.
    Bytes read(uint32_t index, int expected = 0)
    {
        Bytes block(4 * SSTO_CLUSTER_SIZE);
        size_t length = 0;
        EXPECT_EQ(ssto_file_read(&store, index, block.data(), block.size(), &length), expected);
        return expected ? Bytes() : Bytes(block.begin() + SSTO_BLOCK_DATA, block.begin() + SSTO_BLOCK_DATA + length);
    }
    // As after a restart: nothing kept in memory.
    int reload()
    {
        store.loaded = 0;
        return ssto_file_load(&store);
    }
    uint16_t free_clusters()
    {
        ssto_header h;
        EXPECT_EQ(ssto_cache_header_get(&cache, &h), 0);
        return h.free_clusters;
    }
    ssto_cache cache;
    ssto_alloc alloc{};
    ssto_store store{};
};

TEST_F(Files, UnformattedAndInterruptedFormatsDoNotLoad)
{
    EXPECT_EQ(ssto_file_load(&store), 33);
    EXPECT_TRUE(logged("secure storage is not initialised"));
    // The format is cut before anything reaches the device. The load must still report 33
    // afterwards, and a later format must succeed as if the first had not been tried.
    file.fail_writes = true;
    EXPECT_NE(ssto_file_format(&store), 0);
    file.fail_writes = false;
    EXPECT_EQ(reload(), 33);
    ASSERT_EQ(ssto_file_format(&store), 0);
    EXPECT_EQ(reload(), 0);
    EXPECT_EQ(free_clusters(), expected_clusters);
}

TEST_F(Files, WriteReadAndReplace)
{
    ASSERT_EQ(ssto_file_format(&store), 0);
    // File 5 has no block yet, so 2 is expected, the same code the cache gives for an empty slot.
    read(5, 2);
    Bytes first(SSTO_WRITE_MAX, 0x31), second(100, 0x32);
    ASSERT_EQ(write(5, 0, first), 0);
    EXPECT_EQ(free_clusters(), expected_clusters - 4) << "the largest write takes four clusters";
    ASSERT_EQ(reload(), 0);
    EXPECT_EQ(read(5), first);
    ASSERT_EQ(write(5, 0, second), 0);
    // 100 bytes and the 80 in front fit in one cluster. The four clusters of the first block were
    // given back by the same write that replaced it.
    EXPECT_EQ(free_clusters(), expected_clusters - 1) << "the first block is free again";
    ASSERT_EQ(reload(), 0);
    EXPECT_EQ(read(5), second);
    EXPECT_EQ(free_clusters(), expected_clusters - 1);

    uint8_t info[SSTO_FILE_INFO_SIZE];
    ASSERT_EQ(ssto_file_read_info(&store, 5, info), 0);
    // The info holds 80 bytes for each of the three slots, laid out like the front of a block,
    // which is why the length is again at 72. The leading 1 marks a slot in use; an empty slot is
    // all zeros.
    EXPECT_EQ(info[0], 1);
    EXPECT_EQ(info[72] | info[73] << 8, 100) << "the data length";
    EXPECT_EQ(Bytes(info + 80, info + 240), Bytes(160, 0)) << "slots 1 and 2 empty";
    EXPECT_EQ(ssto_file_read_info(&store, SSTO_FILES, info), 22);
}

TEST_F(Files, BackupWriteRestore)
{
    ASSERT_EQ(ssto_file_format(&store), 0);
    Bytes old(50, 0x0A), fresh(60, 0x0B);
    ASSERT_EQ(write(17, 0, old), 0);
    // Copies slot 0 to slot 1 by sharing the handle, not by copying data. The next write gives
    // slot 0 a new block while slot 1 keeps the old one alive through its own reference.
    ASSERT_EQ(ssto_file_update(&store, 17, 0, 1), 0);
    ASSERT_EQ(write(17, 0, fresh), 0);
    EXPECT_EQ(read(17), fresh);
    // Slot 0 takes the old handle back and drops the newer block's last reference. Both slots then
    // name one block of one cluster, hence one cluster less than the total.
    ASSERT_EQ(ssto_file_update(&store, 17, 1, 0), 0);
    EXPECT_EQ(read(17), old);
    EXPECT_EQ(free_clusters(), expected_clusters - 1) << "the block written in between is released";
    ASSERT_EQ(ssto_file_update(&store, 17, 2, 0), 0) << "an empty slot copies nothing";
    EXPECT_EQ(read(17), old);
    // Slots are numbered 0 to 2.
    EXPECT_EQ(ssto_file_update(&store, 17, 3, 0), 22);
}

TEST_F(Files, AllFilesCopyResumesAfterAnInterruption)
{
    ASSERT_EQ(ssto_file_format(&store), 0);
    ASSERT_EQ(write(1, 0, Bytes(10, 1)), 0);
    ASSERT_EQ(write(2, 0, Bytes(20, 2)), 0);
    ASSERT_EQ(write(2, 2, Bytes(30, 3)), 0);
    // The header says a copy from slot 0 to slot 2 was under way when the power went.
    ssto_header h;
    ASSERT_EQ(ssto_cache_header_get(&cache, &h), 0);
    // The destination slot sits from bit 4, the source slot from bit 2, and the lowest bit says a
    // copy is under way; here that makes 33. The load has to carry out the copy and then clear the
    // field, as 0 means nothing is pending.
    h.operation = 2 << 4 | 0 << 2 | 1;
    ASSERT_EQ(ssto_cache_header_put(&cache, &h), 0);
    ASSERT_EQ(reload(), 0);
    ASSERT_EQ(ssto_cache_header_get(&cache, &h), 0);
    EXPECT_EQ(h.operation, 0);
    // Three blocks were in use before the load. Slot 2 of file 2 now shares slot 0's block, so its
    // own is released and two remain.
    EXPECT_EQ(free_clusters(), expected_clusters - 2) << "slot 2's own block of file 2 released";
    ASSERT_EQ(ssto_file_update(&store, 2, 2, 0), 0);
    EXPECT_EQ(read(2), Bytes(20, 2));
    // Changes slot 0 after the copy. Bringing slot 2 back and finding 10 bytes, not 11, shows that
    // slot 2 holds its own reference to the earlier block.
    ASSERT_EQ(write(1, 0, Bytes(11, 1)), 0);
    ASSERT_EQ(ssto_file_update(&store, 1, 2, 0), 0);
    EXPECT_EQ(read(1), Bytes(10, 1)) << "the copy kept the old contents in slot 2";
}

TEST_F(Files, AFailedAllFilesCopyIsFinishedByTheNextLoad)
{
    ASSERT_EQ(ssto_file_format(&store), 0);
    ASSERT_EQ(write(1, 0, Bytes(10, 1)), 0);
    ASSERT_EQ(write(2, 0, Bytes(20, 2)), 0);
    // The header is written before any table entry, so a cut at this point leaves the medium
    // knowing that the copy must be finished. Repeating the copy is harmless for files already
    // done, since their slots already share a handle.
    file.writes_left = 1; // the header saying the copy is under way, and no more
    EXPECT_NE(ssto_file_copy_all(&store, 0, 2), 0);
    EXPECT_EQ(store.loaded, 0) << "the next request loads again";
    file.writes_left = -1;
    ASSERT_EQ(ssto_file_load(&store), 0);
    ssto_header h;
    ASSERT_EQ(ssto_cache_header_get(&cache, &h), 0);
    EXPECT_EQ(h.operation, 0) << "the load finished the copy";
    ASSERT_EQ(write(1, 0, Bytes(11, 1)), 0);
    ASSERT_EQ(ssto_file_update(&store, 1, 2, 0), 0);
    EXPECT_EQ(read(1), Bytes(10, 1)) << "slot 2 holds what slot 0 held";
    // Restoring slot 0 also released the 11-byte block, which leaves one block for each of the two
    // files.
    EXPECT_EQ(free_clusters(), expected_clusters - 2);
}

// A write cut after its allocation reached the medium: the header counts the block that no slot
// names, until the next load counts again.
TEST_F(Files, LoadRecountsTheCountersACutWriteLeft)
{
    ASSERT_EQ(ssto_file_format(&store), 0);
    ASSERT_EQ(write(1, 0, Bytes(10, 1)), 0);
    const ssto_header before = [&] { ssto_header h; ssto_cache_header_get(&cache, &h); return h; }();
    // Both writes come before the block's data and before the file entry, so slot 0 still names
    // the old block. What the cut leaves behind is an entry and counters for a handle that no slot
    // uses.
    file.writes_left = 2; // the new handle's entry and the header
    EXPECT_NE(write(1, 0, Bytes(5000, 2)), 0);
    file.writes_left = -1;
    ASSERT_EQ(reload(), 0);
    ssto_header h;
    // Makes the next request read the device, which proves that the corrected counts were written
    // back and are not just in memory.
    ssto_cache_invalidate(&cache);
    ASSERT_EQ(ssto_cache_header_get(&cache, &h), 0);
    EXPECT_EQ(h.free_clusters, before.free_clusters) << "on the medium";
    EXPECT_EQ(h.free_handles, before.free_handles);
    EXPECT_EQ(read(1), Bytes(10, 1));
}

TEST(Keys, FromTheMonitorsDeviceWords)
{
    ssto_keys keys{};
    secure_stubs::set_monitor(secure_stubs::Monitor::kernel_error);
    EXPECT_EQ(ssto_crypto_get_keys(&keys), 38);
    EXPECT_NE(secure_stubs::console().find("encryption key not available (38)"), std::string::npos);
    // A failed call must leave loaded unset, since signing and encrypting depend on it to refuse
    // work without keys.
    EXPECT_FALSE(keys.loaded);
    // A monitor without device words answers "not offered": that is no key, whatever it holds.
    secure_stubs::clear_console();
    secure_stubs::set_monitor(secure_stubs::Monitor::absent);
    EXPECT_EQ(ssto_crypto_get_keys(&keys), 38);
    EXPECT_NE(secure_stubs::console().find("not offered: no device words"), std::string::npos);
    EXPECT_FALSE(keys.loaded);
    secure_stubs::set_monitor(secure_stubs::Monitor::random);
    ASSERT_EQ(ssto_crypto_get_keys(&keys), 0);
    // The same keys loaded by hand from words 8 to 15 and 16 to 23 sign alike.
    uint8_t encryption[32], sign[32];
    for (uint32_t w = 0; w < 8; ++w)
        for (int i = 0; i < 4; ++i) {
            // Each 32-bit word gives four key bytes, lowest first: a word of 0x04030201 would
            // become 1, 2, 3, 4. Words 8 to 15 fill the encryption key and 16 to 23 the signing
            // key.
            encryption[4 * w + i] = static_cast<uint8_t>(secure_stubs::device_word(8 + w) >> (8 * i));
            sign[4 * w + i] = static_cast<uint8_t>(secure_stubs::device_word(16 + w) >> (8 * i));
        }
    ssto_keys by_hand{};
    ASSERT_EQ(ssto_crypto_load_keys(&by_hand, encryption, sign), 0);
    // Signing and encrypting are compared separately because each uses a different one of the two
    // keys. The same iv goes to both encrypt calls, so the comparison relies on the first call
    // leaving it unchanged.
    uint8_t data[32] = {1, 2, 3}, a[32], b[32], iv[16] = {};
    ASSERT_EQ(ssto_crypto_sign(&keys, data, sizeof data, a), 0);
    ASSERT_EQ(ssto_crypto_sign(&by_hand, data, sizeof data, b), 0);
    EXPECT_EQ(Bytes(a, a + 32), Bytes(b, b + 32));
    ASSERT_EQ(ssto_crypto_encrypt(&keys, data, a, sizeof data, iv), 0);
    ASSERT_EQ(ssto_crypto_encrypt(&by_hand, data, b, sizeof data, iv), 0);
    EXPECT_EQ(Bytes(a, a + 32), Bytes(b, b + 32));
    ssto_crypto_forget_keys(&keys);
    ssto_crypto_forget_keys(&by_hand);
}

TEST(Keys, NothingWithoutThem)
{
    // A zeroed ssto_keys counts as not loaded. Both operations must give 95 instead of working
    // with a key of zeros.
    ssto_keys keys{};
    uint8_t mac[32], data[16] = {};
    EXPECT_EQ(ssto_crypto_sign(&keys, data, sizeof data, mac), 95);
    EXPECT_EQ(ssto_crypto_encrypt(&keys, data, data, sizeof data, data), 95);
}

// Fills the struct directly, so no medium is needed and the length rule of ssto_password_set is
// not applied. The password has to fit into p.bytes.
ssto_password kept(const Bytes &password)
{
    ssto_password p{};
    std::copy(password.begin(), password.end(), p.bytes);
    p.length = password.size();
    return p;
}

TEST(Upload, DecryptsIntoBlockLayout)
{
    Bytes password(16, 'Q');
    const ssto_password pw = kept(password);
    Bytes empty = upload_file(password, SSTO_UPLOAD_SALT, {});
    EXPECT_EQ(empty.size(), 64u) << "4 + 32 + 12 bytes of padding behind the IV";
    // Exactly 76 bytes of front plus the 48 decrypted bytes; the 16-byte IV needs no room in the
    // output. Length starts at 99 so that the 0 below must have been written by the call.
    Bytes out(76 + 48);
    size_t length = 99;
    ASSERT_EQ(ssto_upload_decrypt(&pw, SSTO_UPLOAD_SALT, empty.data(), empty.size(),
                                  out.data(), out.size(), &length), 0);
    EXPECT_EQ(length, 0u);

    Bytes payload(300, 0x61);
    Bytes file = upload_file(password, SSTO_TOKEN_SALT, payload);
    // The plaintext is placed at 76, so its 4-byte length word fills 76 to 79 and the payload
    // falls at 80, where a block keeps its data. It can then be written as a block without being
    // moved.
    Bytes block(76 + file.size());
    ASSERT_EQ(ssto_upload_decrypt(&pw, SSTO_TOKEN_SALT, file.data(), file.size(),
                                  block.data(), block.size(), &length), 0);
    EXPECT_EQ(length, 300u);
    EXPECT_EQ(Bytes(block.begin() + 80, block.begin() + 380), payload);
    // The length is also set in the block's own field at 72, low byte first.
    EXPECT_EQ(block[72] | block[73] << 8, 300);
}

TEST(Upload, EveryFaultAfterDecryptionLooksTheSame)
{
    // 4 + 40 + 32 bytes make 76, so correct padding is 4 bytes and the plaintext is 80 long. The
    // padding value 7 is therefore wrong but possible, while 200 is more than the whole plaintext
    // and must not be used to step back through it.
    Bytes password(16, 'Q'), payload(40, 0x33);
    const ssto_password pw = kept(password);
    struct Case {
        const char *what;
        Bytes file;
    };
    const Case cases[] = {
        {"padding bytes", upload_file(password, SSTO_UPLOAD_SALT, payload, 7)},
        {"padding longer than the plaintext", upload_file(password, SSTO_UPLOAD_SALT, payload, 200)},
        {"length word", upload_file(password, SSTO_UPLOAD_SALT, payload, -1, 1)},
        {"digest", upload_file(password, SSTO_UPLOAD_SALT, payload, -1, 0, true)},
        {"other password", upload_file(Bytes(16, 'R'), SSTO_UPLOAD_SALT, payload)},
        {"other salt", upload_file(password, SSTO_TOKEN_SALT, payload)},
    };
    std::string first;
    for (const auto &c : cases) {
        Bytes out(76 + c.file.size());
        size_t length;
        secure_stubs::clear_console();
        EXPECT_EQ(ssto_upload_decrypt(&pw, SSTO_UPLOAD_SALT, c.file.data(),
                                      c.file.size(), out.data(), out.size(), &length), 22) << c.what;
        // The first case sets the reference and the others must print exactly the same. A message
        // of its own for one of them would tell the sender which check had failed.
        if (first.empty())
            first = secure_stubs::console();
        EXPECT_EQ(secure_stubs::console(), first) << c.what;
        // The buffer must be zeroed on failure, because decrypted bytes are already in it by the
        // time padding, length or digest is found wrong.
        EXPECT_EQ(out, Bytes(out.size(), 0)) << c.what << ": nothing decrypted is left behind";
    }
    EXPECT_NE(first.find("invalid file"), std::string::npos);
}

TEST(Upload, SizesAreCheckedFirst)
{
    Bytes password(16, 'Q'), out(200);
    const ssto_password pw = kept(password);
    size_t length;
    // 48 bytes leave 32 behind the IV, too few for the 36 of length word and digest. 65 leave 49,
    // which is not a multiple of the 16-byte cipher block.
    Bytes small(48), odd(65);
    EXPECT_EQ(ssto_upload_decrypt(&pw, SSTO_UPLOAD_SALT, small.data(), small.size(),
                                  out.data(), out.size(), &length), 22);
    EXPECT_EQ(ssto_upload_decrypt(&pw, SSTO_UPLOAD_SALT, odd.data(), odd.size(),
                                  out.data(), out.size(), &length), 22);
    const ssto_password none{};
    // The file's size is wrong here too, yet the answer is 19 and not 22: a missing password is
    // reported ahead of a bad size.
    EXPECT_EQ(ssto_upload_decrypt(&none, SSTO_UPLOAD_SALT, small.data(), small.size(), out.data(),
                                  out.size(), &length), 19);
}

}  // namespace
