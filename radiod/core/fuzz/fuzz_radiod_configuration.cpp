/* One JSON configuration file, read over a fresh configuration record the way radiod reads each
 * file of its command line (comments allowed), the back-end's own object included. */
#include <stddef.h>
#include <stdint.h>

#include "config.h"
#include "fuzz_core.h"
#include "fuzz_file.h"

static core *fuzz_configuration_core;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static FuzzFile start;
    fuzz_configuration_core = fuzz_core_new(start.path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FuzzFile file;
    config *target = config_init();
    if (!target)
        abort();
    config_parse_file_into(fuzz_configuration_core, target, file.hold(data, size).c_str());
    config_destroy(target);
    return 0;
}
