/* securestore: the secure file store as a service (ssto_service). Normal-world requests arrive
 * through reebridge in a session's pages of the shared window; secure-world processes send
 * 64-byte messages directly and get a direct answer. Built once per storage profile
 * (ssto_profile.h). */
#include "kernel.h"
#include "log.h"
#include "ree.h"
#include "ssto_service.h"

static const log_module ssto_log = {"ssto", 5, 0, 0xFFFFFFFF};

#define SSTO_SERVICE_ID 0xFF000000u
#define SSTO_REE_REGION 18u
#define SSTO_NO_REE_STATUS 200

int main(void)
{
    ree_name bridge = {0, REE_PROCESS_NAME, 0};
    uint64_t ree = ree_lookup(&bridge);
    if (REE_LOOKUP_IS_FAILED(ree)) {
        LOG_ERROR(&ssto_log, "No REE process available (requested by CONFIG_SSTO_REE)\n");
        return SSTO_NO_REE_STATUS;
    }
    int status = ree_send_register_service(SSTO_SERVICE_ID, ree);
    if (status != 0)
        LOG_WARNING(&ssto_log, "failed to register ssto service (%d)\n", status);
    status = ree_map_shared_memory(ree, SSTO_REE_REGION);
    if (status != 0) {
        LOG_ERROR(&ssto_log, "failed to map ree shared memory (%d)\n", status);
        return status;
    }
    ssto_service_init(ree);
    return ree_server_loop(ree, ssto_msg_handler, ssto_msg_handler, NULL);
}
