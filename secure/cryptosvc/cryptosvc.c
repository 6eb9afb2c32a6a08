/* cryptosvc: the secure-world program that serves openssl_engine's commands to the normal world
 * through reebridge. Its persistent objects live in securestore ("ssto"), reached through the SSTO
 * client: the maintenance command asks for securestore's information, formats it when it is not
 * formatted, and sets the asset store up on its files. Single thread. */
#include "am_context.h"
#include "am_ssto.h"
#include "kernel.h"
#include "log.h"
#include "openssl_engine.h"
#include "ose_result.h"
#include "ree.h"
#include "setup.h"
#include "ssto_client.h"

#define CRYPTOSVC_REGION 24u /* the row count of this build's device-region table */
#define CRYPTOSVC_START_FAILED 200 /* main's status when the start-up fails */

static const log_module cryptosvc_log = {"OSE", 10, 0, 0xFFFFFFFF};
static const log_module asset_mgr_log = {"AM", 5, 0, 0xFFFFFFFF};

int ose_ree_handler(kernel_message *request, void *unused);

static int cryptosvc_store_info(uint16_t file)
{
    uint8_t *info = NULL;
    size_t size = 0;
    return ssto_client_info(file, &info, &size);
}

static int cryptosvc_store_format(const uint8_t *password, size_t length)
{
    return ssto_client_format(password, length);
}

static int cryptosvc_slot_read(uint16_t slot, uint8_t **buffer, size_t *size)
{
    return ssto_client_read(slot, buffer, size);
}

static int cryptosvc_slot_write(uint16_t slot, const uint8_t *data, size_t size)
{
    return ssto_client_write(slot, data, size);
}

static int cryptosvc_slot_backup(uint16_t slot)
{
    return ssto_client_save_slot(slot, SSTO_CLIENT_BACKUP_SLOT);
}

static int cryptosvc_slot_restore(uint16_t slot)
{
    return ssto_client_restore_slot(slot, SSTO_CLIENT_BACKUP_SLOT);
}

static const am_ssto_ops cryptosvc_slots = {cryptosvc_slot_read, cryptosvc_slot_write, cryptosvc_slot_backup,
                                            cryptosvc_slot_restore};
static const am_ctx_store cryptosvc_assets = {am_ssto_save_block, am_ssto_read_block, am_ssto_release_block,
                                              am_ssto_update_block};

/* The asset store registers every stored object, so the registry needs its generator first. A
 * set-up again (the storage was formatted) forgets the objects of the store that went. */
static int cryptosvc_init_assets(int (*generator)(uint8_t *buffer, size_t length))
{
    am_ctx_set_store(NULL);
    (void)am_ctx_drop_persistent();
    am_ssto_reset();
    int status = am_ctx_set_id_generator(generator);
    if (status != 0) {
        LOG_ERROR(&asset_mgr_log, "Failed (%d) to initialize contexts manager", status);
        return OSE_E_FAILED;
    }
    status = am_ssto_init(am_ctx_register_persistent, &cryptosvc_slots);
    if (status != 0) {
        LOG_ERROR(&asset_mgr_log, "Failed (%d) to initialize persistent assets manager", status);
        return OSE_E_FAILED;
    }
    am_ctx_set_store(&cryptosvc_assets);
    return 0;
}

static const ose_storage cryptosvc_storage = {cryptosvc_store_info, cryptosvc_store_format,
                                              cryptosvc_init_assets, am_ssto_check_medium};

int ose_ree_handler(kernel_message *request, void *unused)
{
    (void)unused;
    return ose_handle_request(ree_lib.window, ree_lib.size, ree_word(request, REE_W_COMMAND),
                              ree_word(request, REE_W_OFFSET), ree_word(request, REE_W_SIZE),
                              ree_word(request, REE_W_SESSION));
}

static int cryptosvc_failed(void)
{
    LOG_ERROR(&cryptosvc_log, "openssl_engine service terminated");
    return CRYPTOSVC_START_FAILED;
}

int main(void)
{
    uint64_t self = 0;
    (void)kernel_self(&self); /* only for the start-up line */
    LOG_INFO(&cryptosvc_log, "starting openssl_engine (OSE) application... (pid=%#llx)", (unsigned long long)self);
    if (setup_wiping_allocator() != 0) /* logged there; before anything of OpenSSL's */
        return cryptosvc_failed();
    ree_name bridge = {0, REE_PROCESS_NAME, 0};
    uint64_t ree = ree_lookup(&bridge);
    int status = REE_LOOKUP_IS_FAILED(ree) ? REE_E_NOT_FOUND : ree_map_shared_memory(ree, CRYPTOSVC_REGION);
    if (status != 0) {
        LOG_ERROR(&cryptosvc_log, "Could not map REE shared memory (%d)", status);
        return cryptosvc_failed();
    }
    status = ree_register_service(OSE_SERVICE_ID);
    if (status != 0) {
        LOG_ERROR(&cryptosvc_log, "Could not register service (%d)", status);
        return cryptosvc_failed();
    }
    if (ose_prepare_random() != 0) /* logged there */
        return cryptosvc_failed();
    ose_set_storage(&cryptosvc_storage);
    status = ree_server_loop(ree, ose_ree_handler, NULL, NULL);
    if (status == 0) {
        LOG_INFO(&cryptosvc_log, "openssl_engine service terminated");
        return 0;
    }
    LOG_ERROR(&cryptosvc_log, "ree_loop exited unexpectedly (%d)", status);
    LOG_ASSERT(status == 0);
    return status;
}
