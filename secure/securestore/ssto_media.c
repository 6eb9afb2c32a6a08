/*
 * Maps the store's metadata, data blocks, token and password onto the sectors of one device
 * window, and converts between their byte images and C values. Configuration comes first, because
 * every later transfer is checked against the window it sets and then shifted by the window's
 * start. Data blocks and the token share one path: they are sealed and written, or read and opened
 * by the same steps in reverse. The password sector is encrypted but carries no MAC. Table entries
 * are edited in a metadata image held by the caller, who has to write it out.
 */
#include "ssto_media.h"

#include "log.h"
#include "sha256.h"

#include <openssl/crypto.h>

#include <string.h>

static const log_module ssto_media_log = {"ssto", 5, 0, 0xFFFFFFFF};

/* Integers are stored low byte first and assembled bytewise, so neither the host's byte order nor
   the alignment of p matters. */
static uint16_t ssto_get16(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

static void ssto_put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

/* Each half is widened before the shift, since shifting a promoted int of 0x8000 or more by 16
   would overflow. Bytes B2 7F 06 B6 give 0xB6067FB2. */
static uint32_t ssto_get32(const uint8_t *p)
{
    return (uint32_t)ssto_get16(p) | (uint32_t)ssto_get16(p + 2) << 16;
}

static void ssto_put32(uint8_t *p, uint32_t v)
{
    ssto_put16(p, (uint16_t)v);
    ssto_put16(p + 2, (uint16_t)(v >> 16));
}

/* The media structure is filled only after all checks pass, so a refused device leaves it as it
   was. It keeps the device and keys pointers, so both must outlive it. */
int ssto_media_configure(ssto_media *media, block_device *device, ssto_keys *keys)
{
    if (media == NULL || device == NULL || keys == NULL)
        return 22;
    if (device->sector_size != SSTO_SECTOR_SIZE) {
        LOG_ERROR(&ssto_media_log, "bad sector size %zu!=%zu\n", (size_t)device->sector_size,
                  (size_t)SSTO_SECTOR_SIZE);
        return 22;
    }
    /* A window size of 0 in the profile means the device's own sector count. With the fixed
       window, the device needs at least 10240 + 32768 = 43008 sectors. */
    uint64_t sectors = SSTO_WINDOW_SECTORS ? SSTO_WINDOW_SECTORS : device->sectors;
    /* The layout needs its metadata and at least one cluster. */
    if (device->sectors < SSTO_WINDOW_FIRST + sectors ||
        sectors < SSTO_DATA_SECTOR + SSTO_CLUSTER_SECTORS) {
        LOG_ERROR(&ssto_media_log, "bad mmc configuration, the sector range [%u, %u[ is invalid\n",
                  (unsigned)SSTO_WINDOW_FIRST, (unsigned)(SSTO_WINDOW_FIRST + sectors));
        return 22;
    }
    media->device = device;
    media->keys = keys;
    media->window_first = SSTO_WINDOW_FIRST;
    media->window_sectors = sectors;
    return 0;
}

/* Rounds down, so a partial cluster at the end stays unused: (32768 - 66) / 16 gives 2043. The
   subtraction relies on the minimum size that configuration enforces. */
uint32_t ssto_media_total_clusters(const ssto_media *media)
{
    uint64_t clusters = (media->window_sectors - SSTO_DATA_SECTOR) / SSTO_CLUSTER_SECTORS;
    /* The header keeps the count in 16 bits. */
    return clusters > 0xFFFF ? 0xFFFF : (uint32_t)clusters;
}

/* Compares count with what remains after first, because first + count could wrap. In a window of
   32768 sectors, first 32760 passes with count 8 and fails with count 9. */
static int ssto_media_in_window(const ssto_media *media, uint64_t first, uint32_t count)
{
    return first <= media->window_sectors && count <= media->window_sectors - first;
}

int ssto_media_read(const ssto_media *media, uint64_t first, uint32_t count, uint8_t *buffer)
{
    if (!ssto_media_in_window(media, first, count))
        return 22;
    /* The device counts from the partition's start: with a window at 10240, window sector 66 is
       device sector 10306. */
    int status = media->device->read(media->device->self, media->window_first + first, count, buffer);
    if (status != 0)
        LOG_ERROR(&ssto_media_log, "failed to read storage sector %u\n", (unsigned)first);
    return status;
}

int ssto_media_write(const ssto_media *media, uint64_t first, uint32_t count, const uint8_t *buffer)
{
    if (!ssto_media_in_window(media, first, count))
        return 22;
    int status = media->device->write(media->device->self, media->window_first + first, count, buffer);
    if (status != 0)
        LOG_ERROR(&ssto_media_log, "failed to write storage sector %u\n", (unsigned)first);
    return status;
}

/* Only the first 17 bytes carry fields; the rest of the sector is zeroed so that no old buffer
   contents reach the medium. */
void ssto_media_header_encode(const ssto_header *h, uint8_t *sector)
{
    memset(sector, 0, SSTO_SECTOR_SIZE);
    ssto_put32(sector, h->magic);
    ssto_put16(sector + 4, h->total_clusters);
    ssto_put16(sector + 6, h->handle_capacity);
    ssto_put16(sector + 8, h->file_count);
    ssto_put16(sector + 10, h->free_clusters);
    ssto_put16(sector + 12, h->highest_handle);
    ssto_put16(sector + 14, h->free_handles);
    sector[16] = h->operation;
}

/* Takes the fields as they stand, without checking the magic or the counts; that is left to the
   caller. */
void ssto_media_header_decode(const uint8_t *sector, ssto_header *h)
{
    h->magic = ssto_get32(sector);
    h->total_clusters = ssto_get16(sector + 4);
    h->handle_capacity = ssto_get16(sector + 6);
    h->file_count = ssto_get16(sector + 8);
    h->free_clusters = ssto_get16(sector + 10);
    h->highest_handle = ssto_get16(sector + 12);
    h->free_handles = ssto_get16(sector + 14);
    h->operation = sector[16];
}

/* The memset also sets the highest handle and the operation to 0. The cast loses nothing, as the
   cluster count is capped at 0xFFFF. */
void ssto_media_header_formatted(const ssto_media *media, ssto_header *h)
{
    memset(h, 0, sizeof *h);
    h->magic = SSTO_MAGIC;
    h->total_clusters = (uint16_t)ssto_media_total_clusters(media);
    h->handle_capacity = SSTO_HANDLES;
    h->file_count = SSTO_FILES;
    h->free_clusters = h->total_clusters;
    h->free_handles = SSTO_HANDLES;
}

/* The image starts at the header sector, not at window sector 0. With 512-byte sectors file 3 lies
   at 2 * 512 + 3 * 8 = 1048. */
size_t ssto_media_file_entry_offset(uint32_t file)
{
    return (SSTO_FILE_TABLE_SECTOR - SSTO_HEADER_SECTOR) * SSTO_SECTOR_SIZE + (size_t)file * SSTO_FILE_ENTRY_SIZE;
}

/* With 512-byte sectors the handle table starts at 18 * 512 = 9216, so handle 10 lies at 9276. */
size_t ssto_media_handle_entry_offset(uint32_t handle)
{
    return (SSTO_HANDLE_TABLE_SECTOR - SSTO_HEADER_SECTOR) * SSTO_SECTOR_SIZE +
           (size_t)handle * SSTO_HANDLE_ENTRY_SIZE;
}

void ssto_media_file_entry_get(const uint8_t *metadata, uint32_t file, uint16_t slots[3])
{
    LOG_ASSERT(file < SSTO_FILES);
    const uint8_t *e = metadata + ssto_media_file_entry_offset(file);
    for (int i = 0; i < 3; ++i)
        slots[i] = ssto_get16(e + 2 + 2 * i);
}

/* The slots occupy bytes 2 to 7 of the 8-byte entry. Bytes 0 and 1 are left unchanged, and the
   read above skips them too. */
void ssto_media_file_entry_put(uint8_t *metadata, uint32_t file, const uint16_t slots[3])
{
    LOG_ASSERT(file < SSTO_FILES);
    uint8_t *e = metadata + ssto_media_file_entry_offset(file);
    for (int i = 0; i < 3; ++i)
        ssto_put16(e + 2 + 2 * i, slots[i]);
}

void ssto_media_handle_entry_get(const uint8_t *metadata, uint32_t handle, uint16_t *first_cluster,
                                 uint16_t *cluster_count)
{
    LOG_ASSERT(handle < SSTO_HANDLES);
    const uint8_t *e = metadata + ssto_media_handle_entry_offset(handle);
    *first_cluster = ssto_get16(e);
    *cluster_count = ssto_get16(e + 2);
}

/* Writes the first four bytes of the 6-byte entry and leaves the last two as they are. */
void ssto_media_handle_entry_put(uint8_t *metadata, uint32_t handle, uint16_t first_cluster,
                                 uint16_t cluster_count)
{
    LOG_ASSERT(handle < SSTO_HANDLES);
    uint8_t *e = metadata + ssto_media_handle_entry_offset(handle);
    ssto_put16(e, first_cluster);
    ssto_put16(e + 2, cluster_count);
}

/* Cluster numbers count from 0 at the first data sector, so cluster 2 starts at sector 66 + 32 =
   98. */
uint32_t ssto_media_cluster_sector(uint32_t cluster)
{
    return SSTO_DATA_SECTOR + SSTO_CLUSTER_SECTORS * cluster;
}

/* Fills the plaintext fields of a block of size bytes, encrypts and signs it in place. */
static int ssto_media_seal(const ssto_media *media, uint8_t *block, size_t size, size_t data_length,
                           uint64_t clock, uint32_t iv_sector, uint32_t iv_size)
{
    /* The high word of the clock goes first although each word is itself low byte first:
       0x100000002 becomes 01 00 00 00 02 00 00 00. */
    ssto_put32(block + SSTO_BLOCK_CLOCK, (uint32_t)(clock >> 32));
    ssto_put32(block + SSTO_BLOCK_CLOCK + 4, (uint32_t)clock);
    ssto_put16(block + SSTO_BLOCK_LENGTH, (uint16_t)data_length);
    /* The digest covers the data alone and must be taken while it is still plaintext; it is then
       encrypted along with the data. */
    sha256_digest(block + SSTO_BLOCK_DATA, (long)data_length, block + SSTO_BLOCK_DIGEST);
    uint8_t iv[16];
    ssto_crypto_iv(iv, iv_sector, iv_size);
    /* Encryption starts at byte 32, behind the MAC. The MAC is computed over the ciphertext, so it
       has to come second, and it covers the padding after the data as well. */
    int status = ssto_crypto_encrypt(media->keys, block + 32, block + 32, size - 32, iv);
    if (status == 0)
        status = ssto_crypto_sign(media->keys, block + 32, size - 32, block + SSTO_BLOCK_MAC);
    return status;
}

/* Checks the MAC of a block read whole, then decrypts it and checks what it says of itself.
 * Every failure after the MAC check gets the same message: what the decrypted bytes held is
 * not told apart. */
static int ssto_media_open(const ssto_media *media, uint8_t *block, size_t size, uint32_t iv_sector,
                           uint32_t iv_size, size_t length_max, size_t *data_length, const char *what)
{
    int status = ssto_crypto_check(media->keys, block + 32, size - 32, block + SSTO_BLOCK_MAC);
    /* Only a mismatch is reported as a bad signature; other errors from the check are returned
       without this message. */
    if (status == 9)
        LOG_ERROR(&ssto_media_log, "bad %s signature\n", what);
    if (status != 0)
        return status;
    uint8_t iv[16];
    /* Sector and size must be the pair used when sealing, otherwise the decrypted contents do not
       match their digest. */
    ssto_crypto_iv(iv, iv_sector, iv_size);
    status = ssto_crypto_decrypt(media->keys, block + 32, block + 32, size - 32, iv);
    if (status != 0)
        return status;
    size_t length = ssto_get16(block + SSTO_BLOCK_LENGTH);
    /* Stays unset when the length is too large. The length test below comes first in the
       condition, so the digest is not compared in that case. */
    uint8_t digest[SHA256_SIZE];
    /* The length is bounded before hashing, since a larger value would make the digest read beyond
       the block. */
    if (length <= length_max)
        sha256_digest(block + SSTO_BLOCK_DATA, (long)length, digest);
    if (length > length_max || ssto_crypto_compare(digest, block + SSTO_BLOCK_DIGEST, SHA256_SIZE) != 0) {
        LOG_ERROR(&ssto_media_log, "bad %s contents\n", what);
        return 9;
    }
    *data_length = length;
    return 0;
}

/* Limits both numbers to 16 bits, as in the handle table. The largest size, 65535 * 8192 bytes,
   still fits the 32-bit IV argument. */
static int ssto_media_block_size(uint32_t first_cluster, uint32_t cluster_count, size_t *size)
{
    if (cluster_count == 0 || first_cluster > 0xFFFF || cluster_count > 0xFFFF)
        return 22;
    *size = (size_t)cluster_count * SSTO_CLUSTER_SIZE;
    return 0;
}

/* The buffer holds ciphertext afterwards, even if the device write fails, so a retry needs the
   plaintext put in place again. With 8192-byte clusters one cluster takes up to 8112 data bytes;
   from nine clusters on, the 16-bit length field sets the limit at 65535. */
int ssto_media_block_write(const ssto_media *media, uint32_t first_cluster, uint32_t cluster_count,
                           uint8_t *block, size_t block_size, size_t data_length, uint64_t clock)
{
    size_t size;
    if (media == NULL || block == NULL || ssto_media_block_size(first_cluster, cluster_count, &size) != 0)
        return 22;
    /* The data sits behind the 80-byte header: both must fit the block, and the block the buffer. */
    if (data_length > size - SSTO_BLOCK_DATA || data_length > 0xFFFF) {
        LOG_ERROR(&ssto_media_log, "block (size=%zu) not big enough to write the provided data (size=%zu).\n",
                  size, data_length);
        return 12;
    }
    /* Sealing covers every cluster of the block, not just the data, so the buffer must hold the
       full size. */
    if (block_size < size) {
        LOG_ERROR(&ssto_media_log, "provided buffer (size=%zu) too small compared to block size (size=%zu).\n",
                  block_size, size);
        return 22;
    }
    uint32_t sector = ssto_media_cluster_sector(first_cluster);
    int status = ssto_media_seal(media, block, size, data_length, clock, sector, (uint32_t)size);
    if (status == 0)
        status = ssto_media_write(media, sector, cluster_count * SSTO_CLUSTER_SECTORS, block);
    return status;
}

/* The cluster count must be the one the block was written with, because it determines both the
   MAC's range and the IV. The data length is set only on success. */
int ssto_media_block_read(const ssto_media *media, uint32_t first_cluster, uint32_t cluster_count,
                          uint8_t *block, size_t block_size, size_t *data_length)
{
    size_t size;
    if (media == NULL || block == NULL || data_length == NULL ||
        ssto_media_block_size(first_cluster, cluster_count, &size) != 0)
        return 22;
    if (block_size < size) {
        LOG_ERROR(&ssto_media_log, "provided buffer (size=%zu) too small compared to block size (size=%zu).\n",
                  block_size, size);
        return 22;
    }
    uint32_t sector = ssto_media_cluster_sector(first_cluster);
    int status = ssto_media_read(media, sector, cluster_count * SSTO_CLUSTER_SECTORS, block);
    if (status != 0)
        return status;
    return ssto_media_open(media, block, size, sector, (uint32_t)size, size - SSTO_BLOCK_DATA, data_length,
                           "block");
}

int ssto_media_block_header_read(const ssto_media *media, uint32_t first_cluster, uint32_t cluster_count,
                                 uint8_t sector[SSTO_SECTOR_SIZE])
{
    size_t size;
    if (media == NULL || sector == NULL || ssto_media_block_size(first_cluster, cluster_count, &size) != 0)
        return 22;
    uint32_t first = ssto_media_cluster_sector(first_cluster);
    int status = ssto_media_read(media, first, 1, sector);
    uint8_t iv[16];
    /* The IV takes the size of the whole block although one sector is read, because that is the
       size it was sealed with. */
    ssto_crypto_iv(iv, first, (uint32_t)size);
    if (status == 0)
        status = ssto_crypto_decrypt(media->keys, sector + 32, sector + 32, SSTO_SECTOR_SIZE - 32, iv);
    return status;
}

/* The token is a block one sector long, with the same header fields and MAC. SSTO_TOKEN_MAX is the
   sector less that header: 512 - 80 = 432. As with blocks, the caller's buffer is encrypted in
   place. */
int ssto_media_token_write(const ssto_media *media, uint8_t *sector, size_t data_length, uint64_t clock)
{
    if (media == NULL || sector == NULL || data_length > SSTO_TOKEN_MAX)
        return 22;
    int status = ssto_media_seal(media, sector, SSTO_SECTOR_SIZE, data_length, clock, SSTO_TOKEN_SECTOR,
                                 SSTO_SECTOR_SIZE);
    if (status == 0)
        status = ssto_media_write(media, SSTO_TOKEN_SECTOR, 1, sector);
    return status;
}

int ssto_media_token_read(const ssto_media *media, uint8_t *sector, size_t *data_length)
{
    if (media == NULL || sector == NULL || data_length == NULL)
        return 22;
    int status = ssto_media_read(media, SSTO_TOKEN_SECTOR, 1, sector);
    if (status != 0)
        return status;
    return ssto_media_open(media, sector, SSTO_SECTOR_SIZE, SSTO_TOKEN_SECTOR, SSTO_SECTOR_SIZE, SSTO_TOKEN_MAX,
                           data_length, "sector");
}

int ssto_media_password_write(const ssto_media *media, const uint8_t *password, size_t length)
{
    if (media == NULL || password == NULL || length < SSTO_PASSWORD_MIN || length > SSTO_PASSWORD_MAX) {
        LOG_ERROR(&ssto_media_log, "bad password length %zu\n", length);
        return 22;
    }
    /* A two-byte length precedes the password, which leaves 510 of 512 bytes for it. The zeroed
       rest is encrypted too, so the sector does not show the length. */
    uint8_t sector[SSTO_SECTOR_SIZE] = {0};
    ssto_put16(sector, (uint16_t)length);
    memcpy(sector + 2, password, length);
    uint8_t iv[16];
    /* The IV's second pair is the sector count, not the byte size. */
    ssto_crypto_iv(iv, SSTO_PASSWORD_SECTOR, 1);
    int status = ssto_crypto_encrypt(media->keys, sector, sector, sizeof sector, iv);
    if (status == 0)
        status = ssto_media_write(media, SSTO_PASSWORD_SECTOR, 1, sector);
    /* Runs on failure as well, since the buffer may still hold the plaintext. OPENSSL_cleanse is
       used because a plain memset of a dying local can be optimised away. */
    OPENSSL_cleanse(sector, sizeof sector);
    return status;
}

int ssto_media_password_read(const ssto_media *media, uint8_t *password, size_t *length)
{
    if (media == NULL || password == NULL || length == NULL)
        return 22;
    uint8_t sector[SSTO_SECTOR_SIZE];
    int status = ssto_media_read(media, SSTO_PASSWORD_SECTOR, 1, sector);
    uint8_t iv[16];
    ssto_crypto_iv(iv, SSTO_PASSWORD_SECTOR, 1);
    if (status == 0)
        status = ssto_crypto_decrypt(media->keys, sector, sector, sizeof sector, iv);
    if (status == 0) {
        size_t n = ssto_get16(sector);
        /* Without a MAC, a sector never written or encrypted under another key can decrypt to any
           length, so the copy is bounded here. A length of 0 passes and means no password to the
           caller in ssto_password.c. */
        if (n > SSTO_PASSWORD_MAX) {
            LOG_ERROR(&ssto_media_log, "bad password length %zu\n", n);
            status = 22;
        } else {
            memcpy(password, sector + 2, n);
            *length = n;
        }
    }
    OPENSSL_cleanse(sector, sizeof sector);
    return status;
}
