#include "ssto_service.h"

#include "log.h"
#include "mmc_client.h"
#include "ree.h"
#include "reeshm.h"
#include "ssto_alloc.h"
#include "ssto_cache.h"
#include "ssto_file.h"
#include "ssto_password.h"
#include "ssto_upload.h"

#include <openssl/crypto.h>

#include <stdlib.h>
#include <string.h>

static const log_module ssto_log = {"ssto", 5, 0, 0xFFFFFFFF};

#define SSTO_INFO_PAGE_SIZE 4096u
#define SSTO_E_UNKNOWN 38
/* cryptosvc's asset store: the normal world may not write, back up or restore these files, or
 * it could put back stale keys or make the store unreadable for good. */
#define SSTO_SECURE_FILE_FIRST 16u
#define SSTO_SECURE_FILE_LAST 20u
#define SSTO_E_REFUSED 1
#define SSTO_UPLOAD_FILE_MAX 0xFFFFu /* the upload's 16-bit length field */
#define SSTO_ROUND_CLUSTERS(n) ((((n) + SSTO_CLUSTER_SIZE - 1) / SSTO_CLUSTER_SIZE) * SSTO_CLUSTER_SIZE)
#define SSTO_BLOCK_BUFFER_SIZE SSTO_ROUND_CLUSTERS(SSTO_BLOCK_DATA + SSTO_UPLOAD_FILE_MAX)

enum {
    SSTO_CMD_INFO = 1,
    SSTO_CMD_READ = 2,
    SSTO_CMD_WRITE = 3,
    SSTO_CMD_UPDATE_TO = 4,
    SSTO_CMD_UPDATE_FROM = 5,
    SSTO_CMD_ALL_TO = 6,
    SSTO_CMD_ALL_FROM = 7,
    SSTO_CMD_FORMAT = 8,
    SSTO_CMD_SET_TOKEN = 10,
    SSTO_CMD_GET_TOKEN = 11,
};

/* Secure-process message words. */
#define SSTO_W_ADDRESS 20
#define SSTO_W_SIZE 32
#define SSTO_W_FILE 36
#define SSTO_W_SLOT 40

/* Everything whose address travels to "mmc" lies static, below 4 GiB (secure_program). */
static ssto_keys ssto_keys_held;
static ssto_password ssto_password_held;
static block_device ssto_device;
static ssto_media ssto_medium;
static ssto_cache ssto_cache_held;
static ssto_alloc ssto_alloc_held;
static ssto_store ssto_store_held = {&ssto_medium, &ssto_cache_held, &ssto_alloc_held, 0};
/* A request's file in clear (read, or before it is sealed), a secure process's key record among
 * them: wiped when the request ends, as are the other buffers that hold a secret for one request. */
static uint8_t ssto_block[SSTO_BLOCK_BUFFER_SIZE];
/* The normal world's upload, copied out of the shared window before anything of it is used. */
static uint8_t ssto_private[SSTO_UPLOAD_FILE_MAX];
static uint8_t ssto_format_password[SSTO_PASSWORD_MAX];
static uint8_t ssto_token_sector[SSTO_SECTOR_SIZE];
static uint64_t ssto_ree;

/* The bytes of a normal-world request's fields: the status word, then the file and slot or the
 * password length, then an upload's length. */
#define SSTO_REQUEST_HEAD 6u

/* A request: where its data is and who asked. */
typedef struct ssto_request {
    kernel_message *m;
    uint64_t sender;
    int from_ree;
    uint8_t *data; /* the session's data (from_ree) */
    size_t size;
    /* The first bytes of the session's data, copied once: the normal world may rewrite its pages
     * while the request runs, so its fields are read from here (zero past the data). */
    uint8_t head[SSTO_REQUEST_HEAD];
} ssto_request;

static uint16_t ssto_be16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

static void ssto_put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static int ssto_storage_config(void)
{
    uint32_t sector_size;
    uint64_t sectors;
    int status = mmc_select(SSTO_HW_PARTITION, 0, &sector_size, &sectors);
    if (status != 0)
        return status;
    if (sector_size != SSTO_SECTOR_SIZE) {
        LOG_ERROR(&ssto_log, "bad sector size %zu!=%zu\n", (size_t)sector_size, (size_t)SSTO_SECTOR_SIZE);
        return 22;
    }
#if SSTO_WINDOW_SECTORS != 0 /* else the window is the whole partition */
    if (sectors < SSTO_WINDOW_FIRST + SSTO_WINDOW_SECTORS) {
        LOG_ERROR(&ssto_log, "bad mmc configuration, the sector range [%u, %u[ is invalid\n", SSTO_WINDOW_FIRST,
                  SSTO_WINDOW_FIRST + SSTO_WINDOW_SECTORS);
        return 22;
    }
#else
    (void)sectors;
#endif
    status = mmc_block_device(&ssto_device);
    if (status == 0)
        status = ssto_media_configure(&ssto_medium, &ssto_device, &ssto_keys_held);
    return status;
}

/* The write time stored in a block: the kernel's clock in the information page (words 20 and 21),
 * read until two reads agree, as the kernel may be writing it meanwhile. 0 when the page cannot
 * be mapped, which only the record shows. */
static uint64_t ssto_clock(void)
{
    static const volatile uint32_t *info;
    if (info == NULL) {
        void *page = NULL;
        int status = kernel_map(KERNEL_INFO_REGION, 0, SSTO_INFO_PAGE_SIZE, &page);
        if (status != 0) {
            LOG_WARNING(&ssto_log, "no clock for the write time (%d)\n", status);
            return 0;
        }
        info = (const volatile uint32_t *)page;
    }
    uint64_t clock, again;
    do {
        clock = (uint64_t)info[21] << 32 | info[20];
        again = (uint64_t)info[21] << 32 | info[20];
    } while (clock != again);
    return clock;
}

static int ssto_init(void)
{
    int status = ssto_crypto_get_keys(&ssto_keys_held);
    if (status == 0)
        status = ssto_file_load(&ssto_store_held);
    if (status == 0 && ssto_password_held.length == 0) {
        /* Only uploads and tokens need it; they fail with 19 while there is none. */
        int password = ssto_password_load(&ssto_password_held, &ssto_medium);
        if (password != 0)
            LOG_WARNING(&ssto_log, "no upload password (%d)\n", password);
    }
    return status;
}

/* Data from a secure process's buffer (it granted it to this process) into ours. */
static int ssto_copy_in(const ssto_request *r, void *to, size_t size)
{
    uint32_t grant;
    int status = kernel_grant(r->sender, KERNEL_GRANT_WRITE, to, size, &grant);
    if (status != 0) {
        LOG_ERROR(&ssto_log, "unable to set write access rights for %llx (%d)\n", (unsigned long long)r->sender,
                  status);
        return status;
    }
    status = kernel_copy_from(r->sender, 0, ree_word(r->m, SSTO_W_ADDRESS), to, size);
    if (status != 0)
        LOG_ERROR(&ssto_log, "unauthorised to copy data from %p (%d)\n", (void *)(uintptr_t)ree_word(r->m, SSTO_W_ADDRESS),
                  status);
    (void)kernel_revoke(grant);
    return status;
}

static int ssto_copy_out(const ssto_request *r, const void *from, size_t size)
{
    uint32_t grant;
    int status = kernel_grant(r->sender, KERNEL_GRANT_READ, from, size, &grant);
    if (status != 0) {
        LOG_ERROR(&ssto_log, "unable to set read access rights for %llx (%d)\n", (unsigned long long)r->sender,
                  status);
        return status;
    }
    status = kernel_copy_to(r->sender, 0, ree_word(r->m, SSTO_W_ADDRESS), from, size);
    if (status != 0)
        LOG_ERROR(&ssto_log, "unauthorised to copy data to %p (%d)\n", (void *)(uintptr_t)ree_word(r->m, SSTO_W_ADDRESS),
                  status);
    (void)kernel_revoke(grant);
    return status;
}

static int ssto_info(ssto_request *r)
{
    static uint8_t info[SSTO_FILE_INFO_SIZE];
    /* The normal world's answer goes at offset 4: the session must hold all of it. */
    size_t size = r->from_ree ? (r->size >= 4 ? r->size - 4 : 0) : ree_word(r->m, SSTO_W_SIZE);
    if (size < SSTO_FILE_INFO_SIZE) {
        LOG_ERROR(&ssto_log, "invalid buffer size (%zu < %zu)\n", size, (size_t)SSTO_FILE_INFO_SIZE);
        return 22;
    }
    uint32_t file = r->from_ree ? ssto_be16(r->head) : ree_word(r->m, SSTO_W_FILE);
    int status = ssto_file_read_info(&ssto_store_held, file, info);
    if (status != 0)
        return status;
    if (r->from_ree) {
        memcpy(r->data + 4, info, sizeof info);
        return 0;
    }
    ree_set_word(r->m, SSTO_W_SIZE, SSTO_FILE_INFO_SIZE);
    return ssto_copy_out(r, info, sizeof info);
}

static int ssto_read(ssto_request *r)
{
    if (r->from_ree)
        return SSTO_E_UNKNOWN;
    size_t length;
    int status = ssto_file_read(&ssto_store_held, ree_word(r->m, SSTO_W_FILE), ssto_block, sizeof ssto_block, &length);
    if (status != 0)
        return status;
    size_t size = ree_word(r->m, SSTO_W_SIZE);
    ree_set_word(r->m, SSTO_W_SIZE, (uint32_t)length);
    return ssto_copy_out(r, ssto_block + SSTO_BLOCK_DATA, length < size ? length : size);
}

static int ssto_decrypt_upload(const uint8_t *file, size_t length, const char *salt, size_t *data_length)
{
    return ssto_upload_decrypt(&ssto_password_held, salt, file, length, ssto_block, sizeof ssto_block, data_length);
}

static int ssto_secure_file(uint32_t file)
{
    if (file < SSTO_SECURE_FILE_FIRST || file > SSTO_SECURE_FILE_LAST)
        return 0;
    LOG_ERROR(&ssto_log, "file %u belongs to the secure world: refused to the normal world\n", file);
    return 1;
}

static int ssto_write(ssto_request *r)
{
    static ree_name fastboot = {0, "fastboot", 0};
    size_t length;
    uint32_t file;
    uint8_t slot;
    int status;
    memset(ssto_block, 0, sizeof ssto_block);
    if (r->from_ree) {
        /* The upload's length field lies past the 4 bytes every request has. */
        if (r->size < 6) {
            LOG_ERROR(&ssto_log, "session data too short for an upload (%zu bytes)\n", r->size);
            return 22;
        }
        slot = r->head[1];
        file = ssto_be16(r->head + 2);
        if (ssto_secure_file(file))
            return SSTO_E_REFUSED;
        size_t upload = ssto_be16(r->head + 4);
        if (upload > r->size - 6) {
            LOG_ERROR(&ssto_log, "invalid upload length %zu\n", upload);
            return 22;
        }
        /* Decrypted from a private copy: the normal world may change its pages meanwhile. */
        reeshm_copy_in(ssto_private, r->data + 6, upload);
        status = ssto_decrypt_upload(ssto_private, upload, SSTO_UPLOAD_SALT, &length);
    } else {
        file = ree_word(r->m, SSTO_W_FILE);
        slot = (uint8_t)ree_word(r->m, SSTO_W_SLOT);
        size_t size = ree_word(r->m, SSTO_W_SIZE);
        if (size > SSTO_WRITE_MAX) {
            LOG_ERROR(&ssto_log, "file too large (%zu > %zu)\n", size, (size_t)SSTO_WRITE_MAX);
            return 22;
        }
        if (r->sender == ree_lookup(&fastboot)) {
            status = ssto_copy_in(r, ssto_private, size);
            if (status == 0)
                status = ssto_decrypt_upload(ssto_private, size, SSTO_UPLOAD_SALT, &length);
        } else {
            length = size;
            status = ssto_copy_in(r, ssto_block + SSTO_BLOCK_DATA, size);
        }
    }
    if (status != 0)
        return status;
    return ssto_file_write(&ssto_store_held, ssto_block, SSTO_ROUND_CLUSTERS(SSTO_BLOCK_DATA + length), file, slot,
                           length, ssto_clock());
}

static int ssto_copy_slots(ssto_request *r, uint32_t command)
{
    unsigned slot = r->from_ree ? ssto_be16(r->head) & 0xFF : ree_word(r->m, SSTO_W_ADDRESS) & 0xFF;
    int to = command == SSTO_CMD_UPDATE_TO || command == SSTO_CMD_ALL_TO;
    unsigned from = to ? 0 : slot, into = to ? slot : 0;
    if (command == SSTO_CMD_ALL_TO || command == SSTO_CMD_ALL_FROM) {
        /* Every file includes the secure world's: one move that the header resumes after a cut
         * cannot leave files out, so the normal world has none. */
        if (r->from_ree) {
            LOG_ERROR(&ssto_log, "every-file copy reaches files %u to %u of the secure world: refused to the "
                      "normal world\n", SSTO_SECURE_FILE_FIRST, SSTO_SECURE_FILE_LAST);
            return SSTO_E_REFUSED;
        }
        return ssto_file_copy_all(&ssto_store_held, from, into);
    }
    uint32_t file = r->from_ree ? ssto_be16(r->head + 2) : ree_word(r->m, SSTO_W_SIZE) & 0xFFFF;
    if (r->from_ree && ssto_secure_file(file))
        return SSTO_E_REFUSED;
    return ssto_file_update(&ssto_store_held, file, from, into);
}

static int ssto_format(ssto_request *r)
{
    uint8_t *password = ssto_format_password;
    size_t length;
    int status = 0;
    if (r->from_ree) {
        length = (size_t)(r->head[0] | r->head[1] << 8);
        if (length + 2 > r->size)
            length = SSTO_PASSWORD_MAX + 1;
    } else {
        length = ree_word(r->m, SSTO_W_SIZE);
    }
    if (length < SSTO_PASSWORD_MIN || length > SSTO_PASSWORD_MAX) {
        LOG_ERROR(&ssto_log, "invalid password length %zu\n", length);
        return 22;
    }
    if (r->from_ree)
        reeshm_copy_in(password, r->data + 2, length);
    else
        status = ssto_copy_in(r, password, length);
    if (status != 0)
        return status;
    status = ssto_crypto_get_keys(&ssto_keys_held);
    if (status != 0) {
        LOG_ERROR(&ssto_log, "failed to recover keys (%d)\n", status);
        return status;
    }
    status = ssto_password_set(&ssto_password_held, &ssto_medium, password, length);
    if (status == 0)
        status = ssto_file_format(&ssto_store_held);
    return status;
}

static int ssto_set_token(ssto_request *r)
{
    uint8_t *sector = ssto_token_sector;
    /* Whoever sent it, the token file lies in the shared window at the request's offset. */
    size_t offset = ree_word(r->m, REE_W_OFFSET), size = ree_word(r->m, REE_W_SIZE);
    if (!ree_lib.window || offset > ree_lib.size || size > ree_lib.size - offset || size < 2) {
        LOG_ERROR(&ssto_log, "token outside the shared window\n");
        return 22;
    }
    const uint8_t *data = ree_lib.window + offset;
    uint8_t field[2];
    reeshm_copy_in(field, data, sizeof field);
    size_t length = ssto_be16(field);
    if (length + 2 > size) {
        LOG_ERROR(&ssto_log, "invalid token length %zu\n", length);
        return 22;
    }
    reeshm_copy_in(ssto_private, data + 2, length);
    size_t token;
    int status = ssto_decrypt_upload(ssto_private, length, SSTO_TOKEN_SALT, &token);
    if (status != 0) {
        LOG_ERROR(&ssto_log, "failed to decrypt secure token (%d)\n", status);
        return status;
    }
    if (token < 32) {
        LOG_ERROR(&ssto_log, "invalid token (too small)\n");
        return 22;
    }
    if (token > SSTO_TOKEN_MAX) {
        LOG_ERROR(&ssto_log, "invalid token (too large)\n");
        return 22;
    }
    memset(sector, 0, SSTO_SECTOR_SIZE);
    memcpy(sector + SSTO_BLOCK_DATA, ssto_block + SSTO_BLOCK_DATA, token);
    status = ssto_media_token_write(&ssto_medium, sector, token, ssto_clock());
    if (status != 0)
        LOG_ERROR(&ssto_log, "failed to write secure token (%d)\n", status);
    return status;
}

static int ssto_get_token(ssto_request *r)
{
    uint8_t *sector = ssto_token_sector;
    if (r->from_ree)
        return SSTO_E_UNKNOWN;
    size_t token;
    if (ssto_media_token_read(&ssto_medium, sector, &token) != 0) {
        LOG_ERROR(&ssto_log, "cannot read token sector\n");
        return 5;
    }
    if (ree_word(r->m, SSTO_W_SIZE) < token) {
        LOG_ERROR(&ssto_log, "no enough space\n");
        return 12;
    }
    ree_set_word(r->m, SSTO_W_SIZE, (uint32_t)token);
    return ssto_copy_out(r, sector + SSTO_BLOCK_DATA, token);
}

/* Whatever a request left in clear goes with it. */
static void ssto_wipe_request_buffers(void)
{
    OPENSSL_cleanse(ssto_block, sizeof ssto_block);
    OPENSSL_cleanse(ssto_private, sizeof ssto_private);
    OPENSSL_cleanse(ssto_format_password, sizeof ssto_format_password);
    OPENSSL_cleanse(ssto_token_sector, sizeof ssto_token_sector);
}

static int ssto_run(ssto_request *r, uint32_t command)
{
    if (command != SSTO_CMD_FORMAT) {
        int status = ssto_init();
        if (status != 0)
            return status;
    }
    switch (command) {
    case SSTO_CMD_INFO:
        return ssto_info(r);
    case SSTO_CMD_READ:
        return ssto_read(r);
    case SSTO_CMD_WRITE:
        return ssto_write(r);
    case SSTO_CMD_UPDATE_TO:
    case SSTO_CMD_UPDATE_FROM:
    case SSTO_CMD_ALL_TO:
    case SSTO_CMD_ALL_FROM:
        return ssto_copy_slots(r, command);
    case SSTO_CMD_FORMAT:
        return ssto_format(r);
    case SSTO_CMD_SET_TOKEN:
        return ssto_set_token(r);
    case SSTO_CMD_GET_TOKEN:
        return ssto_get_token(r);
    default:
        LOG_ERROR(&ssto_log, "unknown command %u\n", command);
        return SSTO_E_UNKNOWN;
    }
}

static uint32_t ssto_ree_status(int result)
{
    switch (result) {
    case 0:
        return 0;
    case 22:
        return 1;
    case 12:
        return 2;
    case 33:
        return 3;
    default:
        return 4;
    }
}

int ssto_msg_handler(kernel_message *m, void *unused)
{
    (void)unused;
    ssto_request r = {m, kernel_source_endpoint(m->source), 0, NULL, 0, {0}};
    r.from_ree = r.sender == ssto_ree;
    uint32_t command = r.from_ree ? ree_word(m, REE_W_COMMAND) : m->type;
    if (r.from_ree && command == REE_COMMAND_NOTICE)
        return 0;
    if (r.from_ree) {
        size_t offset = ree_word(m, REE_W_OFFSET), size = ree_word(m, REE_W_SIZE);
        if (!ree_lib.window || offset > ree_lib.size || size > ree_lib.size - offset || size < 4) {
            LOG_ERROR(&ssto_log, "session data outside the shared window\n");
            return 22;
        }
        r.data = ree_lib.window + offset;
        r.size = size;
        memset(r.head, 0, sizeof r.head);
        reeshm_copy_in(r.head, r.data, size < sizeof r.head ? size : sizeof r.head);
    }
    int result = mmc_open(MMC_DEVICE_REMOTE_HOST);
    if (result == 0) {
        result = ssto_storage_config();
        if (result == 0) {
            int status = ssto_cache_read_through(&ssto_cache_held, SSTO_HEADER_OFFSET, SSTO_SECTOR_SIZE);
            if (status != 0) {
                LOG_ERROR(&ssto_log, "fatal cache read error (%d)\n", status);
                exit(-1);
            }
            result = ssto_run(&r, command);
        }
        (void)mmc_close();
    }
    ssto_wipe_request_buffers();
    if (r.from_ree) {
        ssto_put_be32(r.data, ssto_ree_status(result));
        return result;
    }
    m->type = 1;
    ree_set_word(m, 20, (uint32_t)result);
    int status = kernel_send(r.sender, m);
    if (status != 0)
        LOG_ERROR(&ssto_log, "answer to %llx not sent (%d)\n", (unsigned long long)r.sender, status);
    return result;
}

void ssto_service_init(uint64_t ree)
{
    ssto_ree = ree;
    ssto_alloc_free_all(&ssto_alloc_held);
    memset(&ssto_alloc_held, 0, sizeof ssto_alloc_held);
    memset(&ssto_password_held, 0, sizeof ssto_password_held);
    ssto_store_held.loaded = 0;
    ssto_cache_init(&ssto_cache_held, &ssto_medium);
}
