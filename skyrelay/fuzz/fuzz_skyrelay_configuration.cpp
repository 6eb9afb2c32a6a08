// One TOML configuration file read over the defaults, as skyrelay reads each file of its command
// line, then written out the way the start-up logs the whole record.
#include "configuration.h"
#include "fuzz_file.h"
#include "logr.h"
#include "statistics.h"

#include <cstddef>
#include <cstdint>
#include <sstream>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    set_log_level(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static FuzzFile file;
    Configuration configuration;
    Statistics statistics;
    if (configuration.parse(file.hold(data, size), statistics)) {
        std::ostringstream text;
        configuration.print(text);
    }
    return 0;
}
