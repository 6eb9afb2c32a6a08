/* One JSON configuration file, read over a fresh configuration record the way radiod reads each
 * file of its command line (comments allowed), the back-end's own object included. The same
 * source is linked with the receive-nothing back-end (fuzz_radiod_configuration) and with
 * radiod-vnta's (fuzz_radiod_vnta_configuration, its SX1301_conf reader). */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "config.h"
#include "core.h"
#include "fuzz_file.h"
#include "utils.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    util_set_log_level(LOG_EMERG);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FuzzFile file;
    /* Reading a file uses the core only to reach the back-end's reader; nothing is started. */
    static core c;
    config *target = config_init();
    if (!target)
        abort();
    config_parse_file_into(&c, target, file.hold(data, size).c_str());
    config_destroy(target);
    return 0;
}
