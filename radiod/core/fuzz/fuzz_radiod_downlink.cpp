/* One message of the downlink socket, as the back-end's downlink thread takes it: unpacked as a
 * downlink container, then checked and converted into the HAL's packet (a refusal publishes its
 * transmission event). */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "convert.h"
#include "fuzz_core.h"

#include "protos/downlink-container.pb-c.h"

static core *fuzz_downlink_core;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/fuzz-radiod-downlink.XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        abort();
    }
    fuzz_downlink_core = fuzz_core_new(std::string(dir) + "/radiod.json");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Proto__Downlink__Container *container = proto__downlink__container__unpack(NULL, size, data);
    if (!container)
        return 0;
    tx_packet packet;
    jit_packet_type type;
    api_convert_downlink(fuzz_downlink_core, container, &packet, &type);
    return 0;
}
