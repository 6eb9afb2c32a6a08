/*
 * The back-end hooks of what the small-cell board does not have: no continuous-wave mode and no
 * temperature supervision. Both small-cell builds link these.
 */
#include <stdint.h>

#include "core.h"

int core_cw_start(uint32_t frequency, uint32_t power)
{
    (void)frequency;
    (void)power;
    LOG(LOG_ERR, "CW is not implemented for CORE_V1 and CORE_1302");
    return CORE_NOT_IMPLEMENTED;
}

int core_cw_stop(void)
{
    LOG(LOG_ERR, "CW is not implemented for CORE_V1 and CORE_1302");
    return CORE_NOT_IMPLEMENTED;
}

int core_cw_status(void)
{
    return core_cw_stop();
}

/* These builds never create the temperature module; the shared core links these. The context
 * is a dummy non-null value, never dereferenced. */
void *temperature_core_init(void)
{
    return (void *)1;
}

int temperature_core_check(core *c)
{
    (void)c;
    return 0;
}

void temperature_core_free(core *c)
{
    (void)c;
}
