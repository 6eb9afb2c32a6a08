/* cryptosvc: the secure-world program that serves openssl_engine's commands to the normal world
 * through reebridge. securestore does not run beside it yet, so its storage hooks have no store:
 * the information request answers "not formatted" and the format request fails, both logged,
 * and the maintenance command then only installs the handle generator, which is what contexts
 * need. Persistent keys fail until a store is there. Single thread. */
#include "am_context.h"
#include "kernel.h"
#include "log.h"
#include "openssl_engine.h"
#include "ree.h"

#define CRYPTOSVC_REGION 24u /* the row count of this build's device-region table */
#define CRYPTOSVC_NO_STORE 12 /* no securestore process to ask */

static const log_module cryptosvc_log = {"OSE", 5, 0, 0xFFFFFFFF};

int ose_ree_handler(kernel_message *request, void *unused);

static int cryptosvc_store_info(uint16_t file)
{
    LOG_WARNING(&cryptosvc_log, "No secure storage: file %u is not formatted (%d)", file, OSE_SSTO_NOT_FORMATTED);
    return OSE_SSTO_NOT_FORMATTED;
}

static int cryptosvc_store_format(const uint8_t *password, size_t length)
{
    (void)password;
    LOG_ERROR(&cryptosvc_log, "No secure storage to format (%zu-byte password, %d)", length, CRYPTOSVC_NO_STORE);
    return CRYPTOSVC_NO_STORE;
}

/* Without a store, only the handle generator: contexts work, persistent keys do not. */
static int cryptosvc_init_assets(int (*generator)(uint8_t *buffer, size_t length))
{
    return am_ctx_set_id_generator(generator);
}

static const ose_storage cryptosvc_storage = {cryptosvc_store_info, cryptosvc_store_format,
                                              cryptosvc_init_assets};

int ose_ree_handler(kernel_message *request, void *unused)
{
    (void)unused;
    return ose_handle_request(ree_lib.window, ree_lib.size, ree_word(request, REE_W_COMMAND),
                              ree_word(request, REE_W_OFFSET), ree_word(request, REE_W_SIZE));
}

static int cryptosvc_failed(void)
{
    LOG_ERROR(&cryptosvc_log, "openssl_engine service terminated");
    return 200;
}

int main(void)
{
    uint64_t self = 0;
    (void)kernel_self(&self); /* only for the start-up line */
    LOG_INFO(&cryptosvc_log, "starting openssl_engine (OSE) application... (pid=%#llx)", (unsigned long long)self);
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
