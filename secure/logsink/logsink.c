/* logsink: hands what the "logger" collected to the normal world. Registered with the logger as
 * the reader "reader_log"; on each request the records it holds are copied, as one text, into the
 * session's pages (reader_log). */
#include "kernel.h"
#include "log.h"
#include "logger.h"
#include "reader_log.h"
#include "ree.h"

#define READER_LOG_SERVICE 0xFF000024u
#define READER_LOG_REGION 18u

static const log_module reader_log = {"reader_log", 5, 0, 0xFFFFFFFF};
#define READER_ERROR(...) log_print(&reader_log, &log_level_error, "src/reader_log", __func__, __LINE__, __VA_ARGS__)

int main(void)
{
    uint8_t number = 0;
    uint32_t position = 0;
    (void)logger_register_reader("reader_log", &number);
    (void)logger_get_reader_info(number, &position, NULL, NULL);
    (void)logger_set_reader(number, position, 0xFFFFFFFF, 0);
    uint64_t self;
    int status = kernel_self(&self);
    if (status != 0)
        return status;
    ree_name bridge = {0, REE_PROCESS_NAME, 0};
    uint64_t ree = ree_lookup(&bridge);
    if (REE_LOOKUP_IS_FAILED(ree))
        return (int)(uint32_t)(ree >> 16);
    status = ree_map_shared_memory(ree, READER_LOG_REGION);
    if (status != 0)
        return status;
    status = ree_send_register_service(READER_LOG_SERVICE, ree);
    if (status != 0)
        READER_ERROR("%s: Failed to register READER_LOG as a service (%d)\n", "reader_log", status);
    return ree_server_loop(ree, reader_log_handle_request, reader_log_echo, NULL);
}
