/* launcher: starts a secure-world program for the normal world (launcher_request), one request
 * at a time. Only programs that lie in the secure world's program folder are started (the
 * build's LAUNCHER_PROGRAM_DIR, or "--programs FOLDER"). */
#include "kernel.h"
#include "launcher_request.h"
#include "log.h"
#include "ree.h"

#define LAUNCHER_SERVICE 0xFF00000Du
#define LAUNCHER_REGION 18u
#define LAUNCHER_PROGRAMS_OPTION "--programs"

static const log_module launcher_log = {"launcher", 5, 0, 0xFFFFFFFF};
#define LAUNCHER_ERROR(...) log_print(&launcher_log, &log_level_error, "launcher", __func__, __LINE__, __VA_ARGS__)

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], LAUNCHER_PROGRAMS_OPTION) == 0) {
        launcher_request_set_programs(argv[2]);
    } else if (argc != 1) {
        LAUNCHER_ERROR("usage: launcher [%s FOLDER]\n", LAUNCHER_PROGRAMS_OPTION);
        return 22;
    }
    uint64_t self;
    int status = kernel_self(&self);
    if (status != 0)
        return status;
    ree_name bridge = {0, REE_PROCESS_NAME, 0};
    uint64_t ree = ree_lookup(&bridge);
    if (REE_LOOKUP_IS_FAILED(ree)) {
        status = (int)(uint32_t)(ree >> 16);
        LAUNCHER_ERROR("Failed to find REE service (%d)\n", status);
        return status;
    }
    status = ree_send_register_service(LAUNCHER_SERVICE, ree);
    if (status != 0) {
        LAUNCHER_ERROR("failed to register as service REE_LAUNCHER (%d)\n", status);
        return status;
    }
    status = ree_map_shared_memory(ree, LAUNCHER_REGION);
    if (status != 0) {
        LAUNCHER_ERROR("failed to map ree shared memory (%d)\n", status);
        return status;
    }
    return ree_server_loop(ree, handle_ree_message, NULL, NULL);
}
